#include "engine/destination_flush.h"

#include <atomic>

#include "engine/run_state.h"
#include "platform/threads.h"

namespace {

// How long the wait sleeps at most when nothing wakes it; the flush thread's end does.
constexpr uint32_t kFlushWaitMs = 100;

// The flush under way: one at a time, started and waited for by the user-interface thread.
FlushFunction flush_function = nullptr;
std::atomic<int> flush_result{0};

uint32_t FlushThread(int /*argument*/) {
  flush_result.store(flush_function(RunState.ScanDestination));
  return 0;
}

}  // namespace

int FlushDestination(FlushFunction flush) {
  flush_function = flush;
  flush_result.store(0);
  platform::ThreadHandle handle = platform::StartThread(&FlushThread, 0);
  if (handle == nullptr) {
    FlushThread(0);
    return flush_result.load();
  }
  for (;;) {
    uint32_t code = 0;
    if (!platform::GetThreadExitCode(handle, &code) || code != platform::kStillActive) break;
    RunState.Pump->WaitForMessages(kFlushWaitMs);
  }
  platform::CloseThreadHandle(handle);
  return flush_result.load();
}
