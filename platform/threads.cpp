// The pool behind the handles. What its safety rests on:
//
// Lifetimes.
// - A PoolThread lives on its own thread's stack, from the thread's start to its end. Pointers
//   to it are held in two places only: the idle list (under mutex_), which the thread removes
//   itself from, under mutex_, before it can end on its own; and a running function's
//   TaskState::runner, which is set and cleared under TaskState::runner_mutex, and cleared before
//   the thread goes idle. Whoever reads runner holds runner_mutex while it uses the pointer, so
//   the thread cannot get past its clearing, let alone end, meanwhile.
// - A TaskState is shared by the handle and the running function (shared_ptr); either may go
//   first.
// - JoinAll joins every std::thread; threads that ended on their own are joined by the next
//   Start or by JoinAll.
//
// The mailbox (PoolThread::mail), one word per thread:
//   kEmpty    -> kSleeping  the thread, about to sleep on the word (compare-exchange);
//   kEmpty or kSleeping -> kTask  Start, having taken the thread off the idle list under mutex_
//                         and written task first; it wakes the thread only when it found
//                         kSleeping. The exchange (sequentially consistent) publishes task.
//   kEmpty or kSleeping -> kStop  JoinAll, for idle threads.
//   kTask -> kEmpty       the thread, as it goes back on the idle list under mutex_.
// Only a thread on the idle list can be sent mail, and it leaves the list only by taking mail
// or, under mutex_, by its idle exit; so a thread whose idle time is up and that finds itself
// off the list knows its mail is on the way and waits for it without a limit.
//
// Ends. A function's end is announced (task_ended_) only when someone waits, so that an end
// costs no lock when nobody does: the ending thread stores done and then loads end_waiters_;
// a waiter increments end_waiters_ and then loads done. Both pairs are sequentially
// consistent operations, so at least one side sees the other's store (a store-then-load on
// each side needs that ordering; acquire and release would allow both to miss) and no end is
// slept through. The waiter's load comes under end_mutex_, which the notifier takes.
#include "platform/threads.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// Handles given out and not yet closed.
std::atomic<int> open_handles{0};

struct PoolThread;

// What a handle and its running function share; it outlives whichever of the two ends first.
struct TaskState {
  std::atomic<uint32_t> exit_code{kStillActive};
  std::atomic<bool> done{false};
  std::atomic<bool> raise_wanted{false};
  std::mutex runner_mutex;
  PoolThread* runner = nullptr;  // the thread running the function, while it does; runner_mutex
};

struct ThreadRecord {
  explicit ThreadRecord(std::shared_ptr<TaskState> s) : state(std::move(s)) { ++open_handles; }
  ~ThreadRecord() { --open_handles; }
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;

  std::shared_ptr<TaskState> state;
};

namespace {

struct Task {
  ThreadEntry entry = nullptr;
  int argument = 0;
  std::shared_ptr<TaskState> state;
};

// The states of a pool thread's mailbox.
enum Mail : uint32_t {
  kEmpty = 0,     // nothing for the thread, which is awake
  kSleeping = 1,  // nothing for the thread, which sleeps on the word
  kTask = 2,      // a function waits in the mailbox
  kStop = 3,      // the pool is closing
};

}  // namespace

// A thread of the pool, living on its own stack. Its priority, once raised for a function that
// asked, stays raised: every function the program starts asks for it, so lowering and raising it
// again for each would cost three system calls a file for nothing.
struct PoolThread {
  uint64_t id = 0;
  pid_t tid = 0;
  std::atomic<bool> raised{false};
  // The user-interface thread hands a function over by writing task and then the word; the
  // thread is woken only when it has gone to sleep.
  std::atomic<uint32_t> mail{kEmpty};
  Task task;
};

namespace {

// An idle thread waits this long for work before it ends, so a burst of starts leaves no
// crowd of sleeping threads behind for good.
constexpr auto kIdleLimit = std::chrono::seconds(kPoolIdleLimitS);

// Sleeps while word holds expected, for at most timeout (none: for ever), as futex(2) does.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected,
               const timespec* timeout = nullptr) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout,
          nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

// Lowers the thread's nice value by two, once in its life; a refusal is not asked again.
// The thread also becomes a batch thread, which keeps its larger share of the processor but no
// longer preempts the thread that wakes it: that thread goes on handing out work instead of being
// switched out for every function it starts (about 6,000 times in 20,000 small files).
void RaiseOnce(PoolThread* thread) {
  if (thread->raised.exchange(true)) return;
  const sched_param batch{};
  sched_setscheduler(thread->tid, SCHED_BATCH, &batch);
  errno = 0;
  const int nice_now = getpriority(PRIO_PROCESS, static_cast<id_t>(thread->tid));
  if (nice_now == -1 && errno != 0) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(thread->tid), nice_now - 2);
}

class Pool {
 public:
  ThreadHandle Start(ThreadEntry entry, int argument);
  WaitResult WaitAll(const ThreadHandle* handles, int count, uint32_t timeout_ms);
  void RaisePriority(TaskState* state);
  void SetListener(ThreadEndListener listener, void* context);
  void JoinAll();
  int ThreadCount();

 private:
  void WorkerMain(uint64_t id, Task first);
  // Waits for the next mail; false when the thread should end.
  bool AwaitMail(PoolThread* self);
  void RunTask(Task& task, PoolThread* self);
  void JoinFinishedLocked(std::vector<std::thread>* out);

  std::mutex mutex_;  // guards the members below, up to the end markers
  std::vector<PoolThread*> idle_;       // threads waiting for mail, most recent last
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> finished_;  // threads that ended on their own, still to be joined

  // Ends are announced only to those waiting for them, so a function's end costs no lock when
  // nobody waits.
  std::mutex end_mutex_;
  std::condition_variable task_ended_;
  std::atomic<int> end_waiters_{0};
  std::atomic<int> unfinished_{0};  // started and not yet through the end listener

  std::atomic<ThreadEndListener> listener_{nullptr};
  std::atomic<void*> listener_context_{nullptr};
};

void Pool::JoinFinishedLocked(std::vector<std::thread>* out) {
  for (auto& thread : finished_) out->push_back(std::move(thread));
  finished_.clear();
}

ThreadHandle Pool::Start(ThreadEntry entry, int argument) {
  if (entry == nullptr) return nullptr;
  auto state = std::make_shared<TaskState>();
  auto* record = new ThreadRecord(state);
  Task task{entry, argument, std::move(state)};
  PoolThread* idle = nullptr;
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mutex_);
    JoinFinishedLocked(&to_join);
    ++unfinished_;
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
    } else {
      const uint64_t id = next_id_++;
      try {
        // Created under the lock: the new thread cannot look itself up before it is recorded.
        threads_.emplace(id, std::thread(&Pool::WorkerMain, this, id, std::move(task)));
      } catch (const std::system_error&) {
        --unfinished_;
        delete record;
        record = nullptr;
      }
    }
  }
  if (idle != nullptr) {
    // Taken off the idle list, the thread cannot leave before it has read its mail.
    idle->task = std::move(task);
    if (idle->mail.exchange(kTask) == kSleeping) FutexWake(&idle->mail);
  }
  for (auto& thread : to_join) thread.join();
  return record;
}

bool Pool::AwaitMail(PoolThread* self) {
  const auto deadline = std::chrono::steady_clock::now() + kIdleLimit;
  bool may_leave = true;
  for (;;) {
    uint32_t mail = self->mail.load();
    if (mail == kEmpty && self->mail.compare_exchange_strong(mail, kSleeping)) mail = kSleeping;
    if (mail == kTask) return true;
    if (mail == kStop) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (may_leave && left <= std::chrono::nanoseconds::zero()) {
      // Idle too long: leave, unless a start has just taken this thread off the idle list, in
      // which case its mail is on the way.
      std::lock_guard lock(mutex_);
      auto it = std::find(idle_.begin(), idle_.end(), self);
      if (it != idle_.end()) {
        idle_.erase(it);
        auto thread = threads_.find(self->id);
        finished_.push_back(std::move(thread->second));
        threads_.erase(thread);
        return false;
      }
      may_leave = false;
      continue;
    }
    if (may_leave) {
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec timeout{static_cast<time_t>(nanos / 1'000'000'000),
                             static_cast<long>(nanos % 1'000'000'000)};
      FutexWait(&self->mail, kSleeping, &timeout);
    } else {
      FutexWait(&self->mail, kSleeping);
    }
  }
}

void Pool::WorkerMain(uint64_t id, Task first) {
  PoolThread self;
  self.id = id;
  self.tid = gettid();
  Task task = std::move(first);
  for (;;) {
    RunTask(task, &self);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // JoinAll holds our std::thread and joins it
      self.mail.store(kEmpty);
      idle_.push_back(&self);
    }
    if (!AwaitMail(&self)) return;
    task = std::move(self.task);
  }
}

void Pool::RunTask(Task& task, PoolThread* self) {
  TaskState& state = *task.state;
  {
    std::lock_guard lock(state.runner_mutex);
    state.runner = self;
  }
  if (state.raise_wanted.load()) RaiseOnce(self);

  uint32_t result = 0;
  try {
    result = task.entry(task.argument);
  } catch (...) {
    // A function that throws has failed; the exception must not end the process.
    result = 0;
  }
  state.exit_code.store(result, std::memory_order_release);
  {
    std::lock_guard lock(state.runner_mutex);
    state.runner = nullptr;
  }
  state.done.store(true);
  if (end_waiters_.load() > 0) {
    std::lock_guard lock(end_mutex_);
    task_ended_.notify_all();
  }

  if (ThreadEndListener listener = listener_.load()) {
    try {
      listener(listener_context_.load());
    } catch (...) {
      // Nothing may leave a pool thread; the listener only wakes someone up.
    }
  }
  task.state.reset();

  if (--unfinished_ == 0) {
    std::lock_guard lock(end_mutex_);
    task_ended_.notify_all();
  }
}

WaitResult Pool::WaitAll(const ThreadHandle* handles, int count, uint32_t timeout_ms) {
  if (count <= 0) return WaitResult::kAllEnded;
  if (handles == nullptr) return WaitResult::kFailed;
  for (int i = 0; i < count; ++i)
    if (handles[i] == nullptr) return WaitResult::kFailed;
  auto all_done = [&] {
    for (int i = 0; i < count; ++i)
      if (!handles[i]->state->done.load()) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(end_mutex_);
  ++end_waiters_;
  const bool ended = task_ended_.wait_until(lock, deadline, all_done);
  --end_waiters_;
  return ended ? WaitResult::kAllEnded : WaitResult::kTimeout;
}

void Pool::RaisePriority(TaskState* state) {
  state->raise_wanted.store(true);
  // A function already running is raised here; one not yet taken up raises its thread itself
  // (it reads raise_wanted after it has set runner, under the same lock as this reads it). The
  // lock keeps the runner from going idle, and so from ending, while it is raised.
  std::lock_guard lock(state->runner_mutex);
  if (state->runner != nullptr) RaiseOnce(state->runner);
}

int Pool::ThreadCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}

void Pool::SetListener(ThreadEndListener listener, void* context) {
  listener_.store(nullptr);
  listener_context_.store(context);
  listener_.store(listener);
}

void Pool::JoinAll() {
  {
    std::unique_lock lock(end_mutex_);
    task_ended_.wait(lock, [this] { return unfinished_.load() == 0; });
  }
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (PoolThread* idle : idle_) {
      if (idle->mail.exchange(kStop) == kSleeping) FutexWake(&idle->mail);
    }
    idle_.clear();
    for (auto& [id, thread] : threads_) to_join.push_back(std::move(thread));
    threads_.clear();
    JoinFinishedLocked(&to_join);
  }
  for (auto& thread : to_join) thread.join();
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

// Never destroyed: a std::thread still running at exit would otherwise end the process with
// std::terminate from the pool's destructor.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

ThreadHandle StartThread(ThreadEntry entry, int argument) {
  return ThePool().Start(entry, argument);
}

bool GetThreadExitCode(ThreadHandle handle, uint32_t* code) {
  if (handle == nullptr) return false;
  *code = handle->state->exit_code.load(std::memory_order_acquire);
  return true;
}

void CloseThreadHandle(ThreadHandle handle) { delete handle; }

int OpenThreadHandleCount() { return open_handles.load(); }

WaitResult WaitForAllThreads(const ThreadHandle* handles, int count, uint32_t timeout_ms) {
  return ThePool().WaitAll(handles, count, timeout_ms);
}

void RaiseThreadPriority(ThreadHandle handle) {
  if (handle != nullptr) ThePool().RaisePriority(handle->state.get());
}

void SetThreadEndListener(ThreadEndListener listener, void* context) {
  ThePool().SetListener(listener, context);
}

void JoinAllThreads() { ThePool().JoinAll(); }

int PoolThreadCount() { return ThePool().ThreadCount(); }

}  // namespace platform
