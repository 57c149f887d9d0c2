#include "engine/pre_scan.h"

#include "engine/folder_guard.h"
#include "engine/run_state.h"
#include "platform/listing.h"
#include "platform/path_parts.h"

namespace {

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
      RunState.TotalCount.fetch_add(1);
      RunState.TotalBytes.fetch_add(static_cast<uint64_t>(entry.size));
    }
    more = listing.Next(&entry) && RunState.CancelFlag.load() == 0;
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
