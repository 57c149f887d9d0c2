// The run state every part of a run shares: the stop request, the twelve copy slots with their
// worker handles, the run's counters and times, and the file the walk examined last.
//
// Threads, field by field:
// - CancelFlag: written on the user-interface thread, read everywhere (it is the copy's cancel
//   word); atomic.
// - TotalCount, TotalBytes: written by the pre-scan thread, read on the user-interface thread;
//   atomic.
// - CopyCount, CopyBytes: added to by the walk at each dispatch and taken back by a worker whose
//   copy does not complete, read on the user-interface thread; atomic.
// - ProgressBytes: added to by the workers' progress routines (not for a copy that will wait in
//   a batch) and taken back by a worker whose attempt fails, added to by a batch as it names a
//   copy, read on the user-interface thread; atomic. WaitingCount: added to by a worker that hands a
//   copy to a batch, taken back by the batch; atomic. ExternalDestination: set by Start before
//   any worker of the run exists, then only read.
// - Slots[n].Decision: written 1 or 2 by the ReTry and Cancel buttons, read and set back to 0 by
//   the slot's worker; atomic, and the buttons notify it.
// - Slots[n].WorkerAlive, Held: written by the walk and the slot's worker; atomic. A slot
//   that holds with no worker is the walk's, showing a source folder it cannot read.
// - Slots[n].Source, Dest, Size, Options, Refused, EarlierFailure, Batch, Counted, SourceFolder,
//   DestFolder, Staging: written by the walk before the slot's worker starts, not again while it
//   lives; the worker lets go of the three folders (and of the staging folder in Options) before
//   a ReTry and as it ends, clears Refused when a ReTry finds its reason gone, clears
//   EarlierFailure once shown and Batch at a ReTry, and clears Counted as it ends.
//   Percent: the slot's worker alone. View and SlotCount: set before any worker exists.
// - Everything else: the user-interface thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/message_pump.h"
#include "engine/row.h"
#include "platform/copy_file.h"
#include "platform/open_folder.h"
#include "platform/threads.h"

class NameBatch;

constexpr int kSlotTotal = 12;
constexpr int64_t kBarThreshold = 10'240'000;  // a bar is shown only for sizes above this

// One copy slot, numbered from 1.
struct COPY_DATA {
  Row* View = nullptr;  // the slot's row; not owned
  std::string Source;   // full source path
  std::string Dest;     // full destination path
  int64_t Size = 0;     // bytes, as listed
  // How the copy goes, as the destination's drive and folder decide: whether it replaces a file
  // found under exactly Dest's name (otherwise it never replaces anything, so that on a drive
  // that ignores case it cannot take the place of a file of another name), whether it is
  // written through or flushed before it takes its name, where its temporary is made, and what
  // the drive has refused so far.
  platform::CopyOptions Options;
  // The walk's own reason not to copy, an errno value shown in the row as a failed copy's is;
  // 0 for none. EEXIST: Dest's folder is listed under another spelling only.
  int Refused = 0;
  // A failure the copy met before this worker: the flush or the naming of the batch it waited
  // in. Shown first, as the copy's own would be; a ReTry copies afresh.
  int EarlierFailure = 0;
  // The batch the copy is handed to once written, to take its name after one flush with others
  // (a small file onto a drive that may be pulled out); null: the copy takes its name itself.
  NameBatch* Batch = nullptr;
  bool Counted = false;  // the walk counted the file in CopyCount and CopyBytes
  // The folders of Source and Dest held open by the walk, when it has them, so that the copy
  // finds the file by its name alone.
  std::shared_ptr<const platform::OpenFolder> SourceFolder;
  std::shared_ptr<const platform::OpenFolder> DestFolder;
  // The staging folder in Options, held open for the copy; null for none.
  std::shared_ptr<const platform::OpenFolder> Staging;
  int32_t Percent = 0;  // last percent worked out for the bar
  int64_t Reported = 0;  // bytes of the current attempt added to ProgressBytes; the worker's own
  std::atomic<int32_t> Decision{0};  // 0 none, 1 ReTry, 2 Cancel
  // Set by the walk when it starts the slot's worker and cleared by the worker as it returns, so
  // a worker whose handle was let go (Stop) can still be found and waited for.
  std::atomic<bool> WorkerAlive{false};
  std::atomic<bool> Held{false};  // the worker waits for a ReTry or Cancel answer
};

struct RUN_STATE {
  std::atomic<int32_t> CancelFlag{0};  // nonzero: stop
  bool WalkEnabled = false;            // the main window is open
  int32_t SlotCount = 0;               // slots in use, 1 to SlotCount
  std::array<COPY_DATA, kSlotTotal> Slots;
  std::array<platform::ThreadHandle, kSlotTotal> ThreadHandles{};
  platform::ThreadHandle PreScanHandle = nullptr;
  std::string CurrentFile;  // the file the walk examined last
  bool Settling = false;    // the walk is through and waits for the copies in batches

  std::atomic<uint64_t> TotalCount{0};  // files the pre-scan found
  std::atomic<uint64_t> TotalBytes{0};  // their bytes
  // Files handed to a worker and not given up: a copy that fails and is cancelled, or is
  // stopped, is taken back out again, so that at the end of a run they count the files copied.
  std::atomic<uint64_t> CopyCount{0};
  std::atomic<uint64_t> CopyBytes{0};
  // Bytes the copies have reported as copied so far, chunk by chunk: what the live rate and the
  // amount left follow, so that they show the copy as it goes rather than whole files ahead.
  std::atomic<uint64_t> ProgressBytes{0};
  // Copies written and waiting in a batch for the flush before they take their names: counted in
  // CopyCount, not yet done.
  std::atomic<uint64_t> WaitingCount{0};
  // The destination is a drive that may be pulled out: copies are written through to it, and
  // its file system is flushed before the run's end time is taken.
  bool ExternalDestination = false;
  uint64_t PassCount = 0;               // files passed over as up to date
  uint64_t PassBytes = 0;
  // Entries the walk came to and dealt with: files passed over or handed to a worker, and
  // source folders it could not read and that were given up. At the end of a run no fewer files
  // were found than this, whatever the pre-scan had counted when it stopped.
  uint64_t WalkCount = 0;
  int32_t OverallPercent = 0;

  uint32_t FirstCopyTime = 0;  // tick of the run's first dispatch; 0 none yet
  uint32_t RunBeginTime = 0;
  uint32_t RunEndTime = 0;
  double TransferRate = 0;  // display megabytes per second

  // Taken by Start for the pre-scan, so that it never reads a widget: the source folder it counts
  // and the destination folder it must not enter.
  std::string ScanSource;
  std::string ScanDestination;

  MessagePump* Pump = nullptr;  // the window's message pump; set before the first run
};

extern RUN_STATE RunState;

// Clears the stop request, the counters, the byte totals, the overall percent, the first copy
// time, the rate and the list of copies their batch failed; leaves slots, handles and the
// current file as they are.
void ResetRun();

// The slot numbered n (1 to kSlotTotal).
inline COPY_DATA& Slot(int n) { return RunState.Slots[n - 1]; }
