#include "engine/copy_worker.h"

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "engine/destination.h"
#include "engine/name_batch.h"
#include "engine/run_state.h"
#include "platform/copy_file.h"
#include "platform/error_text.h"
#include "platform/path_parts.h"

namespace {

// A stop makes the copy fail with ECANCELED; the worker tries again this many times in its life
// before it gives the file up.
constexpr int kAbortRepeats = 3;

// How long a sleeping wait lasts at most before it looks again, when nothing woke it.
constexpr uint32_t kWorkerEndWaitMs = 100;

// Null: the platform's copy.
std::atomic<CopyFunction> copy_function{nullptr};

bool IsUsableSlot(int n) { return n >= 1 && n <= RunState.SlotCount; }

// Marks the slot's worker as gone however the worker leaves.
class AliveMark {
 public:
  explicit AliveMark(int n) : n_(n) {}
  ~AliveMark() {
    if (n_ >= 1 && n_ <= kSlotTotal) Slot(n_).WorkerAlive.store(false);
  }

 private:
  int n_;
};

int32_t WaitForAnswer(COPY_DATA& slot) {
  for (;;) {
    const int32_t answer = slot.Decision.load();
    if (answer == 1 || answer == 2) return answer;
    slot.Decision.wait(answer);
  }
}

// Lets go of the slot's open folders however the worker leaves, so that a finished run keeps
// no descriptor on either drive.
class FolderRelease {
 public:
  explicit FolderRelease(int n) : n_(n) {}
  ~FolderRelease() {
    if (n_ >= 1 && n_ <= kSlotTotal) {
      Slot(n_).SourceFolder.reset();
      Slot(n_).DestFolder.reset();
      Slot(n_).Staging.reset();
      Slot(n_).Options.staging_folder = -1;
    }
  }

 private:
  int n_;
};

// Takes the slot's file back out of the run's copied figures unless its copy completed: a
// file that did not arrive is not reported as copied.
class CopiedTally {
 public:
  explicit CopiedTally(int n) : n_(n) {}
  ~CopiedTally() {
    if (n_ < 1 || n_ > kSlotTotal) return;
    COPY_DATA& slot = Slot(n_);
    if (!slot.Counted) return;
    slot.Counted = false;
    if (completed_) return;
    RunState.CopyCount.fetch_sub(1, std::memory_order_relaxed);
    RunState.CopyBytes.fetch_sub(static_cast<uint64_t>(slot.Size), std::memory_order_relaxed);
  }
  void Completed() { completed_ = true; }

 private:
  int n_;
  bool completed_ = false;
};

int CopyOnce(COPY_DATA& slot, int* n) {
  slot.Reported = 0;
  platform::CopyOptions options = slot.Options;
  std::unique_ptr<platform::WrittenCopy> written;
  if (slot.Batch != nullptr) {
    // The batch's flush makes the data durable instead: nothing is written through.
    options.write_through = false;
    options.hold_name = &written;
  }
  int code;
  if (const CopyFunction replaced = copy_function.load()) {
    code = replaced(slot.Source, slot.Dest, &CopyProgress, n, &RunState.CancelFlag, options);
  } else {
    if (slot.SourceFolder && slot.DestFolder) {
      code = platform::CopyFileBetween(slot.SourceFolder->fd(), platform::NamePart(slot.Source),
                                       slot.DestFolder->fd(), platform::NamePart(slot.Dest),
                                       &CopyProgress, n, &RunState.CancelFlag, options);
    } else {
      code = platform::CopyFileWithProgress(slot.Source, slot.Dest, &CopyProgress, n,
                                            &RunState.CancelFlag, options);
    }
  }
  // An attempt that failed copied nothing: its bytes leave the running total again, and a
  // ReTry counts them afresh.
  if (code != 0) {
    RunState.ProgressBytes.fetch_sub(static_cast<uint64_t>(slot.Reported),
                                     std::memory_order_relaxed);
    slot.Reported = 0;
  }
  if (code == 0 && written) {
    slot.Batch->Add({std::move(written), slot.Source, slot.Dest, slot.Size, slot.Options,
                     slot.DestFolder, slot.Staging});
  }
  return code;
}

// Whether a copy that failed with code was ended by the run's own stop. A file system may answer
// ECANCELED for reasons of its own (a share's cancelled request); that is a failure like any other
// and holds the row.
bool StoppedByTheRun(int code) { return code == ECANCELED && RunState.CancelFlag.load() != 0; }

// One copy of the slot's file, repeated while a stop aborts it and repeats are left. A file the
// walk refused to copy fails with the walk's reason.
int CopyWithRepeats(COPY_DATA& slot, int* n, int* aborts) {
  if (slot.EarlierFailure != 0) return std::exchange(slot.EarlierFailure, 0);
  if (slot.Refused != 0) return slot.Refused;
  for (;;) {
    const int code = CopyOnce(slot, n);
    if (!StoppedByTheRun(code) || *aborts >= kAbortRepeats) return code;
    ++*aborts;
  }
}

}  // namespace

uint32_t CopyThread(int n) {
  AliveMark alive(n);
  FolderRelease release(n);
  CopiedTally tally(n);
  try {
    int aborts = 0;
    for (;;) {
      if (!IsUsableSlot(n)) return 0;
      COPY_DATA& slot = Slot(n);
      if (slot.Source.empty() || slot.Dest.empty()) return 0;

      const int code = CopyWithRepeats(slot, &n, &aborts);
      if (code == 0) tally.Completed();
      if (code == 0 || StoppedByTheRun(code)) return 0;

      // A ReTry looks the paths up afresh: the user may have put back a drive or a folder,
      // and the held ones would still be the old ones.
      slot.SourceFolder.reset();
      slot.DestFolder.reset();
      slot.Staging.reset();
      slot.Options.staging_folder = -1;

      slot.Held.store(true);
      slot.View->SetText(platform::NamePart(slot.Source) + " " + platform::ErrorText(code));
      slot.View->ShowButtons(true);
      const int32_t answer = WaitForAnswer(slot);
      slot.Decision.store(0);
      slot.Held.store(false);
      slot.View->ShowButtons(false);
      if (answer == 2) return 0;
      // The answer the user waits for is this copy's own, flushed on its own.
      slot.Batch = nullptr;
      // The user may have renamed the folder of another spelling meanwhile.
      if (slot.Refused == EEXIST && !InFolderOfAnotherSpelling(slot.Dest)) slot.Refused = 0;
    }
  } catch (...) {
    // A worker reports through its row or not at all; nothing may leave the thread.
  }
  return 0;
}

uint32_t CopyProgress(int64_t TotalFileSize, int64_t TotalBytesTransferred, int64_t StreamSize,
                      int64_t /*StreamBytesTransferred*/, uint32_t /*dwStreamNumber*/,
                      uint32_t dwCallbackReason, int /*hSourceFile*/, int /*hDestinationFile*/,
                      void* lpData) {
  COPY_DATA& slot = Slot(*static_cast<int*>(lpData));
  Row& row = *slot.View;
  // A copy that waits for its batch's flush has its bytes counted by the batch, once the drive
  // has taken them.
  if (TotalBytesTransferred > slot.Reported && slot.Batch == nullptr) {
    RunState.ProgressBytes.fetch_add(static_cast<uint64_t>(TotalBytesTransferred - slot.Reported),
                                     std::memory_order_relaxed);
    slot.Reported = TotalBytesTransferred;
  }
  if (dwCallbackReason == platform::kCallbackChunkFinished) {
    if (!row.TextShown()) row.ShowText(true);
    if (StreamSize > kBarThreshold) {
      if (!row.BarShown()) row.ShowBar(true);
      // The chunk that completes the stream sets 0: the bar empties as the row is about to go.
      slot.Percent = (TotalBytesTransferred != 0 && TotalBytesTransferred < StreamSize)
                         ? static_cast<int32_t>(TotalBytesTransferred * 100 / TotalFileSize)
                         : 0;
    } else if (row.BarShown()) {
      row.ShowBar(false);
    }
  } else if (TotalBytesTransferred == StreamSize) {
    row.SetBarPosition(100);
    slot.Percent = 100;
  } else {
    slot.Percent = static_cast<int32_t>(TotalBytesTransferred * 100 / TotalFileSize);
  }
  if (row.BarPosition() != slot.Percent) row.SetBarPosition(slot.Percent);
  return platform::kProgressContinue;
}

void AnswerSlot(int n, int32_t decision) {
  COPY_DATA& slot = Slot(n);
  slot.Decision.store(decision);
  slot.Decision.notify_all();
}

void CancelHeldWorkers() {
  for (int n = 1; n <= kSlotTotal; ++n) {
    if (Slot(n).Held.load()) AnswerSlot(n, 2);
  }
}

bool AnyWorkerAlive() {
  for (const COPY_DATA& slot : RunState.Slots) {
    if (slot.WorkerAlive.load()) return true;
  }
  return false;
}

void EndAllWorkers() {
  for (;;) {
    // A worker can fail into a hold after a first look, so every round answers again.
    CancelHeldWorkers();
    if (!AnyWorkerAlive()) return;
    RunState.Pump->WaitForMessages(kWorkerEndWaitMs);
  }
}

void SetCopyFunction(CopyFunction copy) { copy_function = copy; }
