// The run's phases, one at a time, on real folders: what each leaves behind for the next.
#include "engine/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "engine/copy_worker.h"
#include "engine/run_state.h"
#include "platform/copy_file.h"
#include "tests/engine/fake_window.h"
#include "tests/temp_tree.h"

namespace {

constexpr time_t kTime = 1'700'000'000;

std::atomic<int> flushes{0};
int FlushFails(const std::string&) {
  ++flushes;
  return EIO;
}

// A copy service whose copies of "held.txt" fail, so that their rows hold.
int FailHeld(const std::string& source, const std::string& dest,
             platform::ProgressRoutine progress, void* data, const std::atomic<int32_t>* cancel,
             const platform::CopyOptions& options) {
  if (source.size() >= 8 && source.compare(source.size() - 8, 8, "held.txt") == 0) return EIO;
  return platform::CopyFileWithProgress(source, dest, progress, data, cancel, options);
}

class RunPhasesTest : public ::testing::Test {
 protected:
  RunPhasesTest() : src(tree.MakeFolder("src") + "/"), dst(tree.MakeFolder("dst") + "/") {
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) {
      tree.WriteFile(std::string("src/") + name, name);
      tree.SetTime(std::string("src/") + name, kTime);
    }
  }
  ~RunPhasesTest() override {
    SetCopyFunction(nullptr);
    window.on_pump = nullptr;
    SettleRunState();
  }

  TempTree tree;
  FakeWindow window;
  std::string src, dst;
};

TEST_F(RunPhasesTest, BeginResetsTheFiguresAndStartsThePreScan) {
  RunState.CopyCount.store(7);
  RunState.PassCount = 5;
  RunState.WalkCount = 9;
  RunState.CancelFlag.store(1);

  BeginRun(src, dst, true);

  EXPECT_EQ(RunState.CopyCount.load(), 0u);
  EXPECT_EQ(RunState.PassCount, 0u);
  EXPECT_EQ(RunState.WalkCount, 0u);
  EXPECT_EQ(RunState.CancelFlag.load(), 0);
  EXPECT_EQ(RunState.ScanSource, src);
  EXPECT_EQ(RunState.ScanDestination, dst);
  EXPECT_TRUE(RunState.ExternalDestination);
  ASSERT_NE(RunState.PreScanHandle, nullptr);
  EXPECT_EQ(EndRun(&FlushFails), EIO);
  // The pre-scan counted the source before the end was let through.
  EXPECT_EQ(RunState.TotalCount.load(), 3u);
  EXPECT_EQ(RunState.PreScanHandle, nullptr);
}

TEST_F(RunPhasesTest, WalkThenWaitCopiesEveryFileAndEndTakesTheFinalFigures) {
  flushes = 0;
  BeginRun(src, dst, false);
  WalkRun();
  WaitForCopies();
  EXPECT_FALSE(AnyWorkerAlive());
  EXPECT_EQ(RunState.CopyCount.load(), 3u);
  EXPECT_EQ(ReadWholeFile(dst + "sub/c.txt"), "sub/c.txt");

  EXPECT_EQ(EndRun(&FlushFails), 0);
  // Not external: no flush.
  EXPECT_EQ(flushes.load(), 0);
  EXPECT_NE(RunState.FirstCopyTime, 0u);

  // A second run passes every file over.
  BeginRun(src, dst, false);
  WalkRun();
  WaitForCopies();
  EndRun(&FlushFails);
  EXPECT_EQ(RunState.CopyCount.load(), 0u);
  EXPECT_EQ(RunState.PassCount, 3u);
  EXPECT_EQ(RunState.TotalCount.load(), 3u);
}

TEST_F(RunPhasesTest, AStoppedRunEndsItsHeldCopiesAndTellsTheFlushsError) {
  flushes = 0;
  tree.WriteFile("src/held.txt", "never arrives");
  SetCopyFunction(&FailHeld);
  // The user stops the run once the failed copy holds its row.
  window.on_pump = [] {
    for (int n = 1; n <= RunState.SlotCount; ++n) {
      if (Slot(n).Held.load()) RunState.CancelFlag.store(1);
    }
  };
  BeginRun(src, dst, true);
  WalkRun();
  // Returns at the stop, with the held copy's worker still waiting for an answer.
  WaitForCopies();
  ASSERT_EQ(RunState.CancelFlag.load(), 1);

  EXPECT_EQ(EndRun(&FlushFails), EIO);
  EXPECT_EQ(flushes.load(), 1);
  EXPECT_FALSE(AnyWorkerAlive());
  EXPECT_EQ(RunState.PreScanHandle, nullptr);
  struct stat st;
  EXPECT_NE(stat((dst + "held.txt").c_str(), &st), 0);
}

}  // namespace
