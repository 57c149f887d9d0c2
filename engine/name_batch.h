// Copies onto a drive that may be pulled out, written and waiting to take their names after one
// flush for many of them. A drive (DestinationDrive) has one batch while the run has small files
// for it; a copy that would show no bar is written without waiting for the drive, handed to the
// batch by its worker, which is then free for the next file, and named by the batch's own thread
// once a flush that covers its data has completed (platform::FlushWrittenCopies says what that
// flush is on each kind of drive). Until then nothing stands under its name, and it is not
// counted as copied: RunState.WaitingCount tells how many wait, and its bytes join
// ProgressBytes only when the flush has taken them, so the rate is the drive's.
//
// A batch is flushed once it holds kBatchFiles copies or kBatchBytes bytes, once its first copy
// has waited kBatchAgeMs, or when the walk asks for what waits (Finish). While one batch is being
// flushed the next fills; a worker whose copy would overfill it waits, so no more than two
// batches' worth of data is ever ahead of the drive.
//
// A copy the flush or the naming failed is not named, not counted, and goes to the run's list of
// failed copies with the system's error, for the walk to hold in a row as any failed copy is.
//
// Threads: Add on workers; Finish, Idle and the failed copies on the user-interface thread; the
// flushes and names on the batch's own thread, which lives from the first Add to the batch's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/copy_file.h"
#include "platform/open_folder.h"

// A copy written and waiting for its batch's flush, with what it needs until it is named.
struct WaitingCopy {
  std::unique_ptr<platform::WrittenCopy> written;
  std::string source;
  std::string dest;
  int64_t size = 0;
  platform::CopyOptions options;  // as it was copied
  // The folders the written copy names itself in, held open until it has.
  std::shared_ptr<const platform::OpenFolder> dest_folder;
  std::shared_ptr<const platform::OpenFolder> staging;
};

// A copy whose flush or naming failed: the slot's file for the walk to hold in a row.
struct FailedCopy {
  std::string source;
  std::string dest;
  int64_t size = 0;
  platform::CopyOptions options;
  int error = 0;
};

class NameBatch {
 public:
  static constexpr size_t kBatchFiles = 256;
  static constexpr int64_t kBatchBytes = 16 * 1024 * 1024;
  static constexpr int kBatchAgeMs = 500;

  NameBatch() = default;
  // Flushes and names whatever still waits, then ends the batch's thread.
  ~NameBatch();
  NameBatch(const NameBatch&) = delete;
  NameBatch& operator=(const NameBatch&) = delete;

  // Takes a written copy. Counts it in RunState.WaitingCount; waits while the batch that fills is
  // full and the one before it is still being flushed.
  void Add(WaitingCopy copy);

  // Has what waits now flushed without waiting for more.
  void Finish();

  // Whether no copy waits or is being flushed.
  bool Idle();

 private:
  bool Full() const;
  void Run();
  void FlushAndName(std::vector<WaitingCopy>& batch);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WaitingCopy> filling_;
  int64_t filling_bytes_ = 0;
  std::chrono::steady_clock::time_point first_added_;
  bool flushing_ = false;
  bool finish_ = false;
  bool ending_ = false;
  std::thread thread_;
};

// The copies whose batch failed them, oldest first, taken off the run's list. The list is the
// run's: ResetFailedCopies clears it as a run begins.
bool AnyFailedCopy();
std::vector<FailedCopy> TakeFailedCopies();
void ResetFailedCopies();
