#include "platform/clock.h"

#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

// One word holds both the override and whether there is one, so a reader never sees a flag
// without its value.
constexpr uint64_t kHasOverride = uint64_t{1} << 32;
std::atomic<uint64_t> g_override{0};

unsigned KernelMajor() {
  utsname names{};
  if (uname(&names) != 0) return 0;
  // strtoul stops at the first '.', which is exactly the major number.
  return static_cast<unsigned>(std::strtoul(names.release, nullptr, 10));
}

}  // namespace

uint32_t TickMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                      static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

unsigned OsMajorVersion() {
  const uint64_t forced = g_override.load(std::memory_order_relaxed);
  if (forced & kHasOverride) return static_cast<unsigned>(forced & 0xffffffffu);
  static const unsigned major = KernelMajor();
  return major;
}

void SetOsMajorVersionForTesting(std::optional<unsigned> major) {
  g_override.store(major ? (kHasOverride | *major) : 0, std::memory_order_relaxed);
}

}  // namespace platform
