/*
 * Tests the copy worker in two parts. A table drives CopyProgress directly, as the copy service
 * calls it, and checks slot 2's Percent and the calls it made on a FakeWindow row. The other tests
 * fill a slot's Source and Dest, start CopyThread through the platform thread pool, and watch the
 * row: a failure holds the row with its buttons shown until AnswerSlot answers 1 (ReTry) or 2
 * (Cancel). SetCopyFunction swaps in scripted copy functions, some of which fall through to the
 * real CopyFileWithProgress, and TearDown sets it back to null after every test.
 */
#include "engine/copy_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/run_state.h"
#include "platform/error_text.h"
#include "platform/open_folder.h"
#include "platform/threads.h"
#include "tests/engine/fake_window.h"
#include "tests/temp_tree.h"

namespace {

using Log = std::vector<std::string>;

// Polls the condition every 2 ms for up to 20 seconds; false on time out, so an ASSERT fails
// instead of the test hanging.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- The progress routine, called as the copy service calls it ----

struct ProgressCall {
  // Passed as the file's total, the bytes so far (as both the file's and the stream's count) and
  // the stream's size.
  int64_t total, transferred, stream;
  uint32_t reason;
};

struct ProgressCase {
  const char* name;
  // Whether the bar is shown on the row before the calls; the entries that showing it makes are
  // left out of log.
  bool bar_shown_before;
  std::vector<ProgressCall> calls;
  int32_t percent_after;
  // The row calls that the progress calls made, in order, as FakeWindow logs them.
  Log log;
};

class CopyProgressTest : public ::testing::TestWithParam<ProgressCase> {
 protected:
  FakeWindow window;
};

TEST_P(CopyProgressTest, KeepsPercentAndRowInStep) {
  const ProgressCase& c = GetParam();
  // The slot number reaches CopyProgress through its last argument, as a pointer.
  int n = 2;
  FakeRow& row = window.row(n);
  if (c.bar_shown_before) row.ShowBar(true);
  const size_t skip = row.Log().size();
  for (const ProgressCall& call : c.calls) {
    EXPECT_EQ(CopyProgress(call.total, call.transferred, call.stream, call.transferred, 1,
                           call.reason, -1, -1, &n),
              platform::kProgressContinue);
  }
  EXPECT_EQ(Slot(n).Percent, c.percent_after);
  const Log log = row.Log();
  EXPECT_EQ(Log(log.begin() + static_cast<long>(skip), log.end()), c.log);
}

// Per the table, a file of exactly this many bytes gets no bar, and one byte more gets one.
constexpr int64_t kThreshold = 10'240'000;
constexpr int64_t kChunk = 4 * 1024 * 1024;

// For kThreshold + 1 = 10,240,001 bytes, one chunk of 4,194,304 is 40.96%, logged as 40, and two
// chunks are 81.9%, logged as 81; at the whole file the bar drops to 0. With ten times the
// threshold, 4,194,304 bytes are 4.09%, so one byte more keeps 4 and logs nothing. 50 of 200 bytes
// gives 25, and an empty file is whole at once at 100.
INSTANTIATE_TEST_SUITE_P(
    Table, CopyProgressTest,
    ::testing::Values(
        ProgressCase{"EmptyFileIsWholeAtOnce", false, {{0, 0, 0, 1}}, 100, {"pos:100"}},
        ProgressCase{"SmallFileShowsTextOnly",
                     false,
                     {{100, 0, 100, 1}, {100, 100, 100, 0}},
                     0,
                     {"show_text:1"}},
        ProgressCase{"AtTheThresholdNoBar",
                     false,
                     {{kThreshold, 0, kThreshold, 1}, {kThreshold, kChunk, kThreshold, 0}},
                     0,
                     {"show_text:1"}},
        ProgressCase{"AtTheThresholdAShownBarIsHidden",
                     true,
                     {{kThreshold, kChunk, kThreshold, 0}},
                     0,
                     {"show_text:1", "bar:0"}},
        ProgressCase{"OneByteMoreShowsTheBarAndRisesThenEmpties",
                     false,
                     {{kThreshold + 1, 0, kThreshold + 1, 1},
                      {kThreshold + 1, kChunk, kThreshold + 1, 0},
                      {kThreshold + 1, 2 * kChunk, kThreshold + 1, 0},
                      {kThreshold + 1, kThreshold + 1, kThreshold + 1, 0}},
                     0,
                     {"show_text:1", "bar:1", "pos:40", "pos:81", "pos:0"}},
        ProgressCase{"BarTouchedOnlyOnChange",
                     false,
                     {{kThreshold * 10, kChunk, kThreshold * 10, 0},
                      {kThreshold * 10, kChunk + 1, kThreshold * 10, 0}},
                     4,
                     {"show_text:1", "bar:1", "pos:4"}},
        ProgressCase{"AnyOtherReasonIsAStreamSwitch",
                     false,
                     {{200, 50, 100, 7}},
                     25,
                     {"pos:25"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The worker, on real files ----

class CopyThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = tree.WriteFile("src/report.txt", "quarterly figures\n");
    dest = tree.MakeFolder("dst") + "/report.txt";
  }
  // Sets the copy function back, so the next test copies with the real service.
  void TearDown() override { SetCopyFunction(nullptr); }

  // Fills slot n and starts its worker as the walk would.
  platform::ThreadHandle Start(int n) {
    Slot(n).Source = source;
    Slot(n).Dest = dest;
    // Set before the start, as the walk does; the worker clears it when it ends.
    Slot(n).WorkerAlive = true;
    platform::ThreadHandle handle = platform::StartThread(&CopyThread, n);
    RunState.ThreadHandles[n - 1] = handle;
    return handle;
  }

  static bool Ended(platform::ThreadHandle handle) {
    // True once the function has returned, waiting up to 20 seconds.
    return platform::WaitForAllThreads(&handle, 1, 20'000) == platform::WaitResult::kAllEnded;
  }

  TempTree tree;
  FakeWindow window;
  std::string source, dest;
};

TEST_F(CopyThreadTest, CopiesAndLeavesTheRowAlone) {
  const platform::ThreadHandle handle = Start(1);
  ASSERT_TRUE(Ended(handle));
  uint32_t code = 1;
  ASSERT_TRUE(platform::GetThreadExitCode(handle, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(ReadWholeFile(dest), "quarterly figures\n");
  EXPECT_FALSE(Slot(1).WorkerAlive);
  EXPECT_EQ(window.row(1).Log(), Log({"show_text:1"}));
}

TEST_F(CopyThreadTest, ErrorHoldsTheRowUntilReTryThenCopies) {
  tree.MakeFolder("dst/report.txt");  // a folder where the file must go: fails even for root
  const platform::ThreadHandle handle = Start(3);
  // The worker is held at the error: its function has not returned, so the exit code is still
  // kStillActive.
  ASSERT_TRUE(WaitUntil([&] { return window.row(3).ButtonsShown(); }));
  EXPECT_TRUE(Slot(3).Held);
  EXPECT_EQ(window.row(3).Text(), "report.txt " + platform::ErrorText(EISDIR));
  uint32_t code = 0;
  ASSERT_TRUE(platform::GetThreadExitCode(handle, &code));
  EXPECT_EQ(code, platform::kStillActive);

  // With the folder gone, ReTry can copy the file under its name.
  ASSERT_EQ(rmdir(dest.c_str()), 0);
  AnswerSlot(3, 1);
  ASSERT_TRUE(Ended(handle));
  EXPECT_EQ(ReadWholeFile(dest), "quarterly figures\n");
  EXPECT_EQ(Slot(3).Decision, 0);
  EXPECT_FALSE(Slot(3).Held);
  EXPECT_FALSE(window.row(3).ButtonsShown());
  // The error text stays until the row is hidden.
  EXPECT_EQ(window.row(3).Text(), "report.txt " + platform::ErrorText(EISDIR));
}

TEST_F(CopyThreadTest, CopiesThroughTheOpenFoldersAndLetsGoOfThem) {
  auto source_folder = std::make_shared<const platform::OpenFolder>(tree.Path("src"));
  auto dest_folder = std::make_shared<const platform::OpenFolder>(tree.Path("dst"));
  // Only weak pointers stay with the test, so their expiry below shows that the slot and the
  // worker dropped their shares.
  const std::weak_ptr<const platform::OpenFolder> source_seen = source_folder;
  const std::weak_ptr<const platform::OpenFolder> dest_seen = dest_folder;
  Slot(2).SourceFolder = std::move(source_folder);
  Slot(2).DestFolder = std::move(dest_folder);
  ASSERT_TRUE(Ended(Start(2)));
  EXPECT_EQ(ReadWholeFile(dest), "quarterly figures\n");
  // Nothing keeps either drive busy once the worker is done.
  EXPECT_TRUE(source_seen.expired());
  EXPECT_TRUE(dest_seen.expired());
}

TEST_F(CopyThreadTest, ReTryLooksTheFoldersUpAgain) {
  // The destination folder goes away after the walk opened it, and is made again while the row
  // waits: ReTry must copy into the folder that is there now.
  Slot(5).SourceFolder = std::make_shared<const platform::OpenFolder>(tree.Path("src"));
  Slot(5).DestFolder = std::make_shared<const platform::OpenFolder>(tree.Path("dst"));
  // The open folder now refers to a removed folder, and the copy through it fails with ENOENT.
  ASSERT_EQ(rmdir(tree.Path("dst").c_str()), 0);
  const platform::ThreadHandle handle = Start(5);
  ASSERT_TRUE(WaitUntil([&] { return window.row(5).ButtonsShown(); }));
  EXPECT_EQ(window.row(5).Text(), "report.txt " + platform::ErrorText(ENOENT));

  tree.MakeFolder("dst");
  AnswerSlot(5, 1);
  ASSERT_TRUE(Ended(handle));
  EXPECT_EQ(ReadWholeFile(dest), "quarterly figures\n");
  // After ReTry the slot holds no open folder for the destination.
  EXPECT_EQ(Slot(5).DestFolder, nullptr);
}

TEST_F(CopyThreadTest, CancelGivesTheFileUp) {
  unlink(source.c_str());  // the source vanished after the listing
  const platform::ThreadHandle handle = Start(2);
  ASSERT_TRUE(WaitUntil([&] { return window.row(2).ButtonsShown(); }));
  EXPECT_EQ(window.row(2).Text(), "report.txt " + platform::ErrorText(ENOENT));
  // 2 is Cancel: the worker gives the file up, makes nothing at dest and hides the buttons last.
  AnswerSlot(2, 2);
  ASSERT_TRUE(Ended(handle));
  EXPECT_FALSE(PathExists(dest));
  EXPECT_EQ(Slot(2).Decision, 0);
  EXPECT_EQ(window.row(2).Log().back(), "buttons:0");
}

TEST_F(CopyThreadTest, ReTryAfterAnotherFailureHoldsAgain) {
  tree.MakeFolder("dst/report.txt");
  const platform::ThreadHandle handle = Start(1);
  ASSERT_TRUE(WaitUntil([&] { return window.row(1).ButtonsShown(); }));
  AnswerSlot(1, 1);
  // Still a folder: the pair comes back after being hidden.
  ASSERT_TRUE(WaitUntil([&] {
    const Log log = window.row(1).Log();
    // Two showings of the buttons: the first failure and the failure after ReTry.
    return std::count(log.begin(), log.end(), "buttons:1") == 2;
  }));
  AnswerSlot(1, 2);
  ASSERT_TRUE(Ended(handle));
  EXPECT_TRUE(IsFolder(dest));
}

TEST_F(CopyThreadTest, SlotsOutsideTheRangeEndAtOnce) {
  // 0, 7 and 12 lie outside the slots the worker takes: it returns 0 at once, rows 7 and 12 log
  // nothing and no file is copied. Slot 0 is neither filled nor its row read.
  for (int n : {0, 7, 12}) {
    if (n >= 1) {
      Slot(n).Source = source;
      Slot(n).Dest = dest;
    }
    EXPECT_EQ(CopyThread(n), 0u) << n;
    if (n >= 1) {
      EXPECT_TRUE(window.row(n).Log().empty()) << n;
    }
  }
  EXPECT_FALSE(PathExists(dest));
}

// A copy service that answers from a script, then from the real one.
std::vector<int> script;
std::atomic<int> copy_calls{0};

int ScriptedCopy(const std::string& source, const std::string& dest,
                 platform::ProgressRoutine progress, void* data,
                 const std::atomic<int32_t>* cancel, const platform::CopyOptions& options) {
  // Call i answers script[i] while the script lasts; with script {ECANCELED, EIO}, the first call
  // gives ECANCELED, the second EIO, and the third copies for real.
  const int call = copy_calls++;
  if (call < static_cast<int>(script.size())) return script[call];
  return platform::CopyFileWithProgress(source, dest, progress, data, cancel, options);
}

TEST_F(CopyThreadTest, AStoppedCopyIsRepeatedAtMostThreeTimes) {
  copy_calls = 0;
  SetCopyFunction(&ScriptedCopy);
  script = {};
  RunState.CancelFlag = 1;  // every real call is stopped before its first chunk
  Slot(1).Source = source;
  Slot(1).Dest = dest;
  EXPECT_EQ(CopyThread(1), 0u);
  // One attempt and three repeats; a stopped copy shows no buttons and leaves no file.
  EXPECT_EQ(copy_calls, 4);
  EXPECT_FALSE(window.row(1).ButtonsShown());
  EXPECT_FALSE(PathExists(dest));
}

// Calls 1 and 2 abort, call 3 fails with EIO and holds the row; after ReTry, calls 4 and 5 abort,
// and the worker gives up. Had ReTry reset the count, calls 4 to 7 would all abort and copy_calls
// would reach 7.
TEST_F(CopyThreadTest, ReTryKeepsTheAbortCount) {
  copy_calls = 0;
  SetCopyFunction(&ScriptedCopy);
  // Two aborts, a failure answered with ReTry, then aborts until the count runs out.
  script = {ECANCELED, ECANCELED, EIO, ECANCELED, ECANCELED, ECANCELED, ECANCELED};
  RunState.CancelFlag = 1;  // the aborts are the run's own stop
  const platform::ThreadHandle handle = Start(1);
  ASSERT_TRUE(WaitUntil([&] { return window.row(1).ButtonsShown(); }));
  EXPECT_EQ(window.row(1).Text(), "report.txt " + platform::ErrorText(EIO));
  AnswerSlot(1, 1);
  ASSERT_TRUE(Ended(handle));
  EXPECT_EQ(copy_calls, 5);  // 3 before the hold, 2 after it: four aborts in all
  EXPECT_FALSE(PathExists(dest));
}

TEST_F(CopyThreadTest, ACancelOfTheFileSystemsOwnHoldsTheRowLikeAnyFailure) {
  // A share may cancel a request of its own accord; only the run's stop is a stop.
  copy_calls = 0;
  SetCopyFunction(&ScriptedCopy);
  // One scripted ECANCELED, then the real service: the row is held after the first call, and ReTry
  // copies the file.
  script = {ECANCELED};
  const platform::ThreadHandle handle = Start(1);
  ASSERT_TRUE(WaitUntil([&] { return window.row(1).ButtonsShown(); }));
  EXPECT_EQ(window.row(1).Text(), "report.txt " + platform::ErrorText(ECANCELED));
  EXPECT_EQ(copy_calls, 1);  // not tried again unasked
  AnswerSlot(1, 1);
  ASSERT_TRUE(Ended(handle));
  EXPECT_EQ(ReadWholeFile(dest), "quarterly figures\n");
}

TEST_F(CopyThreadTest, HeldWorkersAreAnsweredCancelAtTheEnd) {
  tree.MakeFolder("dst/report.txt");
  Start(4);
  Start(5);
  ASSERT_TRUE(WaitUntil([&] { return Slot(4).Held && Slot(5).Held; }));
  EXPECT_TRUE(AnyWorkerAlive());
  // Answers every held worker with Cancel, so none is left alive and both rows lose their buttons.
  EndAllWorkers();
  EXPECT_FALSE(AnyWorkerAlive());
  EXPECT_FALSE(window.row(4).ButtonsShown());
  EXPECT_FALSE(window.row(5).ButtonsShown());
}

// A copy service that reports a 300-byte file in chunks of 100 and records the running total
// after each; its first attempt fails after two chunks.
std::vector<uint64_t> running_totals;

int FailOnceInChunks(const std::string&, const std::string&, platform::ProgressRoutine progress,
                     void* data, const std::atomic<int32_t>*, const platform::CopyOptions&) {
  // The first call reports 100 and 200 of 300 bytes, then fails with EIO; later calls report 100,
  // 200 and 300 and succeed. The run's ProgressBytes is recorded after each chunk.
  const bool first = copy_calls++ == 0;
  progress(300, 0, 300, 0, 1, platform::kCallbackStreamSwitch, -1, -1, data);
  for (int64_t done = 100; done <= (first ? 200 : 300); done += 100) {
    progress(300, done, 300, done, 1, platform::kCallbackChunkFinished, -1, -1, data);
    running_totals.push_back(RunState.ProgressBytes.load());
  }
  return first ? EIO : 0;
}

// The running total follows the chunks, loses a failed attempt's bytes, and keeps those of a
// copy that completed; the file leaves the copied figures only when it is given up.
TEST_F(CopyThreadTest, RunningBytesFollowTheChunksAndFilesCountOnlyOnceTheyArrive) {
  // For retry, the totals run 100, 200, back to 0 at the failure, then 100, 200, 300, and the file
  // stays counted with its 300 bytes. For cancel, only the first attempt's 100 and 200 are seen,
  // and the count and bytes fall to 0.
  const struct {
    const char* name;
    int32_t answer;
    std::vector<uint64_t> totals;
    uint64_t progress_after, count_after, bytes_after;
  } cases[] = {
      {"retry", 1, {100, 200, 100, 200, 300}, 300, 1, 300},
      {"cancel", 2, {100, 200}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy_calls = 0;
    running_totals.clear();
    SetCopyFunction(&FailOnceInChunks);
    ResetRun();
    // As the walk counts a file it hands over.
    RunState.CopyCount.store(1);
    RunState.CopyBytes.store(300);
    Slot(2).Size = 300;
    Slot(2).Counted = true;
    const platform::ThreadHandle handle = Start(2);
    ASSERT_TRUE(WaitUntil([&] { return window.row(2).ButtonsShown(); }));
    EXPECT_EQ(RunState.ProgressBytes.load(), 0u) << "a failed attempt keeps no bytes";
    EXPECT_EQ(RunState.CopyCount.load(), 1u) << "a held file is still counted";
    AnswerSlot(2, c.answer);
    ASSERT_TRUE(Ended(handle));
    EXPECT_EQ(running_totals, c.totals);
    EXPECT_EQ(RunState.ProgressBytes.load(), c.progress_after);
    EXPECT_EQ(RunState.CopyCount.load(), c.count_after);
    EXPECT_EQ(RunState.CopyBytes.load(), c.bytes_after);
    EXPECT_FALSE(Slot(2).Counted);
    // The row, the handle and slot 2's entry in ThreadHandles are cleared, so the next case starts
    // from nothing.
    window.row(2).Reset();
    platform::CloseThreadHandle(handle);
    RunState.ThreadHandles[1] = nullptr;
  }
}

}  // namespace
