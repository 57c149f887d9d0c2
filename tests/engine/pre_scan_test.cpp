/*
 * Runs PreScanThread over temporary trees and reads its totals back from the shared RunState;
 * values set before a scan show which totals it resets and which it adds to.
 */
#include "engine/pre_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/run_state.h"
#include "platform/threads.h"
#include "tests/engine/fake_window.h"
#include "tests/temp_tree.h"

namespace {

class PreScanTest : public ::testing::Test {
 protected:
  // Runs the pre-scan on its own thread, as a run starts it, and waits for it.
  void Scan(const std::string& source_text, const std::string& dest_text = "") {
    RunState.ScanSource = source_text;
    RunState.ScanDestination = dest_text;
    platform::ThreadHandle handle = platform::StartThread(&PreScanThread, 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(platform::WaitForAllThreads(&handle, 1, 30'000), platform::WaitResult::kAllEnded);
    // Starts at 1 so an exit code that is never written cannot pass as 0.
    uint32_t code = 1;
    ASSERT_TRUE(platform::GetThreadExitCode(handle, &code));
    EXPECT_EQ(code, 0u);
    platform::CloseThreadHandle(handle);
  }

  TempTree tree;
  FakeWindow window;
};

TEST_F(PreScanTest, CountsWhatTheWalkWouldVisit) {
  tree.WriteSizedFile("src/a.bin", 1000);
  tree.WriteSizedFile("src/sub/b.bin", 24);
  tree.WriteFile("src/sub/empty.txt", "");
  tree.WriteFile("src/.hidden", "hidden");
  tree.WriteFile("src/.hiddendir/c.bin", "not counted");
  ASSERT_EQ(mkfifo(tree.Path("src/pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/nonexistent", tree.Path("src/dangling").c_str()), 0);
  ASSERT_EQ(symlink("sub/b.bin", tree.Path("src/link.bin").c_str()), 0);  // counted as a file

  Scan(tree.Path("src/"));

  // Four: a.bin, sub/b.bin, the empty file and the link; the dotted entries, the pipe and the
  // dangling link are left out.
  EXPECT_EQ(RunState.TotalCount, 4u);
  // 1000 + 24 + 0 + 24, the link adding the size of b.bin.
  EXPECT_EQ(RunState.TotalBytes, 1048u);
}

TEST_F(PreScanTest, ATextWithoutTheFinalSeparatorCountsItsParent) {
  tree.WriteSizedFile("src/a.bin", 10);
  tree.WriteSizedFile("sibling.bin", 5);
  // Without the final '/', the folder holding src is scanned, so sibling.bin counts too: 2 files,
  // 10 + 5 bytes.
  Scan(tree.Path("src"));
  EXPECT_EQ(RunState.TotalCount, 2u);
  EXPECT_EQ(RunState.TotalBytes, 15u);
}

TEST_F(PreScanTest, ResetsTheCountButNotTheBytes) {
  tree.WriteSizedFile("src/a.bin", 10);
  RunState.TotalCount = 50;
  RunState.TotalBytes = 1000;
  Scan(tree.Path("src/"));
  // The count restarts from 0 while the bytes add on: 1000 + 10.
  EXPECT_EQ(RunState.TotalCount, 1u);
  EXPECT_EQ(RunState.TotalBytes, 1010u);
}

TEST_F(PreScanTest, SkipsLinkLoopsAndADestinationInsideTheSource) {
  tree.WriteSizedFile("src/a.bin", 1);
  tree.WriteSizedFile("src/sub/b.bin", 2);
  ASSERT_EQ(symlink("..", tree.Path("src/sub/up").c_str()), 0);
  tree.WriteSizedFile("src/out/old_copy.bin", 100);
  Scan(tree.Path("src/"), tree.Path("src/out/"));
  // Only a.bin and sub/b.bin, 1 + 2 bytes: neither the link up to src nor the old copy inside the
  // destination is counted.
  EXPECT_EQ(RunState.TotalCount, 2u);
  EXPECT_EQ(RunState.TotalBytes, 3u);
}

TEST_F(PreScanTest, AStopLeavesPartialTotalsAndEndsTheThread) {
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 50; ++f) {
      tree.WriteFile("src/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
    }
  }
  RunState.CancelFlag = 1;
  Scan(tree.Path("src/"));
  // One entry per level at most: the first folder's first file.
  EXPECT_LE(RunState.TotalCount, 1u);
  // Every file holds one byte.
  EXPECT_EQ(RunState.TotalBytes, RunState.TotalCount);

  RunState.CancelFlag = 0;
  Scan(tree.Path("src/"));
  // 20 × 50 files; exactly 1000 also shows that the stopped scan's partial count was not carried
  // over.
  EXPECT_EQ(RunState.TotalCount, 1000u);
}

}  // namespace
