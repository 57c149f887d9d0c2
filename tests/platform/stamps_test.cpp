#include "platform/stamps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <ctime>
#include <optional>
#include <string>

#include "tests/temp_tree.h"

namespace platform {
namespace {

// Stamps depend on the local zone; the tests pin it and put the process's own back afterwards.
class StampsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    UseZone("UTC");
  }
  void TearDown() override {
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_tz_;
};

constexpr int64_t kEarliest = 0x00210000;  // 1980-01-01 00:00:00
constexpr int64_t kLatest = 0xff9fbf7d;    // 2107-12-31 23:59:58

TEST_F(StampsTest, PacksLocalTimeInTwoSecondSteps) {
  // Within 1980 to 2107 a stamp is the MS-DOS stamp itself.
  const struct {
    const char* when;
    time_t seconds;
    int64_t stamp;
  } cases[] = {
      {"1980-01-01 00:00:00", 315532800, kEarliest},
      {"2026-12-17 13:45:31", 1797515131, 0x5d916daf},
      {"2000-02-29 12:00:01", 951825601, 0x285d6000},
      {"2107-12-31 23:59:59", 4354819199, kLatest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    int64_t stamp = 0;
    ASSERT_TRUE(FileStamp(timespec{c.seconds, 999999999}, &stamp));
    EXPECT_EQ(stamp, c.stamp) << std::hex << stamp;
  }
}

TEST_F(StampsTest, SecondsInOneStepShareAStamp) {
  // In the MS-DOS range and before it, where the year field is negative.
  for (const time_t even_second : {time_t{1797515130}, time_t{-3600 * 24 * 365 * 10}}) {
    SCOPED_TRACE(even_second);
    int64_t even = 0, odd = 0, next = 0;
    ASSERT_TRUE(FileStamp(timespec{even_second, 0}, &even));
    ASSERT_TRUE(FileStamp(timespec{even_second + 1, 500000000}, &odd));
    ASSERT_TRUE(FileStamp(timespec{even_second + 2, 0}, &next));
    EXPECT_EQ(even, odd);
    EXPECT_EQ(next, even + 1);
  }
}

TEST_F(StampsTest, UsesTheLocalZone) {
  UseZone("EET-2");  // two hours ahead of UTC, no summer time
  int64_t stamp = 0;
  ASSERT_TRUE(FileStamp(timespec{315532800, 0}, &stamp));  // 1980-01-01 00:00 UTC
  EXPECT_EQ(stamp, 0x00211000);                            // 02:00 local
  // Late on 1979-12-31 in UTC is already 1980 here.
  ASSERT_TRUE(FileStamp(timespec{315532800 - 3600, 0}, &stamp));
  EXPECT_EQ(stamp, 0x00210800);  // 01:00 local
}

// Every date orders as it should, across the ends of the MS-DOS range and the epoch, and every
// one of them lies above "no file".
TEST_F(StampsTest, StampsOrderAsDates) {
  const time_t in_order[] = {
      -11'644'473'600,  // 1601-01-01, the start of Windows file times
      -86'400 * 365,    // 1969
      0,                // the epoch, as files unpacked without their times have
      2,                // one step later
      315'532'799,    // 1979-12-31 23:59:59
      315'532'800,    // 1980-01-01
      915'148'800,    // 1999-01-01
      2'316'729'600,  // 2043-06-01
      2'335'219'200,  // 2044-01-01, above 2^31 as a 32-bit stamp
      2'524'608'000,  // 2050-01-01
      4'354'819'199,  // 2107-12-31 23:59:59
      4'354'819'200,  // 2108-01-01
  };
  int64_t previous = kNoStamp;
  for (const time_t seconds : in_order) {
    SCOPED_TRACE(seconds);
    int64_t stamp = 0;
    ASSERT_TRUE(FileStamp(timespec{seconds, 0}, &stamp));
    EXPECT_EQ(SourceStamp(timespec{seconds, 0}), stamp);
    EXPECT_GT(stamp, previous);
    previous = stamp;
  }
  // Times no local date can express still order at their ends, above "no file".
  const time_t far_out = std::numeric_limits<time_t>::max();
  int64_t unused = 0;
  ASSERT_FALSE(FileStamp(timespec{far_out, 0}, &unused));
  ASSERT_FALSE(FileStamp(timespec{-far_out, 0}, &unused));
  EXPECT_GT(SourceStamp(timespec{far_out, 0}), previous);
  EXPECT_GT(SourceStamp(timespec{-far_out, 0}), kNoStamp);
  EXPECT_LT(SourceStamp(timespec{-far_out, 0}), SourceStamp(timespec{-11'644'473'600, 0}));
}

TEST_F(StampsTest, DestinationFolderFindsEachFileWithItsStamp) {
  TempTree tree;
  tree.WriteFile("file", "x");
  tree.SetTime("file", 1797515131);
  tree.WriteFile("old", "x");
  tree.SetTime("old", 315532799);
  tree.WriteFile("late", "x");
  tree.SetTime("late", 4354819199);
  tree.WriteFile("Twin", "x");
  tree.SetTime("Twin", 1797515131);
  tree.WriteFile("tWIN", "y");
  const std::string folder = tree.MakeFolder("folder");
  ASSERT_EQ(symlink(tree.Path("file").c_str(), tree.Path("link").c_str()), 0);
  ASSERT_EQ(symlink(tree.Path("missing").c_str(), tree.Path("dangling").c_str()), 0);

  const struct {
    const char* name;
    bool present;
    int64_t stamp;
  } cases[] = {
      {"file", true, 0x5d916daf},
      {"link", true, 0x5d916daf},
      {"late", true, kLatest},
      // 1979-12-31 23:59:58: the year field one below 1980's, with December's date and time.
      {"old", true, -(int64_t{1} << 25) + 0x19fbf7d},
      {"Twin", true, 0x5d916daf},  // names differing by case are different files here
      {"TWIN", false, kNoStamp},
      {"folder", false, kNoStamp},
      {"missing", false, kNoStamp},
      {"dangling", false, kNoStamp},
  };
  // Asked name by name, or from the folder's listing read first, as on a share.
  for (const bool listed_first : {false, true}) {
    SCOPED_TRACE(listed_first ? "listed first" : "name by name");
    DestinationFolder opened(tree.root());
    ASSERT_TRUE(opened.exists());
    if (listed_first) opened.ReadListing();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Counterpart found = opened.Find(c.name);
      EXPECT_EQ(found.present, c.present);
      EXPECT_EQ(found.stamp, c.stamp);
    }
    // A file made after the listing was read is not seen by it: it counts as missing, as one
    // made after a lookup would.
    const std::string later = listed_first ? "made-later" : "made-later-too";
    tree.WriteFile(later, "x");
    EXPECT_EQ(opened.Find(later).present, !listed_first);
  }

  // A folder that is missing, or is a file, holds nothing.
  for (const std::string& absent : {tree.Path("missing"), tree.Path("file"), std::string()}) {
    DestinationFolder none(absent);
    EXPECT_FALSE(none.exists()) << absent;
    EXPECT_FALSE(none.Find("file").present) << absent;
    EXPECT_EQ(none.Find("file").stamp, kNoStamp) << absent;
  }
}

}  // namespace
}  // namespace platform
