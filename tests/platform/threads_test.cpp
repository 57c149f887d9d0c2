#include "platform/threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Thread functions take only an int, so what they share with a test lives here.
std::atomic<bool> g_release{false};
std::atomic<int> g_started{0};
std::atomic<bool> g_task_wrote{false};

void Release() {
  g_release.store(true);
  g_release.notify_all();
}

void AwaitRelease() {
  ++g_started;
  g_release.wait(false);
}

uint32_t BlockedThenTriple(int argument) {
  AwaitRelease();
  return static_cast<uint32_t>(argument) * 3 + 1;
}

uint32_t Echo(int argument) { return static_cast<uint32_t>(argument); }

uint32_t Throws(int) { throw std::runtime_error("task failed"); }

uint32_t BlockedThenWrite(int argument) {
  AwaitRelease();
  g_task_wrote.store(true);
  return static_cast<uint32_t>(argument);
}

// Reports its own nice value once released, offset to stay positive.
uint32_t BlockedThenNice(int) {
  AwaitRelease();
  return static_cast<uint32_t>(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) + 100);
}

// Reports its own scheduling policy once released.
uint32_t BlockedThenPolicy(int) {
  AwaitRelease();
  return static_cast<uint32_t>(sched_getscheduler(0));
}

class ThreadsTest : public testing::Test {
 protected:
  void SetUp() override {
    g_release.store(false);
    g_started.store(0);
    g_task_wrote.store(false);
  }
  void TearDown() override {
    Release();  // a failed test must not leave a function blocked
    JoinAllThreads();
    SetThreadEndListener(nullptr, nullptr);
  }

  // Waits, without bound on the test's success, until n functions have begun.
  static bool AwaitStarted(int n) {
    for (int i = 0; i < 30000 && g_started.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_started.load() >= n;
  }

  static constexpr uint32_t kLongWait = 30000;

  // Starts entry held, raises it, lets it go and returns its result. Held until raised, so the
  // function cannot look at its own scheduling before the raise.
  static uint32_t ResultOfRaised(ThreadEntry entry) {
    g_release.store(false);
    ThreadHandle handle = StartThread(entry, 0);
    EXPECT_NE(handle, nullptr);
    RaiseThreadPriority(handle);
    Release();
    EXPECT_EQ(WaitForAllThreads(&handle, 1, kLongWait), WaitResult::kAllEnded);
    uint32_t code = 0;
    EXPECT_TRUE(GetThreadExitCode(handle, &code));
    CloseThreadHandle(handle);
    return code;
  }
};

TEST_F(ThreadsTest, ExitCodeIsStillActiveUntilTheFunctionReturns) {
  ThreadHandle handle = StartThread(&BlockedThenTriple, 5);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(AwaitStarted(1));
  uint32_t code = 0;
  ASSERT_TRUE(GetThreadExitCode(handle, &code));
  EXPECT_EQ(code, kStillActive);
  Release();
  ASSERT_EQ(WaitForAllThreads(&handle, 1, kLongWait), WaitResult::kAllEnded);
  ASSERT_TRUE(GetThreadExitCode(handle, &code));
  EXPECT_EQ(code, 16u);
  CloseThreadHandle(handle);
}

TEST_F(ThreadsTest, NullHandlesAreRefusedOrIgnored) {
  uint32_t code = 1234;
  EXPECT_FALSE(GetThreadExitCode(nullptr, &code));
  EXPECT_EQ(code, 1234u);
  CloseThreadHandle(nullptr);
  RaiseThreadPriority(nullptr);

  ThreadHandle handles[2] = {StartThread(&BlockedThenTriple, 1), nullptr};
  ASSERT_NE(handles[0], nullptr);
  // A blocked function would make a real wait last the whole timeout.
  EXPECT_EQ(WaitForAllThreads(handles, 2, kLongWait), WaitResult::kFailed);
  EXPECT_EQ(WaitForAllThreads(handles, 0, kLongWait), WaitResult::kAllEnded);
  CloseThreadHandle(handles[0]);
}

TEST_F(ThreadsTest, EveryStartGivesItsOwnHandle) {
  std::vector<ThreadHandle> handles;
  std::set<ThreadHandle> distinct;
  for (int i = 0; i < 6; ++i) {
    // One at a time, so the idle thread left by the previous function can take the next.
    ThreadHandle handle = StartThread(&Echo, 100 + i);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(WaitForAllThreads(&handle, 1, kLongWait), WaitResult::kAllEnded);
    handles.push_back(handle);
    distinct.insert(handle);
  }
  EXPECT_EQ(distinct.size(), handles.size());
  for (int i = 0; i < 6; ++i) {
    uint32_t code = 0;
    ASSERT_TRUE(GetThreadExitCode(handles[i], &code));
    EXPECT_EQ(code, static_cast<uint32_t>(100 + i));
    CloseThreadHandle(handles[i]);
  }
}

TEST_F(ThreadsTest, ClosingTheHandleLetsTheFunctionFinish) {
  ThreadHandle handle = StartThread(&BlockedThenWrite, 0);
  ASSERT_NE(handle, nullptr);
  CloseThreadHandle(handle);
  Release();
  JoinAllThreads();
  EXPECT_TRUE(g_task_wrote.load());
}

TEST_F(ThreadsTest, WaitTimesOutWhileAnyFunctionRuns) {
  ThreadHandle handles[2] = {StartThread(&Echo, 1), StartThread(&BlockedThenTriple, 2)};
  ASSERT_NE(handles[0], nullptr);
  ASSERT_NE(handles[1], nullptr);
  EXPECT_EQ(WaitForAllThreads(handles, 2, 50), WaitResult::kTimeout);
  uint32_t code = 0;
  ASSERT_TRUE(GetThreadExitCode(handles[1], &code));
  EXPECT_EQ(code, kStillActive);
  Release();
  EXPECT_EQ(WaitForAllThreads(handles, 2, kLongWait), WaitResult::kAllEnded);
  ASSERT_TRUE(GetThreadExitCode(handles[1], &code));
  EXPECT_EQ(code, 7u);
  for (ThreadHandle handle : handles) CloseThreadHandle(handle);
}

TEST_F(ThreadsTest, AThrowingFunctionEndsWithZero) {
  ThreadHandle handle = StartThread(&Throws, 9);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(WaitForAllThreads(&handle, 1, kLongWait), WaitResult::kAllEnded);
  uint32_t code = 1;
  ASSERT_TRUE(GetThreadExitCode(handle, &code));
  EXPECT_EQ(code, 0u);
  CloseThreadHandle(handle);
}

// What the end listener saw, for the listener test.
struct ListenerLog {
  std::atomic<ThreadHandle> watched{nullptr};
  std::atomic<int> calls{0};
  std::atomic<int> saw_result{0};  // calls in which the watched function's result was visible
  std::atomic<int> saw_write{0};   // calls in which the function's own write was visible
};

void OnThreadEnd(void* context) {
  auto* log = static_cast<ListenerLog*>(context);
  uint32_t code = 0;
  if (ThreadHandle watched = log->watched.load();
      watched != nullptr && GetThreadExitCode(watched, &code) && code == 42)
    ++log->saw_result;
  if (g_task_wrote.load()) ++log->saw_write;
  ++log->calls;
}

TEST_F(ThreadsTest, EndListenerRunsOncePerFunctionAfterItsResult) {
  ListenerLog log;
  SetThreadEndListener(&OnThreadEnd, &log);
  ThreadHandle handle = StartThread(&BlockedThenWrite, 42);
  ASSERT_NE(handle, nullptr);
  log.watched.store(handle);
  Release();
  JoinAllThreads();  // returns after the listener, too, has finished
  EXPECT_EQ(log.calls.load(), 1);
  EXPECT_EQ(log.saw_result.load(), 1);
  EXPECT_EQ(log.saw_write.load(), 1);
  log.watched.store(nullptr);
  CloseThreadHandle(handle);

  std::vector<ThreadHandle> more;
  for (int i = 0; i < 5; ++i) more.push_back(StartThread(&Echo, i));
  JoinAllThreads();
  EXPECT_EQ(log.calls.load(), 6);
  for (ThreadHandle h : more) CloseThreadHandle(h);
}

TEST_F(ThreadsTest, JoinAllWaitsForRunningFunctions) {
  ThreadHandle handle = StartThread(&BlockedThenWrite, 1);
  ASSERT_NE(handle, nullptr);
  std::atomic<bool> written_when_joined{false};
  std::thread joiner([&] {
    JoinAllThreads();
    written_when_joined.store(g_task_wrote.load());
  });
  // Give the joiner a chance to be waiting already; the check below is on order, not time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Release();
  joiner.join();
  EXPECT_TRUE(written_when_joined.load());

  // Joining again is harmless, and the pool starts afresh afterwards.
  JoinAllThreads();
  ThreadHandle again = StartThread(&Echo, 77);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(WaitForAllThreads(&again, 1, kLongWait), WaitResult::kAllEnded);
  uint32_t code = 0;
  ASSERT_TRUE(GetThreadExitCode(again, &code));
  EXPECT_EQ(code, 77u);
  CloseThreadHandle(again);
  CloseThreadHandle(handle);
}

TEST_F(ThreadsTest, FiftyFunctionsRunTogether) {
  constexpr int kCount = 50;
  std::vector<ThreadHandle> handles;
  for (int i = 0; i < kCount; ++i) {
    handles.push_back(StartThread(&BlockedThenTriple, i));
    ASSERT_NE(handles.back(), nullptr);
  }
  // All are blocked until released, so each needs a thread of its own.
  ASSERT_TRUE(AwaitStarted(kCount));
  Release();
  ASSERT_EQ(WaitForAllThreads(handles.data(), kCount, kLongWait), WaitResult::kAllEnded);
  for (int i = 0; i < kCount; ++i) {
    uint32_t code = 0;
    ASSERT_TRUE(GetThreadExitCode(handles[i], &code));
    EXPECT_EQ(code, static_cast<uint32_t>(i) * 3 + 1);
    CloseThreadHandle(handles[i]);
  }
}

TEST_F(ThreadsTest, RaisedPriorityIsRaisedOnceAndKeptByTheThread) {
  if (geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ASSERT_EQ(errno, 0);
  EXPECT_EQ(static_cast<int>(ResultOfRaised(&BlockedThenNice)) - 100, base - 2);

  // Raising again, on whichever thread takes the next function up, does not add up: every
  // function the program starts asks for the same raised priority.
  for (int again = 0; again < 3; ++again)
    EXPECT_EQ(static_cast<int>(ResultOfRaised(&BlockedThenNice)) - 100, base - 2);
}

TEST_F(ThreadsTest, RaisedThreadDoesNotPreemptTheThreadThatWokeIt) {
  EXPECT_EQ(static_cast<int>(ResultOfRaised(&BlockedThenPolicy)), SCHED_BATCH);
}

// A thread left without work ends by itself, so that a burst of starts leaves no crowd of
// sleeping threads behind; the next start gets a thread all the same.
TEST_F(ThreadsTest, IdleThreadsEndByThemselvesAndTheNextStartStillRuns) {
  ASSERT_EQ(PoolThreadCount(), 0) << "the last test's threads were joined";
  ThreadHandle handles[3];
  for (ThreadHandle& handle : handles) handle = StartThread(&BlockedThenTriple, 1);
  ASSERT_TRUE(AwaitStarted(3));
  EXPECT_EQ(PoolThreadCount(), 3);
  Release();
  ASSERT_EQ(WaitForAllThreads(handles, 3, kLongWait), WaitResult::kAllEnded);
  for (ThreadHandle& handle : handles) CloseThreadHandle(handle);
  // Idle now, they stay until their time is up.
  EXPECT_EQ(PoolThreadCount(), 3);

  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(kPoolIdleLimitS + 30);
  while (PoolThreadCount() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(PoolThreadCount(), 0);

  ThreadHandle again = StartThread(&Echo, 42);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(WaitForAllThreads(&again, 1, kLongWait), WaitResult::kAllEnded);
  uint32_t code = 0;
  EXPECT_TRUE(GetThreadExitCode(again, &code));
  EXPECT_EQ(code, 42u);
  CloseThreadHandle(again);
}

}  // namespace
}  // namespace platform
