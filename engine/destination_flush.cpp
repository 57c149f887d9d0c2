#include "engine/destination_flush.h"

#include "engine/run_state.h"
#include "platform/folders.h"
#include "platform/threads.h"

namespace {

// How long the wait sleeps at most when nothing wakes it; the flush thread's end does.
constexpr uint32_t kFlushWaitMs = 100;

uint32_t FlushThread(int /*argument*/) {
  // A write-back error here concerns what no copy waits for any more (times, folders): each
  // copy's data reached the drive before the file took its name, and was reported there.
  (void)platform::FlushFileSystem(RunState.ScanDestination);
  return 0;
}

}  // namespace

void FlushDestination() {
  platform::ThreadHandle handle = platform::StartThread(&FlushThread, 0);
  if (handle == nullptr) {
    FlushThread(0);
    return;
  }
  for (;;) {
    uint32_t code = 0;
    if (!platform::GetThreadExitCode(handle, &code) || code != platform::kStillActive) break;
    RunState.Pump->WaitForMessages(kFlushWaitMs);
  }
  platform::CloseThreadHandle(handle);
}
