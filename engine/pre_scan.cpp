#include "engine/pre_scan.h"

#include "engine/folder_guard.h"
#include "engine/run_state.h"
#include "platform/listing.h"
#include "platform/path_parts.h"
#include "platform/threads.h"

namespace {

// How long the wait for the pre-scan sleeps at most when nothing wakes it; its end does.
constexpr uint32_t kPreScanWaitMs = 100;

void CountLevel(FolderGuard& guard, const std::string& folder) {
  platform::FolderListing listing(folder);
  platform::ListedEntry entry;
  bool more = listing.Next(&entry);
  while (more) {
    if (entry.is_folder) {
      if (guard.MayEnter(entry.id)) {
        guard.Enter(entry.id);
        CountLevel(guard, platform::JoinPath(folder, entry.name));
        guard.Leave();
      }
    } else {
      // A file that could not be looked at counts, with no bytes: the walk hands it on to a
      // worker, which copies it or shows why not.
      RunState.TotalCount.fetch_add(1);
      RunState.TotalBytes.fetch_add(static_cast<uint64_t>(entry.size));
    }
    more = listing.Next(&entry) && RunState.CancelFlag.load() == 0;
  }
  // A folder that is there and cannot be read, or whose listing broke off, is one entry the walk
  // holds a row for, and one the run fails to copy unless the user's ReTry reads it.
  if (listing.error() != 0 && !platform::FolderGone(listing.error()) &&
      RunState.CancelFlag.load() == 0) {
    RunState.TotalCount.fetch_add(1);
  }
}

}  // namespace

void CountFolder(const std::string& folder) {
  FolderGuard guard(folder, platform::FolderPart(RunState.ScanDestination));
  CountLevel(guard, folder);
}

uint32_t PreScanThread(int /*unused*/) {
  try {
    RunState.TotalCount.store(0);
    CountFolder(platform::FolderPart(RunState.ScanSource));
  } catch (...) {
    // The totals keep what was counted; the pre-scan reports nothing.
  }
  return 0;
}

void WaitForPreScan() {
  platform::ThreadHandle& handle = RunState.PreScanHandle;
  if (handle == nullptr) return;
  uint32_t code = 0;
  while (platform::GetThreadExitCode(handle, &code) && code == platform::kStillActive) {
    RunState.Pump->WaitForMessages(kPreScanWaitMs);
    // The tick may have reaped it meanwhile.
    if (handle == nullptr) return;
  }
  platform::CloseThreadHandle(handle);
  handle = nullptr;
}
