// Copying one file with a progress routine and a cancel word.
// Called on a worker thread; the progress routine runs on that same thread, inside the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t kCallbackChunkFinished = 0;
constexpr uint32_t kCallbackStreamSwitch = 1;
constexpr uint32_t kProgressContinue = 0;

// The progress routine: sizes in bytes; the two descriptor parameters are the open source and
// temporary destination; data is handed through unchanged.
using ProgressRoutine = uint32_t (*)(int64_t TotalFileSize, int64_t TotalBytesTransferred,
                                     int64_t StreamSize, int64_t StreamBytesTransferred,
                                     uint32_t dwStreamNumber, uint32_t dwCallbackReason,
                                     int hSourceFile, int hDestinationFile, void* lpData);

// What a destination drive has refused in this run, shared by every copy onto it, so that no
// copy pays for asking again. Each answer is only ever set, by the copy that met the refusal.
struct DriveRefusals {
  // renameat2(RENAME_NOREPLACE): sshfs and the kernel's NFS client answer EINVAL, FUSE drivers
  // of the older protocol ENOSYS.
  std::atomic<bool> no_replace{false};
  // linkat: exFAT and FAT make no hard links.
  std::atomic<bool> links{false};
  // A rename out of the staging folder (EXDEV: a union file system whose folders lie on
  // different drives). The copy is then made again beside the file, and the caller should give
  // no more staging folders for that drive.
  std::atomic<bool> staging{false};
};

class WrittenCopy;

// What a copy is told beyond its two ends.
struct CopyOptions {
  // The caller found a file under exactly dest's name, which the copy then replaces. Otherwise
  // the copy takes the name without replacing anything, unless the entry that turns out to hold
  // it is listed under exactly that name (a dangling link, or a file made since): on a drive that
  // ignores case the name can be held by a file of another name, and the copy then fails with
  // EEXIST rather than take its place.
  bool dest_present = false;
  // The destination is a drive that may be pulled out (a USB stick, an SD card): the data is
  // written out as it is copied, so that progress follows the drive, and is on the drive before
  // the file takes its name. A write-back error fails the copy like any other.
  bool write_through = false;
  // The destination is a share (NFS, SMB, sshfs), which reports a write it could not make
  // (ENOSPC, EDQUOT, EIO) only when the file is flushed at its close: the copy is flushed, one
  // round trip, and its answer heard before the file takes its name.
  bool flush_before_name = false;
  // A folder on the same mount as dest's, private to this copy, in which the temporary is made
  // where dest's folder cannot hold an unnamed one; -1 for none. On a share, where the kernel
  // holds a folder's lock across the round trips of a create and of a rename, a temporary made
  // elsewhere takes one of the two out of the folder that six copies at once are writing into.
  int staging_folder = -1;
  // What the drive refused so far, kept for the run; null: each copy finds out for itself.
  DriveRefusals* refusals = nullptr;
  // Tests: the hidden named temporary, the path taken on file systems that refuse unnamed files,
  // even where an unnamed one could be had.
  bool named_temporary = false;
  // Where given, the copy stops short of its name: its data is written and handed on towards
  // the drive (write-back started, a FUSE driver's flush heard), its attributes and times are
  // set, and *hold_name receives it. It takes its name only after a flush that covers it
  // (FlushWrittenCopies, then WrittenCopy::TakeName), so that many copies onto a drive that may
  // be pulled out share one flush instead of paying one each.
  std::unique_ptr<WrittenCopy>* hold_name = nullptr;
};

// A copy whose data is written to its temporary and which waits to take its real name. Until
// then nothing stands under that name; dropped unnamed, the temporary goes with it. The folders
// the copy was given (dest's, the staging folder) must stay open until it is named or dropped.
// One thread at a time.
class WrittenCopy {
 public:
  struct State;
  explicit WrittenCopy(std::unique_ptr<State> state);
  ~WrittenCopy();
  WrittenCopy(const WrittenCopy&) = delete;
  WrittenCopy& operator=(const WrittenCopy&) = delete;

  // The temporary, open for writing.
  int fd() const;

  // Gives the copy its real name, by the rules a copy that is not held follows, and its times
  // again where the drive lost them in the rename. Only after a flush that covers its data.
  // Returns 0 or an errno value; a temporary that took no name goes when the copy is dropped.
  int TakeName();

 private:
  std::unique_ptr<State> state_;
};

// Makes the data of written copies, all on one drive, durable on the drive: when
// (*errors)[i] is 0, copies[i]'s data and what the drive needs to find it (its size, its
// blocks) were on the device, or covered by a flush of its cache that has completed. A copy's
// own write-back error fails it alone; a failed flush fails them all. As few flushes are asked
// as the drive allows: one for the whole batch on the kernel's own file systems and on FUSE
// drivers that own a block device, one per copy elsewhere.
void FlushWrittenCopies(const std::vector<WrittenCopy*>& copies, std::vector<int>* errors);

// Copies source to dest. The data goes to a new temporary file in dest's folder (unnamed where
// the file system allows, else hidden, or hidden in the staging folder when one is given), holes
// of a sparse source staying holes; it gets the source's permission bits, user.* extended
// attributes and access and modification times before it takes dest's name, so dest is either
// the old file or the whole new one. The source's times are taken from the opened file before
// its first byte is read, and checked again once the copy has its name, for drives that reset
// them then. progress is called once with kCallbackStreamSwitch before the first byte and with
// kCallbackChunkFinished after every chunk (a hole counts as copied); cancel is read before each
// chunk and a nonzero value ends the copy with ECANCELED. A source that is not a regular file
// fails without blocking.
// A named temporary takes a free name by a rename that never replaces; where the drive refuses
// such renames, by a hard link, which never replaces either, after which the temporary's own
// name goes; where it makes no links either (exFAT, FAT), by a look and a plain rename, while no
// other copy of this process takes a name of the same letters in any case. Returns 0 on
// success, else an errno value.
int CopyFileWithProgress(const std::string& source, const std::string& dest,
                         ProgressRoutine progress, void* data,
                         const std::atomic<int32_t>* cancel, CopyOptions options = {});

// The same copy with each end given as a folder held open (an OpenFolder's descriptor) and a
// name in it, so that no folder's whole path is walked again for the file.
int CopyFileBetween(int source_folder, const std::string& source_name, int dest_folder,
                    const std::string& dest_name, ProgressRoutine progress, void* data,
                    const std::atomic<int32_t>* cancel, CopyOptions options = {});

// Bytes asked of the kernel per chunk.
constexpr int64_t kCopyChunkBytes = 4 * 1024 * 1024;
// The same onto a drive that may be pulled out, where each chunk is written through: smaller,
// so that the progress of six copies at once follows a slow drive closely.
constexpr int64_t kWriteThroughChunkBytes = 1024 * 1024;

}  // namespace platform
