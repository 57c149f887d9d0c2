// The figures a run shows, worked out from its counters. Pure arithmetic; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>

constexpr uint64_t kDisplayMegabyte = 1'024'000;

// Files copied or passed over.
uint64_t FilesDone(uint64_t copy_count, uint64_t pass_count);

// Copies done while a run goes: those counted as copied less those still waiting for their
// batch's flush. The two are read one after the other; never below 0.
uint64_t CopiesDone(uint64_t copy_count, uint64_t waiting_count);

// Files found, as a finished run reports them: those the pre-scan counted, or more where the walk
// came to more (the pre-scan stopped early, or files appeared meanwhile).
uint64_t FilesFound(uint64_t total_count, uint64_t walk_count);

// Files found that the run has not dealt with; negative when it dealt with more than were found.
int64_t FilesLeft(uint64_t total_count, uint64_t copy_count, uint64_t pass_count);

// done x 100 / total, in 32 bits; nothing while total is 0.
std::optional<int32_t> OverallPercent(uint64_t done, uint64_t total);

// Whole display megabytes of a byte count.
uint64_t DisplayMegabytes(uint64_t bytes);

// Display megabytes not yet handled; 0 while the handled bytes exceed the bytes found.
uint64_t RemainingMegabytes(uint64_t total_bytes, uint64_t copy_bytes, uint64_t pass_bytes);

// Whole seconds between two ticks.
uint64_t ElapsedSeconds(uint32_t begin_tick, uint32_t end_tick);

// Display megabytes per second with fractions; nothing when the interval is 0.
std::optional<double> LiveRate(uint64_t copy_bytes, uint32_t interval_ms);

// Display megabytes per second in whole units, as the end of a run reports it; nothing when the
// interval is 0.
std::optional<double> FinalRate(uint64_t copy_bytes, uint32_t interval_ms);
