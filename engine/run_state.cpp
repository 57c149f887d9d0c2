/*
 * Holds the one shared run state and clears a run's figures; call it only after WaitForPreScan, so
 * no pre-scan adds to the new figures.
 */
#include "engine/run_state.h"

#include "engine/name_batch.h"

RUN_STATE RunState;

void ResetRun() {
  RunState.CancelFlag.store(0);
  RunState.TotalCount.store(0);
  RunState.CopyCount.store(0);
  RunState.PassCount = 0;
  RunState.TotalBytes.store(0);
  RunState.CopyBytes.store(0);
  RunState.ProgressBytes.store(0);
  RunState.WaitingCount.store(0);
  RunState.PassBytes = 0;
  RunState.WalkCount = 0;
  RunState.OverallPercent = 0;
  RunState.FirstCopyTime = 0;
  RunState.TransferRate = 0;
  ResetFailedCopies();
}
