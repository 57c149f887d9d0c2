#include "platform/stamps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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

constexpr uint32_t kEarliest = 0x00210000;  // 1980-01-01 00:00:00
constexpr uint32_t kLatest = 0xff9fbf7d;    // 2107-12-31 23:59:58

TEST_F(StampsTest, PacksLocalTimeInTwoSecondSteps) {
  const struct {
    const char* when;
    time_t seconds;
    std::optional<uint32_t> stamp;
  } cases[] = {
      {"1980-01-01 00:00:00", 315532800, kEarliest},
      {"2026-12-17 13:45:31", 1797515131, 0x5d916daf},
      {"2000-02-29 12:00:01", 951825601, 0x285d6000},
      {"2107-12-31 23:59:59", 4354819199, kLatest},
      {"1979-12-31 23:59:59", 315532799, std::nullopt},
      {"2108-01-01 00:00:00", 4354819200, std::nullopt},
      {"1970-01-01 00:00:00", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    uint32_t stamp = 0xdeadbeef;
    const bool ok = DosStamp(timespec{c.seconds, 999999999}, &stamp);
    ASSERT_EQ(ok, c.stamp.has_value());
    if (ok) {
      EXPECT_EQ(stamp, *c.stamp) << std::hex << stamp;
    }
  }
}

TEST_F(StampsTest, SecondsInOneStepShareAStamp) {
  uint32_t even = 0, odd = 0, next = 0;
  ASSERT_TRUE(DosStamp(timespec{1797515130, 0}, &even));
  ASSERT_TRUE(DosStamp(timespec{1797515131, 500000000}, &odd));
  ASSERT_TRUE(DosStamp(timespec{1797515132, 0}, &next));
  EXPECT_EQ(even, odd);
  EXPECT_EQ(next, even + 1);
}

TEST_F(StampsTest, UsesTheLocalZone) {
  UseZone("EET-2");  // two hours ahead of UTC, no summer time
  uint32_t stamp = 0;
  ASSERT_TRUE(DosStamp(timespec{315532800, 0}, &stamp));  // 1980-01-01 00:00 UTC
  EXPECT_EQ(stamp, 0x00211000u);                          // 02:00 local
  // Late on 1979-12-31 in UTC is already 1980 here.
  EXPECT_TRUE(DosStamp(timespec{315532800 - 3600, 0}, &stamp));
  EXPECT_EQ(stamp, 0x00210800u);  // 01:00 local
}

TEST_F(StampsTest, SourceStampClampsToTheRange) {
  const struct {
    time_t seconds;
    uint32_t stamp;
  } cases[] = {
      {315532799, kEarliest},    // a second too early
      {0, kEarliest},            // the epoch
      {-86400 * 365, kEarliest}, // before the epoch
      {4354819200, kLatest},     // 2108
      {4354819200 * 4, kLatest}, // far later
      {1797515131, 0x5d916daf},  // in range: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(SourceStamp(timespec{c.seconds, 0}), c.stamp);
  }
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
      {"late", true, kLatest},  // above 2^31: negative as a signed value, yet the latest stamp
      {"old", true, kNoStamp},  // a file, but its time has no stamp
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

// Every real stamp, the latest included, is later than "no stamp"; stamps of 2044 on are later
// than those before (they would not be as signed 32-bit values).
TEST_F(StampsTest, StampsOrderAsDates) {
  const int64_t y2043 = SourceStamp(timespec{2'316'729'600, 0});  // 2043-06-01 UTC
  const int64_t y2050 = SourceStamp(timespec{2'524'608'000, 0});  // 2050-01-01 UTC
  const int64_t y2044 = SourceStamp(timespec{2'335'219'200, 0});  // 2044-01-01 UTC
  const int64_t y1999 = SourceStamp(timespec{915'148'800, 0});    // 1999-01-01 UTC
  EXPECT_LT(y1999, y2043);
  EXPECT_LT(y2043, y2044);
  EXPECT_LT(y2044, y2050);
  EXPECT_GT(y2044, int64_t{INT32_MAX});
  for (const int64_t stamp : {int64_t{kEarliest}, y1999, y2050, int64_t{kLatest}})
    EXPECT_GT(stamp, kNoStamp);
}

}  // namespace
}  // namespace platform
