// The millisecond tick and the operating system's version. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Milliseconds of CLOCK_MONOTONIC, truncated to 32 bits; take differences unsigned.
uint32_t TickMs();

// The major number of the running kernel, or the value a test has put in its place.
unsigned OsMajorVersion();
void SetOsMajorVersionForTesting(std::optional<unsigned> major);

}  // namespace platform
