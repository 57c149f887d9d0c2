#include "engine/run.h"

#include <cstdio>

#include "engine/copy_worker.h"
#include "engine/folder_walk.h"
#include "engine/pre_scan.h"
#include "engine/run_figures.h"
#include "engine/run_state.h"
#include "engine/staging.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

// How long a wait for the workers sleeps at most; a worker's end wakes it sooner.
constexpr uint32_t kCopyWaitMs = 100;

bool Stopped() { return RunState.CancelFlag.load() != 0; }

}  // namespace

void BeginRun(const std::string& source, const std::string& dest, bool external) {
  WaitForPreScan();
  ResetRun();
  RunState.ScanSource = source;
  RunState.ScanDestination = dest;
  RunState.ExternalDestination = external;
  RunState.PreScanHandle = platform::StartThread(&PreScanThread, 0);
  platform::RaiseThreadPriority(RunState.PreScanHandle);
  RunState.Pump->ProcessMessages();
  // The 1 ms clock resolution the walk wants is what the tick already has here.
  RunState.RunBeginTime = platform::TickMs();
}

void WalkRun() { CopyFolder(RunState.ScanSource + "*.*", RunState.ScanDestination + "*.*"); }

void WaitForCopies() {
  while (AnyWorkerAlive() && !Stopped()) RunState.Pump->WaitForMessages(kCopyWaitMs);
  RunState.Pump->ProcessMessages();
}

std::array<std::string, kEndFigureCount> EndFigures() {
  const RUN_STATE& s = RunState;
  auto count = [](int64_t value) { return std::to_string(value); };
  // The pre-scan has ended by now; where it stopped short of what the walk came to, the files
  // found are those, so that "Fail" counts failures and is never negative.
  const uint64_t total_count = FilesFound(s.TotalCount.load(), s.WalkCount);
  const uint64_t total_bytes = s.TotalBytes.load();
  // Every worker has ended by now: what is counted as copied has arrived.
  const uint64_t copy_count = s.CopyCount.load();
  const uint64_t copy_bytes = total_bytes < s.CopyBytes.load() ? 0 : s.CopyBytes.load();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.2lf", s.TransferRate);
  return {count(static_cast<int64_t>(total_count)),
          count(static_cast<int64_t>(FilesDone(copy_count, s.PassCount))),
          count(static_cast<int64_t>(s.PassCount)),
          count(static_cast<int64_t>(copy_count)),
          count(FilesLeft(total_count, copy_count, s.PassCount)),
          count(static_cast<int64_t>(DisplayMegabytes(total_bytes))),
          count(static_cast<int64_t>(DisplayMegabytes(copy_bytes))),
          count(static_cast<int64_t>(ElapsedSeconds(s.RunBeginTime, s.RunEndTime))),
          rate};
}

int EndRun(FlushFunction flush) {
  if (Stopped()) EndAllWorkers();
  // The files found are the pre-scan's count, final only once it has ended. After a whole walk
  // it is done or nearly; after a stop it ends at once.
  WaitForPreScan();
  RemoveStagingFolders();
  const int flush_error = RunState.ExternalDestination ? FlushDestination(flush) : 0;
  RunState.RunEndTime = platform::TickMs();
  if (RunState.FirstCopyTime != 0) {
    if (const auto rate = FinalRate(RunState.CopyBytes.load(),
                                    RunState.RunEndTime - RunState.FirstCopyTime)) {
      RunState.TransferRate = *rate;
    }
  }
  return flush_error;
}
