/*
 * Checks the run's display arithmetic with worked values at the edges: an empty total, more
 * handled than found, 64-bit extremes and the millisecond counter wrapping; the last test checks
 * which RunState fields ResetRun clears.
 */
#include "engine/run_figures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "engine/run_state.h"

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

TEST(RunFigures, FilesLeftIsASignedDifference) {
  struct Case { uint64_t total, copied, passed; int64_t left; };
  // FilesLeft is total − copied − passed read as int64_t: 5 − 4 − 3 gives −2, and kMax64 reads
  // back as −1.
  const Case cases[] = {
      {340, 12, 8, 320},
      {0, 0, 0, 0},
      {5, 4, 3, -2},                       // the pre-scan is behind the walk
      {0, 1, 0, -1},
      {kMax64, 0, 0, -1},                  // two's complement of the 64-bit difference
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilesLeft(c.total, c.copied, c.passed), c.left) << c.total << " " << c.copied;
    EXPECT_EQ(FilesDone(c.copied, c.passed), c.copied + c.passed);
  }
}

TEST(RunFigures, OverallPercent) {
  // No total gives no percent rather than a division by zero.
  EXPECT_FALSE(OverallPercent(5, 0).has_value());
  struct Case { uint64_t done, total; int32_t percent; };
  // The percent is done × 100 / total, truncated and not capped: 2/3 gives 66, 15/10 gives 150,
  // and 2^40 × 100 needs 64 bits.
  const Case cases[] = {
      {0, 10, 0}, {1, 3, 33}, {2, 3, 66}, {10, 10, 100},
      {15, 10, 150},                                  // more done than found
      {uint64_t{1} << 40, uint64_t{1} << 40, 100},    // 64-bit product
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(OverallPercent(c.done, c.total).has_value());
    EXPECT_EQ(*OverallPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
  }
}

TEST(RunFigures, DisplayMegabytesTruncate) {
  // A display megabyte is 1'024'000 bytes and the quotient is truncated, so 2'047'999 still shows
  // as 1.
  EXPECT_EQ(DisplayMegabytes(1'024'000), 1u);
  EXPECT_EQ(DisplayMegabytes(1'023'999), 0u);
  EXPECT_EQ(DisplayMegabytes(2'047'999), 1u);
  EXPECT_EQ(DisplayMegabytes(kMax64), kMax64 / 1'024'000);
}

TEST(RunFigures, RemainingMegabytesNeverWraps) {
  struct Case { uint64_t total, copied, passed, left; };
  // What is left, floored at 0, in display megabytes: 10'240'000 − 2'048'000 = 8'192'000, which is
  // 8.
  const Case cases[] = {
      {10'240'000, 0, 0, 10},
      {10'240'000, 1'024'000, 1'024'000, 8},
      {10'240'000, 10'240'000, 0, 0},
      {1'000, 2'000, 0, 0},          // handled more than found: 0, not a wrapped number
      {0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemainingMegabytes(c.total, c.copied, c.passed), c.left) << c.total;
  }
}

TEST(RunFigures, ElapsedSecondsAcrossTheTickWrap) {
  // The difference is taken in unsigned 32 bits and truncated to seconds: 1999 ms is 1, and 0x300
  // − 0xFFFFFF00 wraps to 0x400.
  EXPECT_EQ(ElapsedSeconds(1000, 2999), 1u);
  EXPECT_EQ(ElapsedSeconds(0xFFFFFF00u, 0x00000300u), 1u);  // 1024 ms across the wrap
  EXPECT_EQ(ElapsedSeconds(5, 5), 0u);
}

TEST(RunFigures, Rates) {
  EXPECT_FALSE(LiveRate(1'000'000, 0).has_value());
  EXPECT_FALSE(FinalRate(1'000'000, 0).has_value());
  // 1024 bytes a millisecond is one display megabyte a second.
  EXPECT_DOUBLE_EQ(*LiveRate(1024 * 1000, 1000), 1.0);
  // 1536 bytes in 1 ms, divided by 1024, gives 1.5.
  EXPECT_DOUBLE_EQ(*LiveRate(1536, 1), 1.5);
  // The final rate keeps whole units only.
  EXPECT_DOUBLE_EQ(*FinalRate(1536, 1), 1.0);
  EXPECT_DOUBLE_EQ(*FinalRate(1023, 1), 0.0);
  // CopyBytes is converted as an unsigned value.
  EXPECT_GT(*LiveRate(kMax64, 1), 0.0);
}

TEST(RunState, ResetClearsTheRunsFiguresOnly) {
  RunState.CancelFlag = 1;
  RunState.TotalCount = 3;
  RunState.TotalBytes = 4;
  RunState.CopyCount = RunState.CopyBytes = RunState.PassCount = RunState.PassBytes = 5;
  RunState.OverallPercent = 77;
  RunState.FirstCopyTime = 99;
  RunState.TransferRate = 2.5;
  RunState.CurrentFile = "/kept";
  RunState.RunBeginTime = 11;
  ResetRun();
  EXPECT_EQ(RunState.CancelFlag, 0);
  EXPECT_EQ(RunState.TotalCount, 0u);
  EXPECT_EQ(RunState.TotalBytes, 0u);
  EXPECT_EQ(RunState.CopyCount + RunState.CopyBytes + RunState.PassCount + RunState.PassBytes, 0u);
  EXPECT_EQ(RunState.OverallPercent, 0);
  EXPECT_EQ(RunState.FirstCopyTime, 0u);
  EXPECT_EQ(RunState.TransferRate, 0.0);
  EXPECT_EQ(RunState.CurrentFile, "/kept");
  EXPECT_EQ(RunState.RunBeginTime, 11u);
  // RunState is shared by every test, so the path set above is cleared for the tests that follow.
  RunState.CurrentFile.clear();
}

}  // namespace
