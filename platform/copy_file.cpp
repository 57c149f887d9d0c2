#include "platform/copy_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/listing.h"
#include "platform/name_folds.h"
#include "platform/path_parts.h"

namespace platform {
namespace {

// Closes a descriptor when the copy leaves by any path.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Removes a named temporary unless the copy got as far as giving it the real name.
class TemporaryName {
 public:
  ~TemporaryName() {
    if (!path_.empty()) unlinkat(at_, path_.c_str(), 0);
  }
  void set(int at, std::string path) {
    at_ = at;
    path_ = std::move(path);
  }
  int at() const { return at_; }
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }
  // Takes over other's temporary, which other then no longer removes.
  void take(TemporaryName& other) {
    set(other.at_, std::move(other.path_));
    other.path_.clear();
  }

 private:
  int at_ = AT_FDCWD;
  std::string path_;
};

// Where a copy goes: a folder, reached from a descriptor (or the working folder) by a path, and
// the file's name in it.
struct Target {
  int at = AT_FDCWD;
  std::string folder;  // relative to at; "." when at is the folder itself
  std::string name;
  std::string path;  // the file itself, relative to at

  // A name in the folder, as the *at calls want it.
  std::string Inside(const std::string& leaf) const {
    return at != AT_FDCWD ? leaf : JoinPath(folder, leaf);
  }
};

// Where the kernel will not link a descriptor itself, the unnamed file is named through /proc;
// without /proc mounted it could never get a name, so it is not made at all.
bool ProcFdAvailable() {
  static const bool available = access("/proc/self/fd", X_OK) == 0;
  return available;
}

// The hidden temporary's name without its six-character suffix. The file's own name is cut so
// that the whole stays within NAME_MAX; the name only has to be recognisable, not complete.
std::string HiddenName(const std::string& name) {
  static constexpr char kTail[] = ".vireon-";
  constexpr size_t kExtra = 1 + (sizeof kTail - 1) + 6;
  std::string hidden = ".";
  hidden.append(name, 0, NAME_MAX - kExtra);
  hidden.append(kTail);
  return hidden;
}

// The same, in the target's folder.
std::string HiddenPrefix(const Target& target) { return target.Inside(HiddenName(target.name)); }

// Writes all of buffer at offset; EINTR and short writes are retried.
int WriteAllAt(int fd, const char* buffer, size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, buffer, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    buffer += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

bool IsCopyRangeRefusal(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

// Moves bytes from src to dst at the same offset, preferring copy_file_range so the kernel (or
// the file system, with reflinks or server-side copy) does the work.
class ByteMover {
 public:
  ByteMover(int src, int dst) : src_(src), dst_(dst) {}

  // Copies up to want bytes from offset on; *moved gets the number copied, which is less only at
  // end of file.
  int Move(int64_t offset, int64_t want, int64_t* moved) {
    *moved = 0;
    while (*moved < want) {
      const auto left = static_cast<size_t>(want - *moved);
      off_t in = offset + *moved;
      off_t out = in;
      ssize_t n;
      if (use_copy_range_) {
        n = copy_file_range(src_, &in, dst_, &out, left, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          // Some file systems refuse the call outright, and some pseudo files report a size but
          // yield nothing to it; both are only known once tried, so the first call decides.
          if (!copy_range_worked_ && IsCopyRangeRefusal(errno)) {
            use_copy_range_ = false;
            continue;
          }
          return errno;
        }
        if (n == 0 && !copy_range_worked_) {
          use_copy_range_ = false;
          continue;
        }
        copy_range_worked_ = true;
      } else {
        if (!buffer_) {
          buffer_size_ = std::min<size_t>(left, kBufferBytes);
          buffer_ = std::make_unique<char[]>(buffer_size_);
        }
        n = pread(src_, buffer_.get(), std::min(left, buffer_size_), in);
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        if (n > 0) {
          if (int error = WriteAllAt(dst_, buffer_.get(), static_cast<size_t>(n), out))
            return error;
        }
      }
      if (n == 0) break;  // the source is shorter than it was when opened
      *moved += n;
    }
    return 0;
  }

 private:
  static constexpr size_t kBufferBytes = 1024 * 1024;
  int src_;
  int dst_;
  bool use_copy_range_ = true;
  bool copy_range_worked_ = false;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_ = 0;
};

// Where a source's data lies. A file that takes fewer blocks than its size says (a sparse one)
// is read extent by extent, so that its holes are skipped and stay holes in the copy, as cp
// keeps them; any other file is one extent from start to end, at no cost.
class DataExtents {
 public:
  DataExtents(int fd, const struct stat& st)
      : fd_(fd), sparse_(static_cast<int64_t>(st.st_blocks) * 512 < st.st_size) {}

  bool sparse() const { return sparse_; }

  // The extent of data that holds offset at or after it, before size: [*begin, *end). False
  // when only a hole follows.
  bool Next(int64_t offset, int64_t size, int64_t* begin, int64_t* end) {
    if (!sparse_ || offset < end_) {
      *begin = offset;
      *end = sparse_ ? std::min(end_, size) : size;
      return offset < size;
    }
    const off_t data = lseek(fd_, offset, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return false;
      // The file system cannot tell; then all of it is data.
      sparse_ = false;
      return Next(offset, size, begin, end);
    }
    const off_t hole = lseek(fd_, data, SEEK_HOLE);
    end_ = hole < 0 ? size : hole;
    if (data >= size) return false;
    *begin = data;
    *end = std::min(end_, size);
    return true;
  }

 private:
  int fd_;
  bool sparse_;
  int64_t end_ = 0;  // end of the extent last found
};

bool Cancelled(const std::atomic<int32_t>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0;
}

// Whether the folder held open as at has been removed since. It then refuses an unnamed file
// with EPERM, which would tell the user the wrong story.
bool FolderRemoved(int at) {
  struct stat st;
  return at != AT_FDCWD && fstat(at, &st) == 0 && st.st_nlink == 0;
}

// Whether linkat may name a descriptor itself (Linux 6.10 on, for a file the caller opened);
// cleared at the first refusal.
std::atomic<bool> g_link_descriptor{true};

// Gives the unnamed file behind fd the name, relative to at. Returns 0 or an errno value,
// EEXIST when the name is taken.
int LinkUnnamed(int fd, int at, const char* name) {
  if (g_link_descriptor.load(std::memory_order_relaxed)) {
    // Naming the descriptor spares the lookup of its /proc path, a third of the call's cost.
    if (linkat(fd, "", at, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    // Older kernels refuse unprivileged callers with ENOENT, as a sandbox may with another
    // error; the /proc path below tells that from a failure of the folder, which it repeats.
  }
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, proc_path.c_str(), at, name, AT_SYMLINK_FOLLOW) != 0) return errno;
  g_link_descriptor.store(false, std::memory_order_relaxed);
  return 0;
}

// Gives the finished unnamed temporary a hidden name under which it can be renamed over the old
// file.
int NameHidden(int fd, const Target& target, TemporaryName* temporary) {
  const std::string prefix = HiddenPrefix(target);
  for (int attempt = 0;; ++attempt) {
    std::string candidate = prefix + RandomNameSuffix();
    const int error = LinkUnnamed(fd, target.at, candidate.c_str());
    if (error == 0) {
      temporary->set(target.at, std::move(candidate));
      return 0;
    }
    if (error != EEXIST || attempt >= 100) return error;
  }
}

// Creates a hidden named temporary, prefix and a random suffix relative to at.
int CreateHidden(int at, const std::string& prefix, mode_t mode, Descriptor* dst,
                 TemporaryName* temporary) {
  for (int attempt = 0;; ++attempt) {
    std::string candidate = prefix + RandomNameSuffix();
    dst->reset(openat(at, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (dst->get() >= 0) {
      temporary->set(at, std::move(candidate));
      return 0;
    }
    if (errno != EEXIST || attempt >= 100) return errno;
  }
}

// Whether the entry that holds the target's name is listed under exactly that name, and so may
// be replaced: on a file system that ignores case it can be a file of another name.
bool TakenUnderItsOwnName(const Target& target) {
  return ListedNames(target.at, target.folder).count(target.name) != 0;
}

// Renames the named temporary over whatever holds the target's name.
int RenameOver(const Target& target, TemporaryName* temporary) {
  if (renameat(temporary->at(), temporary->path().c_str(), target.at, target.path.c_str()) != 0)
    return errno;
  temporary->release();
  return 0;
}

// Whether a drive's answer means it cannot do the call at all, rather than that it failed.
bool Unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Where the name turned out to be taken: the copy replaces what holds it only where that is
// listed under exactly the name, else fails with EEXIST.
int TakeTakenName(const Target& target, TemporaryName* temporary) {
  if (!TakenUnderItsOwnName(target)) return EEXIST;
  return RenameOver(target, temporary);
}

// Gives the named temporary the target's name only where nothing holds it, or where what holds
// it is listed under exactly that name. What the drive refuses is remembered in refusals.
int RenameWithoutReplacing(const Target& target, TemporaryName* temporary,
                           DriveRefusals& refusals) {
  if (!refusals.no_replace.load(std::memory_order_relaxed)) {
    if (renameat2(temporary->at(), temporary->path().c_str(), target.at, target.path.c_str(),
                  RENAME_NOREPLACE) == 0) {
      temporary->release();
      return 0;
    }
    const int error = errno;
    if (error == EEXIST) return TakeTakenName(target, temporary);
    if (!Unsupported(error)) return error;
    refusals.no_replace.store(true, std::memory_order_relaxed);
  }
  if (!refusals.links.load(std::memory_order_relaxed)) {
    // A link never replaces. The temporary keeps its own name until the copy leaves, which
    // then removes it: the file stays under the real one.
    if (linkat(temporary->at(), temporary->path().c_str(), target.at, target.path.c_str(), 0) ==
        0) {
      return 0;
    }
    const int error = errno;
    if (error == EEXIST) return TakeTakenName(target, temporary);
    if (!Unsupported(error) && error != EPERM && error != EMLINK) return error;
    refusals.links.store(true, std::memory_order_relaxed);
  }
  // Neither: ask first. What the question cannot see coming from another program, a file made
  // in the instant between, is what such a drive would lose with any program.
  const NameFoldHold hold(target.name);
  struct stat st;
  if (fstatat(target.at, target.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    return RenameOver(target, temporary);
  }
  return TakeTakenName(target, temporary);
}

// Gives the finished copy its real name. A file the caller found under exactly that name is
// replaced in one step; otherwise the name is taken without replacing anything.
int TakeRealName(int fd, bool unnamed, const Target& target, const CopyOptions& options,
                 TemporaryName* temporary) {
  const bool dest_present = options.dest_present;
  if (unnamed) {
    const int error = LinkUnnamed(fd, target.at, target.path.c_str());
    if (error != EEXIST) return error;
    if (!dest_present && !TakenUnderItsOwnName(target)) return EEXIST;
    // linkat never replaces, so the new file gets a hidden name first and is renamed over the
    // old one in a single step.
    if (int hidden_error = NameHidden(fd, target, temporary)) return hidden_error;
    return RenameOver(target, temporary);
  }
  if (dest_present) return RenameOver(target, temporary);
  DriveRefusals own;
  return RenameWithoutReplacing(target, temporary,
                                options.refusals != nullptr ? *options.refusals : own);
}

bool NoAttributesHere(int error) { return error == ENOTSUP || error == ENOSYS; }

// Whether the destination refused one attribute for its size or its kind (a value larger than
// its file system holds, a name it does not take) rather than the copy as a whole: the copy goes
// on without that attribute.
bool AttributeRefused(int error) {
  return error == E2BIG || error == ENOSPC || error == ERANGE || error == EPERM ||
         NoAttributesHere(error);
}

// Carries the source's user.* extended attributes over. Other name spaces stay behind:
// security.* could give the copy a capability, as set-user-ID would, and trusted.* and system.*
// (ACLs among them) belong to the source's own system. A drive that keeps no attributes takes
// the copy without them, and one that refuses a single attribute takes it without that one.
// Called while the copy is still writable by its owner: writing a user.* attribute needs that.
int CopyUserAttributes(int src, int dst) {
  // Most files have no attributes at all: the usual list fits on the stack, and nothing is
  // allocated for it.
  char listed[1024];
  std::vector<char> longer;
  char* names = listed;
  size_t capacity = sizeof listed;
  ssize_t length;
  while ((length = flistxattr(src, names, capacity)) < 0) {
    if (NoAttributesHere(errno)) return 0;
    if (errno != ERANGE) return errno;
    const ssize_t needed = flistxattr(src, nullptr, 0);
    if (needed < 0) return NoAttributesHere(errno) ? 0 : errno;
    longer.resize(static_cast<size_t>(needed) + 1);
    names = longer.data();
    capacity = longer.size();
  }
  std::vector<char> value;
  for (const char* name = names; name < names + length; name += std::strlen(name) + 1) {
    if (std::strncmp(name, "user.", 5) != 0) continue;
    if (value.empty()) value.resize(256);
    ssize_t size;
    while ((size = fgetxattr(src, name, value.data(), value.size())) < 0) {
      if (errno != ERANGE) break;
      const ssize_t needed = fgetxattr(src, name, nullptr, 0);
      if (needed < 0) break;
      value.resize(static_cast<size_t>(needed) + 1);
    }
    if (size < 0) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return errno;
    }
    if (fsetxattr(dst, name, value.data(), static_cast<size_t>(size), 0) != 0 &&
        !AttributeRefused(errno)) {
      return errno;
    }
  }
  return 0;
}

// Two seconds: the step of FAT, the coarsest of the drives people copy to.
constexpr int64_t kCoarsestTimeStepNs = 2'000'000'000;

// Some drives set a file's modification time anew when it is renamed (FUSE drivers of FAT,
// shares that flush late). The copy, under its real name now, is looked at through its still
// open descriptor and given its times again if its own is off by more than the drive's step.
// Drives that offer unnamed temporaries are the kernel's own local file systems, which keep a
// file's time through a link or a rename; there the look is spared.
int KeepTimes(int fd, const timespec times[2]) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  const int64_t kept = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  const int64_t wanted = int64_t{times[1].tv_sec} * 1'000'000'000 + times[1].tv_nsec;
  if (std::llabs(kept - wanted) < kCoarsestTimeStepNs) return 0;
  return futimens(fd, times) != 0 ? errno : 0;
}

}  // namespace

struct WrittenCopy::State {
  Descriptor dst;
  TemporaryName temporary;
  bool unnamed = false;
  Target target;
  CopyOptions options;
  timespec times[2] = {};
};

namespace {

// Writes a copy out to its drive as it goes, so that the chunks the progress routine reports are
// on the drive, or about to be, rather than minutes of them waiting in memory: each chunk's
// write-back starts as soon as it is written, and a chunk is waited for once a few newer ones
// follow it, so the drive always has work queued.
class WriteOut {
 public:
  explicit WriteOut(int fd) : fd_(fd) {}

  // The chunk [offset, offset + length) has been written. Returns 0 or the write-back's error.
  int Written(int64_t offset, int64_t length) {
    if (length <= 0) return 0;
    if (sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE) != 0) return errno;
    in_flight_.push_back({offset, length});
    while (in_flight_.size() > kChunksInFlight) {
      const auto [oldest, oldest_length] = in_flight_.front();
      in_flight_.pop_front();
      if (sync_file_range(fd_, oldest, oldest_length,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return errno;
    }
    return 0;
  }

 private:
  static constexpr size_t kChunksInFlight = 4;
  int fd_;
  std::deque<std::pair<int64_t, int64_t>> in_flight_;
};

// Where source and copy lie on one file system that can clone (btrfs, XFS), makes the copy share
// all of the source's blocks in one call, as cp does, instead of cloning it chunk by chunk.
// Tried only for files of more than one chunk, so that on a file system that cannot clone a small
// file costs no call more. The range ends at the size seen at the open: if the source has grown
// since, it is not block-aligned, the clone is refused and the chunks do the work.
bool CloneWhole(int src, int dst, int64_t size) {
  file_clone_range range{};
  range.src_fd = src;
  range.src_offset = 0;
  range.src_length = static_cast<uint64_t>(size);
  range.dest_offset = 0;
  return ioctl(dst, FICLONERANGE, &range) == 0;
}

// Copies the data, extent by extent for a sparse source, reporting each chunk. Returns 0 or an
// errno value.
int CopyData(int src, int dst, const struct stat& st, bool write_through,
             ProgressRoutine progress, void* data, const std::atomic<int32_t>* cancel) {
  // The copy stops at the size seen at the open even if the source grows meanwhile, so that its
  // content matches the times read then.
  const int64_t size = st.st_size;
  if (progress != nullptr)
    progress(size, 0, size, 0, 1, kCallbackStreamSwitch, src, dst, data);

  // The first test also covers an empty file, so a copy cancelled before it began never
  // produces the destination.
  if (Cancelled(cancel)) return ECANCELED;
  if (size > kCopyChunkBytes && CloneWhole(src, dst, size)) {
    if (progress != nullptr)
      progress(size, size, size, size, 1, kCallbackChunkFinished, src, dst, data);
    return 0;
  }

  ByteMover mover(src, dst);
  DataExtents extents(src, st);
  // Made only where it is used: the queue allocates, and most copies never write through.
  std::optional<WriteOut> write_out;
  if (write_through) write_out.emplace(dst);
  const int64_t chunk = write_through ? kWriteThroughChunkBytes : kCopyChunkBytes;
  int64_t copied = 0;
  while (copied < size) {
    if (copied > 0 && Cancelled(cancel)) return ECANCELED;
    int64_t begin = 0;
    int64_t end = 0;
    if (!extents.Next(copied, size, &begin, &end)) {
      // Only a hole is left: the copy gets its length below, without a block.
      copied = size;
      if (progress != nullptr)
        progress(size, copied, size, copied, 1, kCallbackChunkFinished, src, dst, data);
      break;
    }
    const int64_t want = std::min(chunk, end - begin);
    int64_t moved = 0;
    if (int error = mover.Move(begin, want, &moved)) return error;
    copied = begin + moved;
    if (write_out) {
      if (int error = write_out->Written(begin, moved)) return error;
    }
    if (moved > 0 && progress != nullptr)
      progress(size, copied, size, copied, 1, kCallbackChunkFinished, src, dst, data);
    // A short chunk means the source shrank after it was opened; what was read is the file.
    if (moved < want) break;
  }
  // A sparse file may end in a hole, which no write reached.
  if (extents.sparse() && ftruncate(dst, copied) != 0) return errno;
  return 0;
}

int CopyToTarget(int source_at, const char* source, const Target& target,
                 const CopyOptions& options, ProgressRoutine progress, void* data,
                 const std::atomic<int32_t>* cancel) {
  // O_NONBLOCK keeps the open of a FIFO (or a device) from waiting for a writer; only regular
  // files get past the check below, and for those the flag has no effect, so it stays.
  Descriptor src(openat(source_at, source, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (src.get() < 0) return errno;
  struct stat st;
  if (fstat(src.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;

  // Everything the new file inherits is read now, before the first byte: a later change to the
  // source must not give the copy times that do not match its content.
  // The copy belongs to whoever runs the program: carrying set-user-ID or set-group-ID over
  // would let a copy made by root run as root.
  const mode_t permissions = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // The temporary is made with the copy's own permission bits, so that where the umask (or the
  // folder's default ACL) leaves them whole no change of mode follows; its owner may always
  // write it. It grants nobody more than the finished copy will.
  const mode_t create_mode = permissions | S_IRUSR | S_IWUSR;

  Descriptor dst;
  TemporaryName temporary;
  bool unnamed = false;
  if (!options.named_temporary && ProcFdAvailable()) {
    dst.reset(openat(target.at, target.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                     create_mode));
    if (dst.get() >= 0) {
      unnamed = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
      // The folder itself is the trouble (missing, not a folder, no rights); a named file
      // would fail the same way.
      return FolderRemoved(target.at) ? ENOENT : errno;
    }
  }
  if (!unnamed) {
    const int error =
        options.staging_folder >= 0
            ? CreateHidden(options.staging_folder, HiddenName(target.name), create_mode, &dst,
                           &temporary)
            : CreateHidden(target.at, HiddenPrefix(target), create_mode, &dst, &temporary);
    if (error != 0) return error;
  }
  // Looked at before the first write, while a share's answer to the create still holds the
  // file's attributes and the look costs no round trip.
  struct stat created;
  const bool mode_given =
      fstat(dst.get(), &created) == 0 && (created.st_mode & 07777) == permissions;

  if (int error = CopyData(src.get(), dst.get(), st, options.write_through, progress, data, cancel))
    return error;

  // The attributes go before the mode: a copy of a read-only file could take none after it.
  if (int error = CopyUserAttributes(src.get(), dst.get())) return error;
  // File systems without permission bits refuse fchmod; the copy is still a good copy.
  if (!mode_given) (void)fchmod(dst.get(), permissions);
  if (futimens(dst.get(), times) != 0) return errno;
  // On a drive that may be pulled out, what takes the real name is on the drive already; a
  // write-back error found only now fails the copy.
  if (options.write_through && fdatasync(dst.get()) != 0) return errno;
  // A share tells of a write it could not make when the file is flushed, which every close of a
  // descriptor does, a duplicate's too. Heard now, it fails the copy before the file has a name.
  // A FUSE driver of a stick keeps what it knows of a file (its size, its clusters) in its own
  // memory until then; a copy that waits for its batch's flush hands it on to the drive now.
  const bool held = options.hold_name != nullptr;
  if (options.flush_before_name || held) {
    const int duplicate = fcntl(dst.get(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return errno;
    if (close(duplicate) != 0) return errno;
  }

  if (held) {
    auto state = std::make_unique<WrittenCopy::State>();
    state->dst.reset(dst.release());
    state->temporary.take(temporary);
    state->unnamed = unnamed;
    state->target = target;
    state->options = options;
    state->options.hold_name = nullptr;
    state->times[0] = times[0];
    state->times[1] = times[1];
    *options.hold_name = std::make_unique<WrittenCopy>(std::move(state));
    return 0;
  }

  if (int error = TakeRealName(dst.get(), unnamed, target, options, &temporary))
    return error;
  return unnamed ? 0 : KeepTimes(dst.get(), times);
}

// The copy, made again beside the file where the staging folder's temporary cannot be renamed
// into the destination's folder.
int CopyToTargetOrBeside(int source_at, const char* source, const Target& target,
                         CopyOptions options, ProgressRoutine progress, void* data,
                         const std::atomic<int32_t>* cancel) {
  const int error = CopyToTarget(source_at, source, target, options, progress, data, cancel);
  if (error != EXDEV || options.staging_folder < 0) return error;
  if (options.refusals != nullptr) options.refusals->staging.store(true);
  options.staging_folder = -1;
  return CopyToTarget(source_at, source, target, options, progress, data, cancel);
}

}  // namespace

int CopyFileWithProgress(const std::string& source, const std::string& dest,
                         ProgressRoutine progress, void* data,
                         const std::atomic<int32_t>* cancel, CopyOptions options) {
  std::string folder = FolderPart(dest);
  const Target target{AT_FDCWD, folder.empty() ? std::string(".") : std::move(folder),
                      NamePart(dest), dest};
  return CopyToTargetOrBeside(AT_FDCWD, source.c_str(), target, options, progress, data, cancel);
}

int CopyFileBetween(int source_folder, const std::string& source_name, int dest_folder,
                    const std::string& dest_name, ProgressRoutine progress, void* data,
                    const std::atomic<int32_t>* cancel, CopyOptions options) {
  const Target target{dest_folder, ".", dest_name, dest_name};
  return CopyToTargetOrBeside(source_folder, source_name.c_str(), target, options, progress,
                              data, cancel);
}

WrittenCopy::WrittenCopy(std::unique_ptr<State> state) : state_(std::move(state)) {}

WrittenCopy::~WrittenCopy() = default;

int WrittenCopy::fd() const { return state_->dst.get(); }

int WrittenCopy::TakeName() {
  State& s = *state_;
  if (int error = TakeRealName(s.dst.get(), s.unnamed, s.target, s.options, &s.temporary)) {
    // A staging folder whose temporaries cannot be renamed out of it: no later copy gets one.
    if (error == EXDEV && s.options.staging_folder >= 0 && s.options.refusals != nullptr)
      s.options.refusals->staging.store(true);
    return error;
  }
  return s.unnamed ? 0 : KeepTimes(s.dst.get(), s.times);
}

namespace {

// How a batch of copies on the drive that fd lies on is made durable. syncfs never asks a
// device for a cache flush by itself (sync_filesystem writes back and waits, nothing more); only
// a file system's own sync_fs can add one.
enum class BatchFlush {
  // syncfs alone: the file system writes every file's data and its own records and, as its last
  // step, flushes the device's cache: ext4 commits its journal with a flush (an fsync after it
  // would send one more, even for a clean file), XFS forces its log, btrfs commits a
  // transaction whose superblocks go with one, F2FS checkpoints.
  kSyncAlone,
  // syncfs, then fsync of one of the copies: vfat and exFAT of the kernel have no sync_fs of
  // their own, so syncfs writes the data and the file system's blocks without a flush; their
  // fsync of a file ends with a flush of the device's cache whatever it had to write, which
  // covers every write that completed before it.
  kSyncThenOneFile,
  // fsync of one of the copies: a FUSE driver that owns a block device (fuseblk: exfat-fuse and
  // ntfs-3g run as root). syncfs does not reach such a driver (libfuse answers FUSE_SYNCFS with
  // ENOSYS, where the kernel sends it at all). The close of each copy has already handed the
  // driver what it kept of the file. exfat-fuse's fsync writes the records of every open file
  // and its cluster bitmap, then fsyncs the device it holds open; ntfs-3g's fsyncs the device
  // whenever anything was written since it last did; either way the device's page cache, every
  // copy's data with it, is written and the device's cache flushed.
  kOneFile,
  // fdatasync of each copy: a FUSE file system with no block device of its own (a pass-through
  // over another folder, a share through FUSE, a driver over an image file) flushes at most the
  // file a request names, and of a file system not known here nothing more is assumed. fusefat
  // answers fsync without doing anything at all: there no flush made through the mount reaches
  // the device, by this program or any other.
  kEachFile,
};

BatchFlush HowToFlushBatch(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return BatchFlush::kEachFile;
  switch (fs.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too, all mounted by ext4 now
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return BatchFlush::kSyncAlone;
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
      return BatchFlush::kSyncThenOneFile;
    case FUSE_SUPER_MAGIC: {
      // A fuseblk mount reports its block device; a plain FUSE mount a number of its own.
      struct stat st;
      if (fstat(fd, &st) == 0 && major(st.st_dev) != 0) return BatchFlush::kOneFile;
      return BatchFlush::kEachFile;
    }
    default:
      return BatchFlush::kEachFile;
  }
}

int Errno(int result) { return result != 0 ? errno : 0; }

}  // namespace

void FlushWrittenCopies(const std::vector<WrittenCopy*>& copies, std::vector<int>* errors) {
  errors->assign(copies.size(), 0);
  if (copies.empty()) return;
  const BatchFlush how = HowToFlushBatch(copies.front()->fd());
  if (how == BatchFlush::kEachFile) {
    for (size_t i = 0; i < copies.size(); ++i) (*errors)[i] = Errno(fdatasync(copies[i]->fd()));
    return;
  }
  // One syncfs writes the whole batch's data at once, in as few and as large writes as the
  // drive allows. Its own error (a write-back error anywhere on the file system since the
  // descriptor it is given was opened) fails the whole batch; each copy's own write-back error,
  // looked at after it, fails that copy alone.
  const int fd = copies.front()->fd();
  const int error = how != BatchFlush::kOneFile ? Errno(syncfs(fd)) : 0;
  int last_good = -1;
  for (size_t i = 0; i < copies.size(); ++i) {
    (*errors)[i] = Errno(sync_file_range(copies[i]->fd(), 0, 0,
                                         SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                             SYNC_FILE_RANGE_WAIT_AFTER));
    if ((*errors)[i] == 0) last_good = static_cast<int>(i);
  }
  int flush_error = error;
  if (flush_error == 0 && last_good >= 0 && how != BatchFlush::kSyncAlone)
    flush_error = Errno(fsync(copies[static_cast<size_t>(last_good)]->fd()));
  if (flush_error == 0) return;
  for (int& each : *errors) {
    if (each == 0) each = flush_error;
  }
}

}  // namespace platform
