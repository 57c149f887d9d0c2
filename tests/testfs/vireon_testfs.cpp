// vireon_testfs: a pass-through FUSE file system for Vireon's tests and benchmarks.
//
// It mounts on a folder and answers every request by doing the same thing in a backing folder,
// so a copy made through it lands on a real file system, while the test sees what the kernel
// asked on the program's behalf and can make the drive slow or faulty:
//
//   vireon_testfs [options] BACKING MOUNT
//     --latency-us N          wait N microseconds before answering each request
//     --bandwidth-bytes N     move at most N bytes of file data per second, reads and writes of
//                             all threads together
//     --cache-s S             entry and attribute timeout given to the kernel (default 0: none),
//                             to behave like a share mounted with actimeo=S
//     --readdirplus           answer listings with attributes, so the kernel can cache them
//     --log FILE              append one line per request, in the order they were answered
//     --counts FILE           write the number of requests of each kind there when unmounted
//                             (default: print them on standard output)
//     --rename-within-folders renames and links from one folder into another fail with EXDEV,
//                             as on a union file system (mergerfs) whose folders lie on
//                             different drives
//     --refuse-noreplace      renames with RENAME_NOREPLACE fail with EINVAL, as on sshfs and
//                             the kernel's NFS client
//     --refuse-links          hard links fail with EPERM, as on exFAT and FAT
//     --fail-fsync-name NAME  fsync and fdatasync of an open file whose current name contains
//                             NAME fail with EIO
//     --fail-flush-name NAME  the flush at each close of an open file whose current name
//                             contains NAME fails with EIO, as a share reports a write it could
//                             not make (ENOSPC, EDQUOT, EIO) late, when the file is closed
//     --fail-lookup-name NAME a lookup of a name that contains NAME fails with EIO, as on a
//                             failing disk: the name is listed, yet nothing about it can be
//                             learned, and it cannot be opened
//     --flush-cost-ms N       every fsync and fdatasync of a file or folder takes N milliseconds
//                             more, and such flushes are served one at a time across all
//                             threads, as a USB stick's controller empties its cache for one
//                             flush after another
//     --watch FILE            byte strings to look for in written data, one a line in hex; the
//                             log line of a WRITE whose data holds string k (0-based, in the
//                             file's order) carries the word saw=k, one word for each string
//                             found. A string split between two WRITEs is found in neither. With
//                             an image lying here, this shows in which request a file's bytes,
//                             or the folder entry holding its name, reached the image
//     -o OPTIONS, -d          passed on to libfuse (mount options, debug output)
//
// It stays in the foreground until the mount goes (fusermount3 -u, umount) or it gets SIGTERM.
//
// A log line is: KIND [PATH [-> PATH]] [WORD...] [!ERROR], for example
//   CREATE /dst/.a.txt.vireon-Ab12cd
//   WRITE /stick.img saw=0 saw=2
//   FSYNC /dst/.a.txt.vireon-Ab12cd datasync
//   RENAME /dst/.a.txt.vireon-Ab12cd -> /dst/a.txt noreplace !EEXIST
// Paths are relative to the mount and begin with '/'. Bytes up to the space, DEL and '\' are
// written as \xHH, so a line always splits into its words at spaces. The words say what kind of
// fsync (datasync), which rename flags, which attributes a SETATTR sets, which extended
// attribute is meant, which watched strings a WRITE carried; !ERROR is the errno name the
// request failed with. FORGET is counted but not logged: the kernel sends it whenever it drops an
// inode from its cache, at moments that have nothing to do with what the program is doing.
//
// Open files are followed through their descriptors in the backing folder, so the path of an
// open file (for FSYNC, and for the name --fail-fsync-name looks at) is where it is now, after
// any rename. O_TMPFILE is not offered, so a copier falls back to a named temporary file.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// ---- Settings ----

struct Settings {
  int64_t latency_us = 0;
  int64_t bandwidth = 0;  // bytes per second; 0: unlimited
  int64_t flush_cost_ms = 0;
  double cache_s = 0;
  bool readdirplus = false;
  bool rename_within_folders = false;
  bool refuse_noreplace = false;
  bool refuse_links = false;
  std::string log;
  std::string counts;
  std::string fail_fsync_name;
  std::string fail_flush_name;
  std::string fail_lookup_name;
  std::string watch_file;
  std::vector<std::string> watched;  // read from watch_file
  std::string backing;
  std::string mount;
  std::vector<std::string> fuse_words;  // -o and -d, for libfuse
};

Settings settings;
std::string backing_root;  // the backing folder's real path, stripped from logged paths
int log_fd = -1;
std::mutex log_mutex;

// ---- Request kinds ----

enum Op {
  kLookup, kForget, kGetattr, kSetattr, kReadlink, kMknod, kMkdir, kUnlink, kRmdir, kSymlink,
  kRename, kLink, kOpen, kRead, kWrite, kFlush, kRelease, kFsync, kOpendir, kReaddir,
  kReaddirplus, kReleasedir, kFsyncdir, kStatfs, kSetxattr, kGetxattr, kListxattr,
  kRemovexattr, kAccess, kCreate, kFallocate, kCopyFileRange, kLseek, kOpCount
};
constexpr const char* kOpNames[] = {
  "LOOKUP", "FORGET", "GETATTR", "SETATTR", "READLINK", "MKNOD", "MKDIR", "UNLINK", "RMDIR",
  "SYMLINK", "RENAME", "LINK", "OPEN", "READ", "WRITE", "FLUSH", "RELEASE", "FSYNC", "OPENDIR",
  "READDIR", "READDIRPLUS", "RELEASEDIR", "FSYNCDIR", "STATFS", "SETXATTR", "GETXATTR",
  "LISTXATTR", "REMOVEXATTR", "ACCESS", "CREATE", "FALLOCATE", "COPY_FILE_RANGE", "LSEEK"};
static_assert(sizeof kOpNames / sizeof kOpNames[0] == kOpCount);

std::atomic<uint64_t> counts[kOpCount];

// ---- The data rate ----

// Every transfer books the stretch of time its bytes take at the rate, right after the stretches
// booked before it, and is answered when its stretch ends. Idle time earns no credit, so n bytes
// never take less than n / rate seconds however the threads share them.
class RateLimit {
 public:
  void Take(int64_t bytes) {
    if (settings.bandwidth <= 0 || bytes <= 0) return;
    const auto cost = std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<double>(bytes) * 1e9 / settings.bandwidth));
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      booked_until_ = std::max(booked_until_, std::chrono::steady_clock::now()) + cost;
      until = booked_until_;
    }
    std::this_thread::sleep_until(until);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point booked_until_{};
};
RateLimit rate_limit;

// ---- Flushes ----

// One flush at a time, each the flush cost longer than the real one: the mutex is held while a
// request waits out the cost, flushes and is answered, so its log line comes before the next
// flush's.
std::mutex flush_mutex;

template <typename Flush>
void CostlyFlush(Flush flush) {
  if (settings.flush_cost_ms <= 0) return flush();
  std::lock_guard<std::mutex> lock(flush_mutex);
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.flush_cost_ms));
  flush();
}

// ---- Inodes ----

// An inode the kernel knows, held open (O_PATH) in the backing folder so that it is found again
// whatever happens to its name; freed when the kernel forgets its last lookup.
struct Inode {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t lookups = 0;
};
std::mutex inode_mutex;
std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Inode>> inodes;
Inode root;

Inode& InodeOf(fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? root : *reinterpret_cast<Inode*>(static_cast<uintptr_t>(ino));
}
int FdOf(fuse_ino_t ino) { return InodeOf(ino).fd; }

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Looks a name up in the backing folder and counts one more kernel reference to its inode.
int DoLookup(fuse_ino_t parent, const char* name, fuse_entry_param* e) {
  *e = {};
  e->attr_timeout = settings.cache_s;
  e->entry_timeout = settings.cache_s;
  int fd = openat(FdOf(parent), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    close(fd);
    return err;
  }
  {
    std::lock_guard<std::mutex> lock(inode_mutex);
    std::unique_ptr<Inode>& slot = inodes[{e->attr.st_dev, e->attr.st_ino}];
    if (!slot) {
      slot = std::make_unique<Inode>(Inode{fd, e->attr.st_dev, e->attr.st_ino, 0});
      fd = -1;
    }
    ++slot->lookups;
    e->ino = reinterpret_cast<uintptr_t>(slot.get());
  }
  if (fd >= 0) close(fd);
  return 0;
}

void ForgetOne(fuse_ino_t ino, uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  std::lock_guard<std::mutex> lock(inode_mutex);
  Inode& inode = InodeOf(ino);
  inode.lookups -= std::min(n, inode.lookups);
  if (inode.lookups == 0) {
    close(inode.fd);
    inodes.erase({inode.dev, inode.ino});
  }
}

// ---- Paths for the log ----

// Where a descriptor's file is now, relative to the mount.
std::string FdPath(int fd) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink(ProcPath(fd).c_str(), buffer, sizeof buffer);
  if (n < 0) return "?";
  std::string path(buffer, static_cast<size_t>(n));
  if (backing_root == "/") return path;
  if (path == backing_root) return "/";
  if (path.compare(0, backing_root.size(), backing_root) == 0 && path[backing_root.size()] == '/')
    return path.substr(backing_root.size());
  return path;
}

std::string ChildPath(fuse_ino_t parent, const char* name) {
  const std::string folder = FdPath(FdOf(parent));
  return (folder == "/" ? "" : folder) + "/" + name;
}

std::string Escaped(const std::string& word) {
  std::string out;
  for (const unsigned char c : word) {
    if (c <= ' ' || c == 0x7f || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- Requests ----

// One request: counted and delayed as it starts; its log line is gathered while it is worked on
// (only when there is a log) and written just before it is answered.
class Request {
 public:
  Request(fuse_req_t req, Op op) : req_(req), op_(op) {
    counts[op].fetch_add(1, std::memory_order_relaxed);
    if (settings.latency_us > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(settings.latency_us));
  }

  Request& Node(fuse_ino_t ino) { return Word(log_fd >= 0 ? FdPath(FdOf(ino)) : ""); }
  Request& Child(fuse_ino_t parent, const char* name) {
    return Word(log_fd >= 0 ? ChildPath(parent, name) : "");
  }
  Request& File(int fd) { return Word(log_fd >= 0 ? FdPath(fd) : ""); }
  Request& To() { return Word("->"); }
  Request& Word(const std::string& word) {
    if (log_fd >= 0) line_ += " " + Escaped(word);
    return *this;
  }

  void Err(int err) { Log(err); fuse_reply_err(req_, err); }
  void Entry(const fuse_entry_param& e) { Log(0); fuse_reply_entry(req_, &e); }
  void Attr(const struct stat& st) { Log(0); fuse_reply_attr(req_, &st, settings.cache_s); }
  void Open(const fuse_file_info* fi) { Log(0); fuse_reply_open(req_, fi); }
  void Create(const fuse_entry_param& e, const fuse_file_info* fi) {
    Log(0);
    fuse_reply_create(req_, &e, fi);
  }
  void Buf(const char* data, size_t size) { Log(0); fuse_reply_buf(req_, data, size); }
  void Written(size_t size) { Log(0); fuse_reply_write(req_, size); }
  void Xattr(size_t size) { Log(0); fuse_reply_xattr(req_, size); }
  void Readlink(const char* target) { Log(0); fuse_reply_readlink(req_, target); }
  void Statfs(const struct statvfs& st) { Log(0); fuse_reply_statfs(req_, &st); }
  void Lseek(off_t offset) { Log(0); fuse_reply_lseek(req_, offset); }

 private:
  void Log(int err) {
    if (log_fd < 0) return;
    std::string line = kOpNames[op_] + line_;
    if (err != 0) {
      const char* name = strerrorname_np(err);
      line += " !" + (name != nullptr ? std::string(name) : std::to_string(err));
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(log_mutex);
    // One write per line on an O_APPEND file: a reader never sees half a line.
    ssize_t ignored = write(log_fd, line.data(), line.size());
    (void)ignored;
  }

  fuse_req_t req_;
  Op op_;
  std::string line_;
};

// ---- Operations ----

void Init(void*, fuse_conn_info* conn) {
  // Without the AUTO flag the kernel asks for attributes on every page of a listing, not only
  // the first; without READDIRPLUS it never does.
  if (settings.readdirplus && (conn->capable & FUSE_CAP_READDIRPLUS)) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  } else {
    conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  }
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Request r(req, kLookup);
  r.Child(parent, name);
  if (!settings.fail_lookup_name.empty() &&
      std::string_view(name).find(settings.fail_lookup_name) != std::string_view::npos) {
    return r.Err(EIO);
  }
  fuse_entry_param e;
  const int err = DoLookup(parent, name, &e);
  if (err != 0) return r.Err(err);
  r.Entry(e);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  counts[kForget].fetch_add(1, std::memory_order_relaxed);
  ForgetOne(ino, nlookup);
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  counts[kForget].fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) ForgetOne(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Request r(req, kGetattr);
  r.Node(ino);
  struct stat st;
  if (fstatat(FdOf(ino), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return r.Err(errno);
  r.Attr(st);
}

void Setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
  Request r(req, kSetattr);
  r.Node(ino);
  // Through the open file when there is one, else through the inode's own descriptor.
  const int fd = fi != nullptr ? static_cast<int>(fi->fh) : -1;
  const std::string proc = ProcPath(FdOf(ino));
  if (valid & FUSE_SET_ATTR_MODE) {
    r.Word("mode");
    if ((fd >= 0 ? fchmod(fd, attr->st_mode) : chmod(proc.c_str(), attr->st_mode)) != 0)
      return r.Err(errno);
  }
  if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    if (valid & FUSE_SET_ATTR_UID) r.Word("uid");
    if (valid & FUSE_SET_ATTR_GID) r.Word("gid");
    const uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    if (fchownat(FdOf(ino), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
      return r.Err(errno);
  }
  if (valid & FUSE_SET_ATTR_SIZE) {
    r.Word("size");
    if ((fd >= 0 ? ftruncate(fd, attr->st_size) : truncate(proc.c_str(), attr->st_size)) != 0)
      return r.Err(errno);
  }
  if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (valid & FUSE_SET_ATTR_ATIME_NOW) {
      r.Word("atime=now");
      times[0].tv_nsec = UTIME_NOW;
    } else if (valid & FUSE_SET_ATTR_ATIME) {
      r.Word("atime");
      times[0] = attr->st_atim;
    }
    if (valid & FUSE_SET_ATTR_MTIME_NOW) {
      r.Word("mtime=now");
      times[1].tv_nsec = UTIME_NOW;
    } else if (valid & FUSE_SET_ATTR_MTIME) {
      r.Word("mtime");
      times[1] = attr->st_mtim;
    }
    if ((fd >= 0 ? futimens(fd, times) : utimensat(AT_FDCWD, proc.c_str(), times, 0)) != 0)
      return r.Err(errno);
  }
  struct stat st;
  if (fstatat(FdOf(ino), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return r.Err(errno);
  r.Attr(st);
}

void Readlink(fuse_req_t req, fuse_ino_t ino) {
  Request r(req, kReadlink);
  r.Node(ino);
  char target[PATH_MAX + 1];
  const ssize_t n = readlinkat(FdOf(ino), "", target, sizeof target);
  if (n < 0) return r.Err(errno);
  if (n == sizeof target) return r.Err(ENAMETOOLONG);
  target[n] = '\0';
  r.Readlink(target);
}

// Makes something new under parent with make(), then answers with its entry.
template <typename Make>
void MakeEntry(fuse_req_t req, Op op, fuse_ino_t parent, const char* name, Make make) {
  Request r(req, op);
  r.Child(parent, name);
  if (make(FdOf(parent)) != 0) return r.Err(errno);
  fuse_entry_param e;
  const int err = DoLookup(parent, name, &e);
  if (err != 0) return r.Err(err);
  r.Entry(e);
}

void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  MakeEntry(req, kMknod, parent, name, [&](int dir) { return mknodat(dir, name, mode, rdev); });
}

void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  MakeEntry(req, kMkdir, parent, name, [&](int dir) { return mkdirat(dir, name, mode); });
}

void Symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  MakeEntry(req, kSymlink, parent, name, [&](int dir) { return symlinkat(target, dir, name); });
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Request r(req, kUnlink);
  r.Child(parent, name);
  r.Err(unlinkat(FdOf(parent), name, 0) != 0 ? errno : 0);
}

void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Request r(req, kRmdir);
  r.Child(parent, name);
  r.Err(unlinkat(FdOf(parent), name, AT_REMOVEDIR) != 0 ? errno : 0);
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
            const char* new_name, unsigned int flags) {
  Request r(req, kRename);
  r.Child(parent, name).To().Child(new_parent, new_name);
  if (flags & RENAME_NOREPLACE) r.Word("noreplace");
  if (flags & RENAME_EXCHANGE) r.Word("exchange");
  if (flags & RENAME_WHITEOUT) r.Word("whiteout");
  if (settings.rename_within_folders && parent != new_parent) return r.Err(EXDEV);
  if (settings.refuse_noreplace && (flags & RENAME_NOREPLACE)) return r.Err(EINVAL);
  // The flags go to the backing folder as they came: a name taken meanwhile must still refuse
  // a RENAME_NOREPLACE.
  r.Err(renameat2(FdOf(parent), name, FdOf(new_parent), new_name, flags) != 0 ? errno : 0);
}

void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent, const char* new_name) {
  Request r(req, kLink);
  r.Node(ino).To().Child(new_parent, new_name);
  if (settings.refuse_links) return r.Err(EPERM);
  Inode& inode = InodeOf(ino);
  if (settings.rename_within_folders) {
    const std::string path = FdPath(inode.fd);
    const std::string folder = path.substr(0, path.rfind('/'));
    if ((folder.empty() ? "/" : folder) != FdPath(FdOf(new_parent))) return r.Err(EXDEV);
  }
  if (linkat(AT_FDCWD, ProcPath(inode.fd).c_str(), FdOf(new_parent), new_name,
             AT_SYMLINK_FOLLOW) != 0)
    return r.Err(errno);
  fuse_entry_param e{};
  e.attr_timeout = settings.cache_s;
  e.entry_timeout = settings.cache_s;
  if (fstatat(inode.fd, "", &e.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    return r.Err(errno);
  {
    std::lock_guard<std::mutex> lock(inode_mutex);
    ++inode.lookups;
  }
  e.ino = ino;
  r.Entry(e);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Request r(req, kOpen);
  r.Node(ino);
  const int fd = open(ProcPath(FdOf(ino)).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return r.Err(errno);
  fi->fh = static_cast<uint64_t>(fd);
  r.Open(fi);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
            fuse_file_info* fi) {
  Request r(req, kCreate);
  r.Child(parent, name);
  const int fd =
      openat(FdOf(parent), name, ((fi->flags | O_CREAT) & ~O_NOFOLLOW) | O_CLOEXEC, mode);
  if (fd < 0) return r.Err(errno);
  fuse_entry_param e;
  const int err = DoLookup(parent, name, &e);
  if (err != 0) {
    close(fd);
    return r.Err(err);
  }
  fi->fh = static_cast<uint64_t>(fd);
  r.Create(e, fi);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  Request r(req, kRead);
  r.File(static_cast<int>(fi->fh));
  std::vector<char> data(size);
  const ssize_t n = pread(static_cast<int>(fi->fh), data.data(), size, offset);
  if (n < 0) return r.Err(errno);
  rate_limit.Take(n);
  r.Buf(data.data(), static_cast<size_t>(n));
}

void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset,
           fuse_file_info* fi) {
  Request r(req, kWrite);
  r.File(static_cast<int>(fi->fh));
  const std::string_view bytes(data, size);
  for (size_t k = 0; k < settings.watched.size(); ++k) {
    if (bytes.find(settings.watched[k]) != std::string_view::npos)
      r.Word("saw=" + std::to_string(k));
  }
  rate_limit.Take(static_cast<int64_t>(size));
  const ssize_t n = pwrite(static_cast<int>(fi->fh), data, size, offset);
  if (n < 0) return r.Err(errno);
  r.Written(static_cast<size_t>(n));
}

// Whether the current name of the open file fd contains part; false for an empty part.
bool NameContains(int fd, const std::string& part) {
  if (part.empty()) return false;
  const std::string path = FdPath(fd);
  return path.substr(path.rfind('/') + 1).find(part) != std::string::npos;
}

void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Request r(req, kFlush);
  r.File(static_cast<int>(fi->fh));
  if (NameContains(static_cast<int>(fi->fh), settings.fail_flush_name)) return r.Err(EIO);
  // Closing a duplicate reports what a close of the original would, without closing it.
  r.Err(close(dup(static_cast<int>(fi->fh))) != 0 ? errno : 0);
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Request r(req, kRelease);
  r.File(static_cast<int>(fi->fh));
  close(static_cast<int>(fi->fh));
  r.Err(0);
}

void Fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  Request r(req, kFsync);
  const int fd = static_cast<int>(fi->fh);
  r.File(fd);
  if (datasync) r.Word("datasync");
  // A flush that fails takes its time too.
  CostlyFlush([&] {
    if (NameContains(fd, settings.fail_fsync_name)) return r.Err(EIO);
    r.Err((datasync ? fdatasync(fd) : fsync(fd)) != 0 ? errno : 0);
  });
}

// ---- Folders ----

struct Folder {
  DIR* dir = nullptr;
  off_t offset = 0;
  dirent* entry = nullptr;  // read but not yet sent
};
Folder* FolderOf(fuse_file_info* fi) { return reinterpret_cast<Folder*>(fi->fh); }

void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Request r(req, kOpendir);
  r.Node(ino);
  const int fd = openat(FdOf(ino), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return r.Err(errno);
  auto folder = std::make_unique<Folder>();
  folder->dir = fdopendir(fd);
  if (folder->dir == nullptr) {
    const int err = errno;
    close(fd);
    return r.Err(err);
  }
  fi->fh = reinterpret_cast<uintptr_t>(folder.release());
  r.Open(fi);
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void ReadFolder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                bool plus) {
  Request r(req, plus ? kReaddirplus : kReaddir);
  r.Node(ino);
  Folder& folder = *FolderOf(fi);
  std::vector<char> buffer(size);
  size_t used = 0;
  int err = 0;
  if (offset != folder.offset) {
    seekdir(folder.dir, offset);
    folder.entry = nullptr;
    folder.offset = offset;
  }
  for (;;) {
    if (folder.entry == nullptr) {
      errno = 0;
      folder.entry = readdir(folder.dir);
      if (folder.entry == nullptr) {
        err = errno;
        break;
      }
    }
    const char* name = folder.entry->d_name;
    const off_t next = folder.entry->d_off;
    size_t entry_size;
    fuse_ino_t looked_up = 0;
    if (plus) {
      fuse_entry_param e{};
      if (IsDotOrDotDot(name)) {
        // Inode 0: the kernel takes no attributes from these.
        e.attr.st_ino = folder.entry->d_ino;
        e.attr.st_mode = static_cast<mode_t>(folder.entry->d_type) << 12;
      } else {
        err = DoLookup(ino, name, &e);
        if (err != 0) break;
        looked_up = e.ino;
      }
      entry_size = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &e, next);
    } else {
      struct stat st {};
      st.st_ino = folder.entry->d_ino;
      st.st_mode = static_cast<mode_t>(folder.entry->d_type) << 12;
      entry_size = fuse_add_direntry(req, buffer.data() + used, size - used, name, &st, next);
    }
    if (entry_size > size - used) {
      // It goes in the next answer; the kernel never saw this lookup.
      if (looked_up != 0) ForgetOne(looked_up, 1);
      break;
    }
    used += entry_size;
    folder.entry = nullptr;
    folder.offset = next;
  }
  // Entries already in the answer carry lookups the kernel must learn of, so an error after
  // them cuts the listing short instead of failing it.
  if (err != 0 && used == 0) return r.Err(err);
  r.Buf(buffer.data(), used);
}

void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  ReadFolder(req, ino, size, offset, fi, false);
}

void Readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                 fuse_file_info* fi) {
  ReadFolder(req, ino, size, offset, fi, true);
}

void Releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Request r(req, kReleasedir);
  r.Node(ino);
  Folder* folder = FolderOf(fi);
  closedir(folder->dir);
  delete folder;
  r.Err(0);
}

void Fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  Request r(req, kFsyncdir);
  r.Node(ino);
  if (datasync) r.Word("datasync");
  const int fd = dirfd(FolderOf(fi)->dir);
  CostlyFlush([&] { r.Err((datasync ? fdatasync(fd) : fsync(fd)) != 0 ? errno : 0); });
}

// ---- The rest ----

void Statfs(fuse_req_t req, fuse_ino_t ino) {
  Request r(req, kStatfs);
  r.Node(ino);
  struct statvfs st;
  if (fstatvfs(FdOf(ino), &st) != 0) return r.Err(errno);
  r.Statfs(st);
}

// The answer to a getxattr or listxattr: its size when asked for none, else the bytes.
void XattrAnswer(Request& r, size_t size, ssize_t (*call)(const char*, char*, size_t, void*),
                 const char* path, void* extra) {
  std::vector<char> value(size);
  const ssize_t n = call(path, size > 0 ? value.data() : nullptr, size, extra);
  if (n < 0) return r.Err(errno);
  if (size == 0) return r.Xattr(static_cast<size_t>(n));
  r.Buf(value.data(), static_cast<size_t>(n));
}

void Getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  Request r(req, kGetxattr);
  r.Node(ino).Word(name);
  const std::string path = ProcPath(FdOf(ino));
  XattrAnswer(r, size,
              [](const char* p, char* v, size_t s, void* n) {
                return getxattr(p, static_cast<const char*>(n), v, s);
              },
              path.c_str(), const_cast<char*>(name));
}

void Listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  Request r(req, kListxattr);
  r.Node(ino);
  const std::string path = ProcPath(FdOf(ino));
  XattrAnswer(r, size, [](const char* p, char* v, size_t s, void*) { return listxattr(p, v, s); },
              path.c_str(), nullptr);
}

void Setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
              int flags) {
  Request r(req, kSetxattr);
  r.Node(ino).Word(name);
  r.Err(setxattr(ProcPath(FdOf(ino)).c_str(), name, value, size, flags) != 0 ? errno : 0);
}

void Removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  Request r(req, kRemovexattr);
  r.Node(ino).Word(name);
  r.Err(removexattr(ProcPath(FdOf(ino)).c_str(), name) != 0 ? errno : 0);
}

void Access(fuse_req_t req, fuse_ino_t ino, int mask) {
  Request r(req, kAccess);
  r.Node(ino);
  r.Err(faccessat(AT_FDCWD, ProcPath(FdOf(ino)).c_str(), mask, 0) != 0 ? errno : 0);
}

void Fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
               fuse_file_info* fi) {
  Request r(req, kFallocate);
  r.File(static_cast<int>(fi->fh));
  r.Err(fallocate(static_cast<int>(fi->fh), mode, offset, length) != 0 ? errno : 0);
}

void CopyFileRange(fuse_req_t req, fuse_ino_t, off_t offset_in, fuse_file_info* fi_in,
                   fuse_ino_t, off_t offset_out, fuse_file_info* fi_out, size_t length,
                   int flags) {
  Request r(req, kCopyFileRange);
  r.File(static_cast<int>(fi_in->fh)).To().File(static_cast<int>(fi_out->fh));
  const ssize_t n = copy_file_range(static_cast<int>(fi_in->fh), &offset_in,
                                    static_cast<int>(fi_out->fh), &offset_out, length,
                                    static_cast<unsigned>(flags));
  if (n < 0) return r.Err(errno);
  rate_limit.Take(n);
  r.Written(static_cast<size_t>(n));
}

void Lseek(fuse_req_t req, fuse_ino_t, off_t offset, int whence, fuse_file_info* fi) {
  Request r(req, kLseek);
  r.File(static_cast<int>(fi->fh));
  if (whence == SEEK_DATA) r.Word("data");
  if (whence == SEEK_HOLE) r.Word("hole");
  const off_t at = lseek(static_cast<int>(fi->fh), offset, whence);
  if (at < 0) return r.Err(errno);
  r.Lseek(at);
}

void Destroy(void*) {
  std::lock_guard<std::mutex> lock(inode_mutex);
  for (auto& [key, inode] : inodes) close(inode->fd);
  inodes.clear();
}

fuse_lowlevel_ops Operations() {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.destroy = Destroy;
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.forget_multi = ForgetMulti;
  ops.getattr = Getattr;
  ops.setattr = Setattr;
  ops.readlink = Readlink;
  ops.mknod = Mknod;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.symlink = Symlink;
  ops.rename = Rename;
  ops.link = Link;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.opendir = Opendir;
  ops.readdir = Readdir;
  ops.readdirplus = Readdirplus;
  ops.releasedir = Releasedir;
  ops.fsyncdir = Fsyncdir;
  ops.statfs = Statfs;
  ops.setxattr = Setxattr;
  ops.getxattr = Getxattr;
  ops.listxattr = Listxattr;
  ops.removexattr = Removexattr;
  ops.access = Access;
  ops.create = Create;
  ops.fallocate = Fallocate;
  ops.copy_file_range = CopyFileRange;
  ops.lseek = Lseek;
  return ops;
}

// ---- Start and end ----

const char kUsage[] =
    "usage: vireon_testfs [--latency-us N] [--bandwidth-bytes N] [--cache-s S] [--readdirplus]\n"
    "                     [--rename-within-folders] [--refuse-noreplace] [--refuse-links]\n"
    "                     [--log FILE] [--counts FILE] [--fail-fsync-name NAME]\n"
    "                     [--fail-flush-name NAME] [--fail-lookup-name NAME]\n"
    "                     [--flush-cost-ms N] [--watch FILE]\n"
    "                     [-o OPTIONS] [-d] BACKING MOUNT\n";

bool ParseNumber(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && *value >= 0;
}

// Returns an error message, empty when the arguments are good.
std::string Parse(int argc, char** argv) {
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const bool has_value = i + 1 < argc;
    double number = 0;
    auto take_number = [&](const char* option) -> std::string {
      if (!has_value || !ParseNumber(argv[++i], &number))
        return std::string(option) + " needs a number of at least 0";
      return {};
    };
    std::string error;
    if (word == "--latency-us") {
      error = take_number("--latency-us");
      settings.latency_us = static_cast<int64_t>(number);
    } else if (word == "--bandwidth-bytes") {
      error = take_number("--bandwidth-bytes");
      settings.bandwidth = static_cast<int64_t>(number);
    } else if (word == "--flush-cost-ms") {
      error = take_number("--flush-cost-ms");
      settings.flush_cost_ms = static_cast<int64_t>(number);
    } else if (word == "--cache-s") {
      error = take_number("--cache-s");
      settings.cache_s = number;
    } else if (word == "--readdirplus") {
      settings.readdirplus = true;
    } else if (word == "--rename-within-folders") {
      settings.rename_within_folders = true;
    } else if (word == "--refuse-noreplace") {
      settings.refuse_noreplace = true;
    } else if (word == "--refuse-links") {
      settings.refuse_links = true;
    } else if (word == "--log" || word == "--counts" || word == "--fail-fsync-name" ||
               word == "--fail-flush-name" || word == "--fail-lookup-name" ||
               word == "--watch") {
      if (!has_value || argv[i + 1][0] == '\0') return word + " needs a value";
      std::string& value = word == "--log"               ? settings.log
                           : word == "--counts"          ? settings.counts
                           : word == "--fail-fsync-name" ? settings.fail_fsync_name
                           : word == "--fail-flush-name" ? settings.fail_flush_name
                           : word == "--watch"           ? settings.watch_file
                                                         : settings.fail_lookup_name;
      value = argv[++i];
    } else if (word == "-o") {
      if (!has_value) return "-o needs options";
      settings.fuse_words.insert(settings.fuse_words.end(), {"-o", argv[++i]});
    } else if (word == "-d") {
      settings.fuse_words.push_back("-d");
    } else if (!word.empty() && word[0] == '-') {
      return "unknown option " + word;
    } else {
      folders.push_back(word);
    }
    if (!error.empty()) return error;
  }
  if (folders.size() != 2) return "give a backing folder and a mount folder";
  settings.backing = folders[0];
  settings.mount = folders[1];
  return {};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the watched strings; returns an error message, empty when the file is good.
std::string ReadWatched() {
  if (settings.watch_file.empty()) return {};
  FILE* in = std::fopen(settings.watch_file.c_str(), "r");
  if (in == nullptr) return "cannot read " + settings.watch_file + ": " + std::strerror(errno);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  std::fclose(in);
  size_t line_number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++line_number;
    std::string bytes;
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      const int high = HexDigit(line[i]);
      const int low = HexDigit(line[i + 1]);
      if (high < 0 || low < 0) break;
      bytes += static_cast<char>(high * 16 + low);
    }
    // An empty string would be found in every write.
    if (line.empty() || bytes.size() * 2 != line.size()) {
      return settings.watch_file + ": line " + std::to_string(line_number) +
             " is not a byte string in hex";
    }
    settings.watched.push_back(std::move(bytes));
  }
  return {};
}

void WriteCounts() {
  std::string text;
  for (int op = 0; op < kOpCount; ++op) {
    const uint64_t n = counts[op].load();
    if (n > 0) text += std::string(kOpNames[op]) + " " + std::to_string(n) + "\n";
  }
  FILE* out = settings.counts.empty() ? stdout : std::fopen(settings.counts.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "vireon_testfs: cannot write %s: %s\n", settings.counts.c_str(),
                 std::strerror(errno));
    return;
  }
  std::fputs(text.c_str(), out);
  if (out != stdout) std::fclose(out);
  else std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string error = Parse(argc, argv);
  if (!error.empty()) {
    std::fprintf(stderr, "vireon_testfs: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  const std::string watch_error = ReadWatched();
  if (!watch_error.empty()) {
    std::fprintf(stderr, "vireon_testfs: %s\n", watch_error.c_str());
    return 2;
  }
  char* real = realpath(settings.backing.c_str(), nullptr);
  if (real == nullptr) {
    std::fprintf(stderr, "vireon_testfs: %s: %s\n", settings.backing.c_str(), std::strerror(errno));
    return 1;
  }
  backing_root = real;
  std::free(real);
  root.fd = open(backing_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root.fd < 0) {
    std::fprintf(stderr, "vireon_testfs: %s is not a folder: %s\n", backing_root.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (!settings.log.empty()) {
    log_fd = open(settings.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::fprintf(stderr, "vireon_testfs: cannot open the log %s: %s\n", settings.log.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  // The kernel has already applied the caller's umask to every mode it sends.
  umask(0);
  // Each inode the kernel knows holds a descriptor, and a tree of 100,000 files is copied.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::vector<std::string> words{argv[0], "-o", "fsname=vireon_testfs,subtype=vireon_testfs"};
  words.insert(words.end(), settings.fuse_words.begin(), settings.fuse_words.end());
  std::vector<char*> fuse_argv;
  for (std::string& word : words) fuse_argv.push_back(word.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());

  const fuse_lowlevel_ops ops = Operations();
  int status = 1;
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (session != nullptr) {
    if (fuse_set_signal_handlers(session) == 0) {
      if (fuse_session_mount(session, settings.mount.c_str()) == 0) {
        fuse_loop_config* loop = fuse_loop_cfg_create();
        // Every request may sleep for the latency or the data rate; enough threads keep six
        // copies and their listings from waiting on each other's sleeps.
        fuse_loop_cfg_set_max_threads(loop, 64);
        status = fuse_session_loop_mt(session, loop) == 0 ? 0 : 1;
        fuse_loop_cfg_destroy(loop);
        fuse_session_unmount(session);
      }
      fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
  }
  fuse_opt_free_args(&args);
  WriteCounts();
  if (log_fd >= 0) close(log_fd);
  close(root.fd);
  return status;
}
