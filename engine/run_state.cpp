#include "engine/run_state.h"

#include "platform/drives.h"

RUN_STATE RunState;

void ResetRun() {
  RunState.CancelFlag.store(0);
  RunState.TotalCount.store(0);
  RunState.CopyCount.store(0);
  RunState.PassCount = 0;
  RunState.TotalBytes.store(0);
  RunState.CopyBytes.store(0);
  RunState.ProgressBytes.store(0);
  RunState.PassBytes = 0;
  RunState.WalkCount = 0;
  RunState.OverallPercent = 0;
  RunState.FirstCopyTime = 0;
  RunState.TransferRate = 0;
}

namespace {
std::optional<bool> external_for_testing;
}  // namespace

bool DestinationIsExternal(const std::string& folder) {
  return external_for_testing ? *external_for_testing : platform::IsExternalDrive(folder);
}

void SetExternalDestinationForTesting(std::optional<bool> external) {
  external_for_testing = external;
}
