#include "engine/folder_walk.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "engine/copy_worker.h"
#include "engine/destination.h"
#include "engine/folder_guard.h"
#include "engine/name_batch.h"
#include "engine/run_state.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/listing.h"
#include "platform/open_folder.h"
#include "platform/path_parts.h"
#include "platform/threads.h"

namespace {

// How long the walk sleeps at most when every slot is busy and nothing wakes it; a worker's end,
// a tick or a click wakes it sooner.
constexpr uint32_t kSlotWaitMs = 100;

// How long the walk sleeps at most while the batches are flushed at its end; a batch's end does
// not wake it.
constexpr uint32_t kBatchWaitMs = 10;

// The walk lets the window handle its messages while it looks for a slot. Through a long stretch
// of files that are up to date it would never do so, and the window would freeze, status and
// Stop button with it; so it also does once in this many files passed over.
constexpr int kPassOversPerPump = 64;
int passed_over_since_pump = 0;  // the walk's thread only

bool Stopped() { return RunState.CancelFlag.load() != 0; }

// The folder held open, for the workers to find files in by name; null when it cannot be opened.
std::shared_ptr<const platform::OpenFolder> OpenOrNull(const std::string& folder) {
  auto opened = std::make_shared<const platform::OpenFolder>(folder);
  if (!opened->is_open()) return nullptr;
  return opened;
}

// One level's source folder, held open for the workers from its first copied file on.
struct LevelSource {
  explicit LevelSource(const std::string& folder_path) : folder(folder_path) {}

  std::shared_ptr<const platform::OpenFolder> Open() {
    if (!open) open = OpenOrNull(folder);
    return open;
  }

  const std::string& folder;
  std::shared_ptr<const platform::OpenFolder> open;
};

// Counts slot n's file as copied and starts its worker; a copy given up later is taken back out.
void StartWorker(int n) {
  COPY_DATA& slot = Slot(n);
  // Counted before the worker starts, so that a copy given up at once is never taken back
  // before it was counted.
  const auto bytes = static_cast<uint64_t>(slot.Size);
  RunState.CopyCount.fetch_add(1, std::memory_order_relaxed);
  RunState.CopyBytes.fetch_add(bytes, std::memory_order_relaxed);
  slot.Counted = true;

  platform::ThreadHandle& handle = RunState.ThreadHandles[n - 1];
  if (handle != nullptr) platform::CloseThreadHandle(handle);
  slot.WorkerAlive.store(true);
  handle = platform::StartThread(&CopyThread, n);
  if (handle == nullptr) {
    // No worker, no copy.
    slot.WorkerAlive.store(false);
    slot.Counted = false;
    RunState.CopyCount.fetch_sub(1, std::memory_order_relaxed);
    RunState.CopyBytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
  platform::RaiseThreadPriority(handle);

  if (!slot.View->TextShown()) slot.View->ShowText(true);
  if (slot.Size > kBarThreshold && !slot.View->BarShown()) slot.View->ShowBar(true);
}

// Hands one file to slot n and starts its worker.
void Dispatch(int n, const std::string& source, const std::string& dest,
              LevelSource& source_folder, DestinationLevel& dest_folder, int64_t size,
              bool dest_present) {
  COPY_DATA& slot = Slot(n);
  slot.Source = source;
  slot.Dest = dest;
  slot.Size = size;
  slot.View->SetText(source);

  dest_folder.Prepare();
  if (Stopped()) return;
  slot.SourceFolder = source_folder.Open();
  // Where the name is another folder's, the copy holds, and nothing of that folder is touched.
  const bool other_spelling = dest_folder.state() == DestinationLevel::State::kOtherSpelling;
  slot.Refused = other_spelling ? EEXIST : 0;
  slot.EarlierFailure = 0;
  slot.DestFolder = other_spelling ? nullptr : dest_folder.Open();
  slot.Options = dest_folder.OptionsFor(n, dest_present, size, &slot.Staging, &slot.Batch);

  if (RunState.FirstCopyTime == 0) RunState.FirstCopyTime = platform::TickMs();
  ++RunState.WalkCount;
  StartWorker(n);
}

// The lowest free slot, waited for while every slot is busy; 0 when a stop came first.
int WaitForFreeSlot() {
  int n = 0;
  while ((n = FindFreeSlot()) == 0 && !Stopped()) {
    // A whole pass found every slot busy: sleep until a worker ends or the window has work.
    RunState.Pump->WaitForMessages(kSlotWaitMs);
  }
  return n;
}

// Gives each copy its batch failed to a slot, whose worker holds its row with the failure as a
// failed copy does; a ReTry copies the file afresh, flushed on its own. After a stop they are
// given up: they are out of the copied figures already.
void HoldFailedCopies() {
  for (FailedCopy& failed : TakeFailedCopies()) {
    const int n = WaitForFreeSlot();
    if (n < 1 || n > RunState.SlotCount) continue;
    COPY_DATA& slot = Slot(n);
    slot.Source = std::move(failed.source);
    slot.Dest = std::move(failed.dest);
    slot.Size = failed.size;
    slot.View->SetText(slot.Source);
    // Found again by path at the ReTry, as any held copy's folders are.
    slot.SourceFolder.reset();
    slot.DestFolder.reset();
    slot.Staging.reset();
    slot.Options = failed.options;
    slot.Options.staging_folder = -1;
    slot.Refused = 0;
    slot.EarlierFailure = failed.error;
    slot.Batch = nullptr;
    StartWorker(n);
  }
}

// Whether a worker is copying: one that may yet hand a copy to a batch. A held worker waits for
// its answer, and its ReTry copies outside any batch.
bool AnyWorkerCopying() {
  for (int n = 1; n <= RunState.SlotCount; ++n) {
    if (Slot(n).WorkerAlive.load() && !Slot(n).Held.load()) return true;
  }
  return false;
}

// Once the walk is through, the copies waiting in batches are named, or held as failed, before
// the run goes on to its end: the workers still copying are waited for, since each may hand a
// copy to a batch, and then every batch is flushed.
void SettleBatches() {
  RunState.Settling = true;
  for (;;) {
    while (AnyWorkerCopying()) RunState.Pump->WaitForMessages(kSlotWaitMs);
    FinishDestinationBatches();
    while (!DestinationBatchesIdle()) RunState.Pump->WaitForMessages(kBatchWaitMs);
    if (!AnyFailedCopy()) break;
    HoldFailedCopies();
  }
  RunState.Settling = false;
}

// Compares one file with its counterpart and passes it over or hands it to a slot.
void VisitFile(const platform::ListedEntry& entry, LevelSource& source_folder,
               DestinationLevel& dest_folder) {
  const std::string source = platform::JoinPath(source_folder.folder, entry.name);
  RunState.CurrentFile = source;

  // Stamps compare as dates, with "no file" below every one of them. A file that could not be
  // looked at has no date to compare: it goes to a worker, whose copy either succeeds after all
  // or holds its row with the system's reason.
  const platform::Counterpart counterpart = dest_folder.Find(entry.name);
  const bool up_to_date =
      entry.error == 0 && counterpart.stamp >= platform::SourceStamp(entry.last_write);
  if (up_to_date) {
    ++RunState.WalkCount;
    ++RunState.PassCount;
    RunState.PassBytes += static_cast<uint64_t>(entry.size);
    if (++passed_over_since_pump >= kPassOversPerPump) {
      passed_over_since_pump = 0;
      RunState.Pump->ProcessMessages();
    }
  }
  if (Stopped() || up_to_date) return;

  if (AnyFailedCopy()) HoldFailedCopies();
  const int n = WaitForFreeSlot();
  if (n < 1 || n > RunState.SlotCount) return;
  Dispatch(n, source, platform::JoinPath(dest_folder.folder(), entry.name), source_folder,
           dest_folder, entry.size, counterpart.present);
}

// Shows in a free slot's row that a source folder cannot be read, with the system's reason, and
// waits for the answer as a held copy does, letting the window handle its messages meanwhile.
// The folder counts once among the entries the walk came to, so that a folder given up shows
// under "Fail"; counted says whether it already does. True for ReTry; false for Cancel or a stop.
bool HoldFolder(const std::string& folder, int error, bool* counted) {
  const int n = WaitForFreeSlot();
  if (n < 1 || n > RunState.SlotCount) return false;
  if (!*counted) {
    ++RunState.WalkCount;
    *counted = true;
  }
  COPY_DATA& slot = Slot(n);
  Row& row = *slot.View;
  // The whole path, with a final '/': a row usually names a file, and this one must say which
  // folder it is.
  row.SetText(platform::JoinPath(folder, "") + " " + platform::ErrorText(error));
  if (!row.TextShown()) row.ShowText(true);
  if (row.BarShown()) row.ShowBar(false);
  slot.Held.store(true);
  row.ShowButtons(true);
  int32_t answer = 0;
  while ((answer = slot.Decision.load()) != 1 && answer != 2 && !Stopped()) {
    RunState.Pump->WaitForMessages(kSlotWaitMs);
  }
  slot.Decision.store(0);
  slot.Held.store(false);
  row.ShowButtons(false);
  row.ShowText(false);
  return answer == 1 && !Stopped();
}

// A source folder's listing, held open while its level is walked. A folder that is there and
// cannot be read, or whose listing breaks off, holds a row until it reads or the user gives it
// up; a folder gone since it was listed is passed by in silence, as its files would be.
class LevelListing {
 public:
  explicit LevelListing(const std::string& folder) : folder_(folder) {}

  // Opens the folder; false when there is nothing to walk.
  bool Open() {
    for (;;) {
      listing_.emplace(folder_);
      if (listing_->is_open()) {
        Read();
        return true;
      }
      if (platform::FolderGone(listing_->error())) return false;
      if (!HoldFolder(folder_, listing_->error(), &counted_)) return false;
    }
  }

  // The next entry; false at the end of the listing, or when it broke off and was given up.
  bool Next(platform::ListedEntry* entry) {
    for (;;) {
      const bool found = listing_->Next(entry);
      if (found || listing_->error() == 0) {
        Read();
        return found;
      }
      if (Stopped() || !RunState.WalkEnabled) return false;
      if (!HoldFolder(folder_, listing_->error(), &counted_)) return false;
    }
  }

 private:
  // The folder read after all: it is its entries now, not a failure.
  void Read() {
    if (!counted_) return;
    --RunState.WalkCount;
    counted_ = false;
  }

  const std::string& folder_;
  std::optional<platform::FolderListing> listing_;
  // The folder stands among the entries the walk came to, as one it cannot read.
  bool counted_ = false;
};

void WalkLevel(FolderGuard& guard, const std::string& source_mask, const std::string& dest_mask,
               const DestinationLevel* parent) {
  const std::string source_folder = platform::FolderPart(source_mask);
  const std::string dest_folder = platform::FolderPart(dest_mask);

  LevelListing listing(source_folder);
  if (!listing.Open()) return;
  platform::ListedEntry entry;
  LevelSource level_source(source_folder);
  DestinationLevel level_dest(dest_folder, parent);
  bool more = listing.Next(&entry);
  while (more) {
    if (entry.is_folder) {
      if (guard.MayEnter(entry.id)) {
        // Workers still copying keep what they were given; the level opens its folders again
        // if it has more files. Held for every level down a deep tree, they would add up to more
        // descriptors than a process may have.
        level_source.open.reset();
        level_dest.LetGo();
        guard.Enter(entry.id);
        WalkLevel(guard, platform::JoinPath(source_folder, entry.name) + "/*.*",
                  platform::JoinPath(dest_folder, entry.name) + "/*.*", &level_dest);
        guard.Leave();
      }
    } else {
      VisitFile(entry, level_source, level_dest);
    }
    more = !Stopped() && RunState.WalkEnabled && listing.Next(&entry);
  }
}

}  // namespace

void CopyFolder(const std::string& source_mask, const std::string& dest_mask) {
  FolderGuard guard(platform::FolderPart(source_mask), platform::FolderPart(dest_mask));
  ForgetDestinationDrives();
  WalkLevel(guard, source_mask, dest_mask, nullptr);
  SettleBatches();
}

int FindFreeSlot() {
  int found = 0;
  for (int i = 1; i <= RunState.SlotCount && found == 0 && !Stopped(); ++i) {
    const platform::ThreadHandle handle = RunState.ThreadHandles[i - 1];
    uint32_t code = 0;
    if (platform::GetThreadExitCode(handle, &code)) {
      if (code != platform::kStillActive) found = i;
    } else if (handle == nullptr) {
      found = i;
    }
    RunState.Pump->ProcessMessages();
  }
  return found;
}
