/*
 * Tests the OS major-version override, which tests set and clear, and checks that the millisecond
 * tick counter advances.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace platform {
namespace {

TEST(OsMajorVersion, TakesTheInjectedValueUntilCleared) {
  SetOsMajorVersionForTesting(5);
  EXPECT_EQ(OsMajorVersion(), 5u);
  // Zero still counts as an injected value; only nullopt falls back to the real version.
  SetOsMajorVersionForTesting(0);
  EXPECT_EQ(OsMajorVersion(), 0u);
  SetOsMajorVersionForTesting(std::nullopt);
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  const unsigned major = OsMajorVersion();
  EXPECT_GT(major, 0u);
  EXPECT_EQ(major, static_cast<unsigned>(std::atoi(names.release)));
}

TEST(TickMs, AdvancesWithTime) {
  const uint32_t before = TickMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint32_t after = TickMs();
  // Subtracting as uint32_t keeps the elapsed count right even if the counter wraps between the
  // two reads.
  EXPECT_GE(static_cast<uint32_t>(after - before), 20u);
}

}  // namespace
}  // namespace platform
