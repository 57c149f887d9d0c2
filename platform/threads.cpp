#include "platform/threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// A thread of the pool. Its priority, once raised for a function that asked, stays raised: every
// function the program starts asks for it, so lowering and raising it again for each would cost
// three system calls a file for nothing.
struct PoolThread {
  pid_t tid = 0;
  std::atomic<bool> raised{false};
};

// What a handle and its running function share; it outlives whichever of the two ends first.
struct TaskState {
  std::atomic<uint32_t> exit_code{kStillActive};
  std::atomic<bool> done{false};
  std::atomic<bool> raise_wanted{false};
  std::atomic<PoolThread*> runner{nullptr};  // the thread running the function, if any yet
};

// Handles given out and not yet closed.
std::atomic<int> open_handles{0};

struct ThreadRecord {
  explicit ThreadRecord(std::shared_ptr<TaskState> s) : state(std::move(s)) { ++open_handles; }
  ~ThreadRecord() { --open_handles; }
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;

  std::shared_ptr<TaskState> state;
};

namespace {

// An idle thread waits this long for work before it ends, so a burst of starts leaves no
// crowd of sleeping threads behind for good.
constexpr auto kIdleLimit = std::chrono::seconds(10);

// Lowers the thread's nice value by two, once in its life; a refusal is not asked again.
void RaiseOnce(PoolThread* thread) {
  if (thread->raised.exchange(true)) return;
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

 private:
  struct Task {
    ThreadEntry entry;
    int argument;
    std::shared_ptr<TaskState> state;
  };

  void WorkerMain(uint64_t id);
  void RunTask(Task& task, PoolThread* self);
  void JoinFinishedLocked(std::vector<std::thread>* out);

  std::mutex mutex_;
  std::condition_variable work_ready_;  // idle threads wait here
  std::deque<Task> queue_;
  int idle_ = 0;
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
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mutex_);
    JoinFinishedLocked(&to_join);
    queue_.push_back(Task{entry, argument, std::move(state)});
    ++unfinished_;
    if (queue_.size() <= static_cast<size_t>(idle_)) {
      work_ready_.notify_one();
    } else {
      const uint64_t id = next_id_++;
      try {
        // Created under the lock: the new thread cannot look itself up before it is recorded.
        threads_.emplace(id, std::thread(&Pool::WorkerMain, this, id));
      } catch (const std::system_error&) {
        queue_.pop_back();
        --unfinished_;
        delete record;
        record = nullptr;
      }
    }
  }
  for (auto& thread : to_join) thread.join();
  return record;
}

void Pool::WorkerMain(uint64_t id) {
  PoolThread self;
  self.tid = gettid();
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken =
        work_ready_.wait_for(lock, kIdleLimit, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;  // JoinAll holds our std::thread and joins it
    if (!woken) {
      // Timed out with nothing to do: leave, handing our std::thread to be joined later.
      auto it = threads_.find(id);
      finished_.push_back(std::move(it->second));
      threads_.erase(it);
      return;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    RunTask(task, &self);
    lock.lock();
  }
}

void Pool::RunTask(Task& task, PoolThread* self) {
  TaskState& state = *task.state;
  state.runner.store(self);
  if (state.raise_wanted.load()) RaiseOnce(self);

  uint32_t result = 0;
  try {
    result = task.entry(task.argument);
  } catch (...) {
    // A function that throws has failed; the exception must not end the process.
    result = 0;
  }
  state.exit_code.store(result, std::memory_order_release);
  state.runner.store(nullptr);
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
  // A function already running is raised here; one not yet taken up raises its thread itself.
  // Should the function end meanwhile, its thread is raised all the same, which is harmless:
  // it only ever runs functions that ask for it.
  if (PoolThread* runner = state->runner.load()) RaiseOnce(runner);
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
    work_ready_.notify_all();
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

}  // namespace platform
