/*
 * Provides the helpers that the fault tests share. ReadTree and ReadFacts turn a folder into a map
 * from relative path to size, content hash and nanosecond mtime, and ExpectSameTrees compares two
 * such maps. RunTest drives a whole engine run in this process, pumping its fake window while an
 * Answerer clicks held rows. MountPoint and Drive build tmpfs or loop-device file systems that are
 * torn down in their destructors. RunTool, StartDriver and FinishDriver fork child programs and
 * collect their output and exit status.
 */
#include "tests/faults/fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "engine/copy_worker.h"
#include "engine/run.h"
#include "platform/copy_file.h"
#include "platform/drives.h"
#include "platform/folders.h"
#include "platform/threads.h"

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Recursive step of ReadTree. `path` is a stack holding the (device, inode) of each folder from
// the root down to this one. A folder link that leads back to one of those ancestors is skipped,
// so cycles end. Folders reached twice by separate routes are still read twice.
void ReadLevel(const std::string& root, const std::string& relative,
               std::vector<std::pair<dev_t, ino_t>>* path, TreeFacts* facts) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  // Names are gathered and the directory is closed before any recursion, so only one DIR handle is
  // open at a time however deep the tree goes.
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    // Dot names are left out, matching what the copy program skips. This also drops "." and "..".
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string inner = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    // stat, not lstat, so links are followed to their targets. A dangling link fails here and is
    // skipped.
    if (stat((root + "/" + inner).c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      (*facts)[inner] = ReadFacts(root + "/" + inner);
    } else if (S_ISDIR(st.st_mode)) {
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(path->begin(), path->end(), id) != path->end()) continue;
      path->push_back(id);
      ReadLevel(root, inner, path, facts);
      path->pop_back();
    }
  }
}

// Unlike ReadLevel, this records every dot-named entry without entering it. It uses lstat, so
// links to folders are never descended.
void CollectHidden(const std::string& root, const std::string& relative,
                   std::vector<std::string>* found) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> folders;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string inner = relative.empty() ? name : relative + "/" + name;
    // A dot entry is recorded whatever its type, and a hidden folder's contents are not listed.
    if (name[0] == '.') {
      found->push_back(inner);
      continue;
    }
    struct stat st;
    if (lstat((root + "/" + inner).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      folders.push_back(inner);
  }
  closedir(dir);
  for (const std::string& inner : folders) CollectHidden(root, inner, found);
}

}  // namespace

// Returns size -1 when the file cannot be opened. Otherwise it streams the file once, hashing each
// byte FNV-1a style (xor, then multiply) and counting the bytes read.
FileFacts ReadFacts(const std::string& path) {
  FileFacts facts;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    facts.size = -1;
    return facts;
  }
  struct stat st;
  fstat(fd, &st);
  facts.mtime = st.st_mtim;
  uint64_t hash = kFnvOffset;
  // Allocated once: trees of a hundred thousand files are read file by file.
  thread_local std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    // A read error ends the loop like end of file does, so size and hash then cover only the bytes
    // read so far.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) hash = (hash ^ buffer[i]) * kFnvPrime;
    facts.size += n;
  }
  close(fd);
  facts.hash = hash;
  return facts;
}

TreeFacts ReadTree(const std::string& root) {
  TreeFacts facts;
  std::vector<std::pair<dev_t, ino_t>> path;
  struct stat st;
  // The root's own id is seeded so that a link inside the tree pointing back at root is skipped.
  if (stat(root.c_str(), &st) == 0) path.emplace_back(st.st_dev, st.st_ino);
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Trailing slashes are trimmed so "dst/" and "dst" give identical keys. The size > 1 guard keeps
  // "/" itself.
  ReadLevel(trimmed, "", &path, &facts);
  return facts;
}

std::vector<std::string> HiddenEntries(const std::string& root) {
  std::vector<std::string> found;
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  CollectHidden(trimmed, "", &found);
  return found;
}

// Example: "a\nb" becomes "a\x0ab". A backslash is escaped too, as "\x5c", so an escape in the
// output can never be confused with a literal backslash in the name.
std::string Printable(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && u != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

void ExpectSameTrees(const TreeFacts& source, const TreeFacts& dest) {
  // A single counter caps the messages at ten across both loops, so a wholly wrong tree does not
  // flood the log. The size check at the end still reports.
  int reported = 0;
  for (const auto& [name, facts] : source) {
    const auto found = dest.find(name);
    if (found == dest.end()) {
      if (reported++ < 10) ADD_FAILURE() << "missing at the destination: " << Printable(name);
      continue;
    }
    const FileFacts& copy = found->second;
    // Both seconds and nanoseconds of the mtime must match, not only the content.
    if (copy.size != facts.size || copy.hash != facts.hash || copy.mtime.tv_sec != facts.mtime.tv_sec ||
        copy.mtime.tv_nsec != facts.mtime.tv_nsec) {
      if (reported++ < 10) {
        ADD_FAILURE() << "differs: " << Printable(name) << " size " << copy.size << " vs "
                      << facts.size << ", mtime " << copy.mtime.tv_sec << "."
                      << copy.mtime.tv_nsec << " vs " << facts.mtime.tv_sec << "."
                      << facts.mtime.tv_nsec;
      }
    }
  }
  for (const auto& [name, facts] : dest) {
    if (source.count(name) == 0 && reported++ < 10)
      ADD_FAILURE() << "not in the source: " << Printable(name);
  }
  EXPECT_EQ(source.size(), dest.size());
}

// Word i of the block at byte offset `at` holds (seed << 40) ^ (at + 8*i), so every word is unique
// to its file and position. Example: seed 3 at offset 16 gives (3 << 40) ^ 16. The last block is
// cut to size - at bytes, for instance 0.5 MiB of a 1.5 MiB file.
void WriteWordFile(const std::string& path, int64_t size, uint32_t seed) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  constexpr int64_t kBlock = 1 << 20;
  std::vector<uint64_t> words(kBlock / 8);
  for (int64_t at = 0; at < size; at += kBlock) {
    for (size_t i = 0; i < words.size(); ++i)
      words[i] = (uint64_t{seed} << 40) ^ static_cast<uint64_t>(at + static_cast<int64_t>(i) * 8);
    const auto n = static_cast<size_t>(std::min(kBlock, size - at));
    ASSERT_EQ(write(fd, words.data(), n), static_cast<ssize_t>(n));
  }
  close(fd);
}

// ---- Runs ----

void RunTest::TearDown() {
  // Clears both hooks so that no later test calls a lambda set up by this one.
  SetCopyFunction(nullptr);
  window.on_pump = nullptr;
}

void RunTest::RunOnce(const std::string& src, const std::string& dst) {
  // The `external` member, when set, overrides what the platform reports about the destination
  // drive.
  BeginRun(src, dst, external ? *external : platform::IsExternalDrive(dst));
  WalkRun();

  // A hang is a failure of its own, reported rather than left to the test's time limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  // The loop also leaves as soon as CancelFlag is set, for example by a test's on_pump hook.
  // EndRun then ends whatever workers are still held.
  while (AnyWorkerAlive() && RunState.CancelFlag.load() == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the run's workers did not end";
      RunState.CancelFlag.store(1);
      break;
    }
    // Pumping here is what lets on_pump and an Answerer run while the workers work.
    window.WaitForMessages(50);
  }
  EndRun(&platform::FlushFileSystem);
  EXPECT_EQ(RunState.PreScanHandle, nullptr);
}

// A row's hold count is the number of "buttons:1" entries in its log. Example: a log with two such
// entries while seen_ is 1 records the current text once and sets seen_ to 2. A decision of 0
// leaves answered_ behind, so the next poll asks decide_ again.
void Answerer::Poll() {
  // Rows are numbered from 1. Index 0 of the seen_, answered_ and text_ arrays is never used.
  for (int n = 1; n <= kSlotTotal; ++n) {
    FakeRow& row = window_.row(n);
    const std::vector<std::string> log = row.Log();
    const int holds = static_cast<int>(std::count(log.begin(), log.end(), "buttons:1"));
    if (holds > seen_[n]) {
      seen_[n] = holds;
      text_[n] = row.Text();
      texts.push_back(text_[n]);
    }
    if (seen_[n] > answered_[n]) {
      const int32_t decision = decide_(n, text_[n]);
      if (decision != 0) {
        ++answered_[n];
        AnswerSlot(n, decision);
      }
    }
  }
}

int Answerer::Unanswered() const {
  int count = 0;
  for (int n = 1; n <= kSlotTotal; ++n) count += seen_[n] - answered_[n];
  return count;
}

// ---- Mounts ----

std::string MountPoint::WhyNoMounts() {
  // The probe runs once per process and its result is cached in the static. An empty string means
  // a tmpfs could be mounted and unmounted on a fresh temporary folder.
  static const std::string reason = [] {
    if (geteuid() != 0) return std::string("mounting a file system needs root");
    char folder[] = "/tmp/vireon-mount-probe-XXXXXX";
    if (mkdtemp(folder) == nullptr) return std::string("cannot make a probe folder");
    std::string why;
    if (mount("vireon-probe", folder, "tmpfs", 0, "size=64k") != 0) {
      why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    } else {
      umount2(folder, MNT_DETACH);
    }
    rmdir(folder);
    return why;
  }();
  return reason;
}

MountPoint::MountPoint(const std::string& folder, const std::string& options) : folder_(folder) {
  // The mkdir result is ignored because the folder may already exist. Success is judged only by
  // the mount.
  mkdir(folder.c_str(), 0755);
  mounted_ = mount("vireon-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                   options.c_str()) == 0;
}

MountPoint::~MountPoint() {
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

bool MountPoint::MakeReadOnly() {
  // A remount replaces the mount flags, so MS_NOSUID and MS_NODEV are passed again to keep them.
  return mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
               nullptr) == 0;
}

// ---- Drives ----

std::string FindTool(const std::string& name) {
  // The sbin folders are searched after PATH. An unset PATH leaves only those folders. Empty
  // segments are skipped and the first executable match wins.
  const char* path = std::getenv("PATH");
  std::istringstream folders(std::string(path != nullptr ? path : "") +
                             ":/usr/local/sbin:/usr/sbin:/sbin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

int RunTool(const std::vector<std::string>& arguments, std::string* output) {
  if (output != nullptr) output->clear();
  if (arguments.empty()) return -1;
  std::vector<std::string> words = arguments;
  // A bare name is looked up with FindTool; a name that contains '/' is used as given.
  if (words[0].find('/') == std::string::npos) words[0] = FindTool(words[0]);
  if (words[0].empty()) {
    if (output != nullptr) *output = arguments[0] + ": not found";
    return -1;
  }
  std::vector<char*> argv;
  // argv points into the strings in `words`, which stay alive until the call returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The output goes to a memory file rather than a pipe: a FUSE driver leaves a daemon behind
  // that inherits it, and a pipe would not reach its end until that daemon does.
  const int sink = memfd_create("vireon-tool-output", MFD_CLOEXEC);
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (sink < 0 || nothing < 0) {
    if (sink >= 0) close(sink);
    if (nothing >= 0) close(nothing);
    return -1;
  }
  // The child gets /dev/null as stdin and the memory file as stdout and stderr. If execv fails it
  // exits 127, which the caller then sees as the exit code.
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has threads.
    dup2(nothing, STDIN_FILENO);
    dup2(sink, STDOUT_FILENO);
    dup2(sink, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent keeps `sink` open so it can read the output after the child has gone.
  close(nothing);
  int status = 0;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output != nullptr) {
    char buffer[4096];
    off_t at = 0;
    ssize_t n;
    // The child's writes moved the shared file offset to the end, so reading starts again from
    // offset 0 with pread.
    while ((n = pread(sink, buffer, sizeof buffer, at)) > 0) {
      output->append(buffer, static_cast<size_t>(n));
      at += n;
    }
  }
  close(sink);
  if (pid < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

namespace {

// Holds the programs used to make and mount one kind of drive. kernel_type is used only when
// fuse_driver is null; the *_package fields only name packages in skip messages.
struct DriveTools {
  const char* maker;  // makes the file system on the image
  std::vector<std::string> maker_options;
  const char* maker_package;
  const char* fuse_driver;  // null: the kernel mounts it
  std::vector<std::string> driver_options;
  const char* driver_package;
  const char* kernel_type;  // for the kernel's own mount
};

// Every kind is mounted from a loop device attached to the image, as from a stick's device.
// Run as root on a block device, exfat-fuse and ntfs-3g mount as the kernel's "fuseblk": the
// kernel holds the device, and an unmount waits until the driver has written out what it kept.
// fusefat reads and writes the device as it would any file and mounts as "fuse.fusefat"; its
// unmount returns at once, and it may still write for a moment after.
DriveTools ToolsFor(DriveKind kind) {
  switch (kind) {
    case DriveKind::kExfat:
      return {"mkfs.exfat", {}, "exfatprogs", "mount.exfat-fuse", {}, "exfat-fuse", nullptr};
    case DriveKind::kNtfs:
      // -Q: no zeroing of an image that is new anyway; -F: the image is not a block device.
      return {"mkfs.ntfs", {"-F", "-q", "-Q"}, "ntfs-3g", "ntfs-3g", {}, "ntfs-3g", nullptr};
    case DriveKind::kFat32:
      // fusefat mounts read-only unless asked.
      return {"mkfs.vfat", {"-F", "32"}, "dosfstools", "fusefat", {"-o", "rw+"}, "fusefat",
              nullptr};
    case DriveKind::kBtrfs:
      return {"mkfs.btrfs", {"-q"}, "btrfs-progs", nullptr, {}, nullptr, "btrfs"};
    case DriveKind::kExt4:
      return {"mkfs.ext4", {"-q", "-F"}, "e2fsprogs", nullptr, {}, nullptr, "ext4"};
  }
  return {};
}

// True when the folder lies on a different device from its parent, meaning something is mounted on
// it.
bool IsMountedOn(const std::string& folder) {
  struct stat inner {};
  struct stat outer {};
  return stat(folder.c_str(), &inner) == 0 && stat((folder + "/..").c_str(), &outer) == 0 &&
         inner.st_dev != outer.st_dev;
}

std::string FirstLine(const std::string& text) {
  // With no newline, find returns npos and the whole text is kept. An empty result becomes a
  // placeholder so a message never ends blank.
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? std::string("(no output)") : line;
}

}  // namespace

const char* Drive::KindName(DriveKind kind) {
  switch (kind) {
    case DriveKind::kExfat: return "exFAT";
    case DriveKind::kNtfs: return "NTFS";
    case DriveKind::kFat32: return "FAT32";
    case DriveKind::kBtrfs: return "btrfs";
    case DriveKind::kExt4: return "ext4";
  }
  return "?";
}

Drive::Drive(DriveKind kind, const std::string& image, const std::string& folder, int64_t mib)
    : kind_(kind), image_(image), folder_(folder) {
  // why_not_ stays empty only when Make reaches its end with the file system visible on folder_.
  why_not_ = Make(mib);
}

std::string Drive::Make(int64_t mib) {
  const std::string name = KindName(kind_);
  // Prerequisites are checked in order: root, the maker program, any FUSE driver with an openable
  // /dev/fuse, then losetup. Each check returns a message a test can skip with.
  if (geteuid() != 0) return "mounting a " + name + " image needs root";
  const DriveTools tools = ToolsFor(kind_);
  const std::string maker = FindTool(tools.maker);
  if (maker.empty())
    return std::string(tools.maker) + " is not installed (package " + tools.maker_package + ")";
  std::string driver;
  if (tools.fuse_driver != nullptr) {
    driver = FindTool(tools.fuse_driver);
    if (driver.empty()) {
      return std::string(tools.fuse_driver) + " is not installed (package " +
             tools.driver_package + ")";
    }
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return std::string("no usable /dev/fuse: ") + std::strerror(errno);
    close(fuse);
  }
  const std::string losetup = FindTool("losetup");
  if (losetup.empty()) return "losetup is not installed (package mount)";

  const int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot make the image " + image_ + ": " + std::strerror(errno);
  // ftruncate gives a file of the requested size without writing any data. Example: mib 64 gives
  // 67108864 bytes.
  const bool sized = ftruncate(fd, mib * 1024 * 1024) == 0;
  close(fd);
  if (!sized) return "cannot size the image " + image_;

  std::string output;
  std::vector<std::string> make{maker};
  make.insert(make.end(), tools.maker_options.begin(), tools.maker_options.end());
  make.push_back(image_);
  if (RunTool(make, &output) != 0)
    return std::string(tools.maker) + " failed: " + FirstLine(output);

  // -f picks a free loop device and --show prints its name.
  if (RunTool({losetup, "-f", "--show", image_}, &output) != 0)
    return "no loop device for the image: " + FirstLine(output);
  // The device's name is the line losetup prints; anything else is a warning.
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // The last output line starting with "/dev/" wins. loop_ is set before any mount is tried, so
    // the destructor detaches the device even if mounting fails.
    if (line.rfind("/dev/", 0) == 0) loop_ = line;
  }
  if (loop_.empty()) return "losetup named no device: " + FirstLine(output);
  const std::string& device = loop_;

  mkdir(folder_.c_str(), 0755);
  if (tools.fuse_driver != nullptr) {
    std::vector<std::string> mount_words{driver};
    mount_words.insert(mount_words.end(), tools.driver_options.begin(),
                       tools.driver_options.end());
    mount_words.push_back(device);
    mount_words.push_back(folder_);
    const int code = RunTool(mount_words, &output);
    // Even a failing driver may have got as far as mounting; the destructor finds out.
    mounted_ = true;
    if (code != 0) return std::string(tools.fuse_driver) + " failed: " + FirstLine(output);
  } else {
    if (mount(device.c_str(), folder_.c_str(), tools.kernel_type, 0, nullptr) != 0)
      return "the kernel cannot mount " + name + ": " + std::strerror(errno);
    mounted_ = true;
  }

  // A FUSE driver can return before the kernel shows its mount.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 20 ms for up to 5 s until folder_'s device differs from its parent's.
  while (!IsMountedOn(folder_)) {
    if (std::chrono::steady_clock::now() > give_up)
      return "no " + name + " file system appeared on " + folder_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

Drive::~Drive() {
  if (mounted_) {
    bool gone = false;
    // A worker or a FUSE request may still hold the drive for a moment.
    for (int attempt = 0; attempt < 100 && !gone; ++attempt) {
      if (umount2(folder_.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT) {
        gone = true;
      } else if (errno == EBUSY) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        break;
      }
    }
    // Detached, it is out of the tree that is about to be removed even while still busy.
    if (!gone) umount2(folder_.c_str(), MNT_DETACH);
  }
  // A FUSE driver that still holds the device makes this mark it to go when let go.
  if (!loop_.empty()) RunTool({"losetup", "-d", loop_});
}

// ---- The driver ----

namespace {

// Runs words[0] as an exact path, with stdout connected to a pipe; stderr stays the test's own. On
// failure it returns a default DriverProcess whose pid is -1.
DriverProcess StartProgram(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // The pipe is made O_CLOEXEC so the child keeps only its dup2'd stdout. dup2 clears that flag on
  // the new descriptor.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has threads.
    dup2(pipe_fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes its write end so that FinishDriver's reads reach end of file once the child
  // and its descendants have closed theirs.
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return {};
  }
  return DriverProcess{pid, pipe_fds[0]};
}

}  // namespace

DriverProcess StartDriver(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{VIREON_FAULT_DRIVER};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return StartProgram(std::move(words));
}

std::string WhyNoOrdinaryUser() {
  // A non-root process is already an ordinary user, so nothing is missing.
  if (geteuid() != 0) return {};
  if (FindTool("setpriv").empty()) return "setpriv (util-linux) is not installed";
  return {};
}

DriverResult RunDriverAsOrdinaryUser(const std::string& folder,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  std::string driver = VIREON_FAULT_DRIVER;
  if (geteuid() == 0) {
    const std::string id = std::to_string(kOrdinaryUser);
    // setpriv switches both real and effective uid and gid to kOrdinaryUser and drops
    // supplementary groups before running the driver.
    words = {FindTool("setpriv"), "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    // The build folder may lie where the user cannot reach (a checkout in root's home).
    const std::string copy = folder + "/.fault_driver";
    std::error_code error;
    std::filesystem::copy_file(driver, copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    // On failure this returns a default DriverResult: exited false and status -1.
    if (error || chmod(copy.c_str(), 0755) != 0) return DriverResult{};
    driver = copy;
  }
  words.push_back(driver);
  words.insert(words.end(), arguments.begin(), arguments.end());
  return FinishDriver(StartProgram(std::move(words)));
}

std::string GiveToOrdinaryUser(const std::string& root) {
  namespace fs = std::filesystem;
  // The folders above root must let every user through.
  for (fs::path above = fs::path(root).parent_path(); above.has_relative_path();
       above = above.parent_path()) {
    struct stat st;
    if (stat(above.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      return above.string() + " does not let other users through";
  }
  // The reachability check applies to everyone, but only root can change ownership.
  if (geteuid() != 0) return {};
  // lchown changes a link itself, not its target. The iterator below does not descend into linked
  // folders.
  if (lchown(root.c_str(), kOrdinaryUser, kOrdinaryUser) != 0) return "cannot give away " + root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (lchown(entry.path().c_str(), kOrdinaryUser, kOrdinaryUser) != 0)
      return "cannot give away " + entry.path().string();
  }
  return {};
}

DriverResult FinishDriver(DriverProcess process) {
  DriverResult result;
  if (process.pid < 0) return result;
  char buffer[4096];
  for (;;) {
    // Reads until end of file, retrying on EINTR, then reaps the child.
    const ssize_t n = read(process.output_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(process.output_fd);
  int status = 0;
  while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(status);
  // status holds the exit code when the child exited, or the signal number when it was killed, as
  // with SIGKILL in the kill test.
  result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  const size_t figure = result.output.rfind(" peak_rss_kib ");
  if (figure != std::string::npos)
    result.peak_rss_kib = std::strtol(result.output.c_str() + figure + 14, nullptr, 10);
  return result;
}

DriverResult RunDriver(const std::vector<std::string>& arguments) {
  return FinishDriver(StartDriver(arguments));
}

bool SanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}
