/*
 * Turns the run's counters and ticks into shown figures, clamping or taking the larger value where
 * counters read one after another can cross.
 */
#include "engine/run_figures.h"

uint64_t FilesDone(uint64_t copy_count, uint64_t pass_count) { return copy_count + pass_count; }

uint64_t CopiesDone(uint64_t copy_count, uint64_t waiting_count) {
  return copy_count > waiting_count ? copy_count - waiting_count : 0;
}

uint64_t FilesFound(uint64_t total_count, uint64_t walk_count) {
  return total_count > walk_count ? total_count : walk_count;
}

int64_t FilesLeft(uint64_t total_count, uint64_t copy_count, uint64_t pass_count) {
  // Wraps in 64 bits, and the cast makes the wrap negative: found 10, copied 8, passed 4 gives -2.
  return static_cast<int64_t>(total_count - copy_count - pass_count);
}

std::optional<int32_t> OverallPercent(uint64_t done, uint64_t total) {
  if (total == 0) return std::nullopt;
  return static_cast<int32_t>(done * 100 / total);
}

uint64_t DisplayMegabytes(uint64_t bytes) { return bytes / kDisplayMegabyte; }

uint64_t RemainingMegabytes(uint64_t total_bytes, uint64_t copy_bytes, uint64_t pass_bytes) {
  const uint64_t handled = copy_bytes + pass_bytes;
  // The pre-scan can be behind the walk; an unsigned difference would then show a huge amount.
  if (handled > total_bytes) return 0;
  return DisplayMegabytes(total_bytes - handled);
}

uint64_t ElapsedSeconds(uint32_t begin_tick, uint32_t end_tick) {
  // The unsigned 32-bit difference stays right across one tick wraparound.
  return static_cast<uint32_t>(end_tick - begin_tick) / 1000;
}

std::optional<double> LiveRate(uint64_t copy_bytes, uint32_t interval_ms) {
  if (interval_ms == 0) return std::nullopt;
  // Times 1/1024 turns bytes per millisecond into display megabytes per second: 2,048,000 bytes in
  // 1000 ms gives 2.0.
  return static_cast<double>(copy_bytes) / interval_ms * 0.0009765625;
}

std::optional<double> FinalRate(uint64_t copy_bytes, uint32_t interval_ms) {
  if (interval_ms == 0) return std::nullopt;
  // Integer division drops fractions: 3,000,000 bytes in 1000 ms gives 2929 / 1000, so 2.
  return static_cast<double>(copy_bytes / 1024 / interval_ms);
}
