#include "platform/copy_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>

#include "platform/path_parts.h"

namespace platform {
namespace {

std::atomic<bool> g_force_named_temporary{false};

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

 private:
  int fd_;
};

// Removes a named temporary unless the copy got as far as giving it the real name.
class TemporaryName {
 public:
  ~TemporaryName() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  void set(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// The unnamed file is named through /proc; without /proc mounted it could never get a name.
bool ProcFdAvailable() {
  static const bool available = access("/proc/self/fd", X_OK) == 0;
  return available;
}

// The hidden temporary's name without its six-character suffix. The file's own name is cut so
// that the whole stays within NAME_MAX; the name only has to be recognisable, not complete.
std::string HiddenPrefix(const std::string& folder, const std::string& name) {
  static constexpr char kTail[] = ".vireon-";
  constexpr size_t kExtra = 1 + (sizeof kTail - 1) + 6;
  const std::string kept = name.substr(0, NAME_MAX - kExtra);
  return JoinPath(folder, "." + kept + kTail);
}

std::string RandomSuffix() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string suffix(6, 'x');
  for (char& c : suffix) c = kLetters[generator() % (sizeof kLetters - 1)];
  return suffix;
}

// Writes all of buffer; EINTR and short writes are retried.
int WriteAll(int fd, const char* buffer, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, buffer, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

bool IsCopyRangeRefusal(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

// Moves bytes from the current position of src to that of dst, preferring copy_file_range so
// the kernel (or the file system, with reflinks or server-side copy) does the work.
class ByteMover {
 public:
  ByteMover(int src, int dst) : src_(src), dst_(dst) {}

  // Copies up to want bytes; *moved gets the number copied, which is less only at end of file.
  int Move(int64_t want, int64_t* moved) {
    *moved = 0;
    while (*moved < want) {
      const auto left = static_cast<size_t>(want - *moved);
      ssize_t n;
      if (use_copy_range_) {
        n = copy_file_range(src_, nullptr, dst_, nullptr, left, 0);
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
        n = read(src_, buffer_.get(), std::min(left, buffer_size_));
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        if (n > 0) {
          if (int error = WriteAll(dst_, buffer_.get(), static_cast<size_t>(n))) return error;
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

bool Cancelled(const std::atomic<int32_t>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0;
}

}  // namespace

void ForceNamedTemporaryForTesting(bool force) { g_force_named_temporary.store(force); }

int CopyFileWithProgress(const std::string& source, const std::string& dest,
                         ProgressRoutine progress, void* data,
                         const std::atomic<int32_t>* cancel) {
  // O_NONBLOCK keeps the open of a FIFO (or a device) from waiting for a writer; only regular
  // files get past the check below, and for those the flag has no effect, so it stays.
  Descriptor src(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (src.get() < 0) return errno;
  struct stat st;
  if (fstat(src.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;

  // Everything the new file inherits is read now, before the first byte: a later change to the
  // source must not give the copy times that do not match its content. For the same reason the
  // copy stops at this size even if the source grows meanwhile.
  // The copy belongs to whoever runs the program: carrying set-user-ID or set-group-ID over
  // would let a copy made by root run as root.
  const mode_t permissions = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  const int64_t size = st.st_size;

  std::string folder = FolderPart(dest);
  if (folder.empty()) folder = ".";
  const std::string name = NamePart(dest);

  Descriptor dst;
  TemporaryName temporary;
  bool unnamed = false;
  if (!g_force_named_temporary.load() && ProcFdAvailable()) {
    dst.reset(open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (dst.get() >= 0) {
      unnamed = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
      // The folder itself is the trouble (missing, not a folder, no rights); a named file
      // would fail the same way.
      return errno;
    }
  }
  if (!unnamed) {
    std::string pattern = HiddenPrefix(folder, name) + "XXXXXX";
    dst.reset(mkostemp(pattern.data(), O_CLOEXEC));
    if (dst.get() < 0) return errno;
    temporary.set(std::move(pattern));
  }

  if (progress != nullptr)
    progress(size, 0, size, 0, 1, kCallbackStreamSwitch, src.get(), dst.get(), data);

  ByteMover mover(src.get(), dst.get());
  int64_t copied = 0;
  // The first test also covers an empty file, so a copy cancelled before it began never
  // produces the destination.
  if (Cancelled(cancel)) return ECANCELED;
  while (copied < size) {
    if (copied > 0 && Cancelled(cancel)) return ECANCELED;
    const int64_t want = std::min(kCopyChunkBytes, size - copied);
    int64_t moved = 0;
    if (int error = mover.Move(want, &moved)) return error;
    copied += moved;
    if (moved > 0 && progress != nullptr)
      progress(size, copied, size, copied, 1, kCallbackChunkFinished, src.get(), dst.get(), data);
    // A short chunk means the source shrank after it was opened; what was read is the file.
    if (moved < want) break;
  }

  // File systems without permission bits refuse fchmod; the copy is still a good copy.
  (void)fchmod(dst.get(), permissions);
  if (futimens(dst.get(), times) != 0) return errno;

  if (unnamed) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(dst.get());
    if (linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return 0;
    if (errno != EEXIST) return errno;
    // linkat never replaces, so the new file gets a hidden name first and is renamed over the
    // old one in a single step.
    const std::string prefix = HiddenPrefix(folder, name);
    for (int attempt = 0;; ++attempt) {
      std::string candidate = prefix + RandomSuffix();
      if (linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
        temporary.set(std::move(candidate));
        break;
      }
      if (errno != EEXIST || attempt >= 100) return errno;
    }
  }
  if (rename(temporary.path().c_str(), dest.c_str()) != 0) return errno;
  temporary.release();
  return 0;
}

}  // namespace platform
