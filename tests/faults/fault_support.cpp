#include "tests/faults/fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "engine/copy_worker.h"
#include "engine/folder_walk.h"
#include "engine/pre_scan.h"
#include "platform/copy_file.h"
#include "platform/threads.h"

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

void ReadLevel(const std::string& root, const std::string& relative,
               std::vector<std::pair<dev_t, ino_t>>* path, TreeFacts* facts) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string inner = relative.empty() ? name : relative + "/" + name;
    struct stat st;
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
  if (stat(root.c_str(), &st) == 0) path.emplace_back(st.st_dev, st.st_ino);
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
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
  int reported = 0;
  for (const auto& [name, facts] : source) {
    const auto found = dest.find(name);
    if (found == dest.end()) {
      if (reported++ < 10) ADD_FAILURE() << "missing at the destination: " << Printable(name);
      continue;
    }
    const FileFacts& copy = found->second;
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
  SetCopyFunction(nullptr);
  platform::ForceNamedTemporaryForTesting(false);
  window.on_pump = nullptr;
}

void RunTest::RunOnce(const std::string& src, const std::string& dst) {
  ResetRun();
  RunState.ScanSource = src;
  RunState.ScanDestination = dst;
  platform::CloseThreadHandle(RunState.PreScanHandle);
  RunState.PreScanHandle = platform::StartThread(&PreScanThread, 0);
  CopyFolder(src + "*.*", dst + "*.*");

  // A hang is a failure of its own, reported rather than left to the test's time limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (AnyWorkerAlive() && RunState.CancelFlag.load() == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the run's workers did not end";
      RunState.CancelFlag.store(1);
      break;
    }
    window.WaitForMessages(50);
  }
  if (RunState.CancelFlag.load() != 0) EndAllWorkers();

  EXPECT_EQ(platform::WaitForAllThreads(&RunState.PreScanHandle, 1, 180'000),
            platform::WaitResult::kAllEnded);
  platform::CloseThreadHandle(RunState.PreScanHandle);
  RunState.PreScanHandle = nullptr;
}

void Answerer::Poll() {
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
  mkdir(folder.c_str(), 0755);
  mounted_ = mount("vireon-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                   options.c_str()) == 0;
}

MountPoint::~MountPoint() {
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

bool MountPoint::MakeReadOnly() {
  return mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
               nullptr) == 0;
}

// ---- The driver ----

DriverProcess StartDriver(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{VIREON_FAULT_DRIVER};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has threads.
    dup2(pipe_fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return {};
  }
  return DriverProcess{pid, pipe_fds[0]};
}

DriverResult FinishDriver(DriverProcess process) {
  DriverResult result;
  if (process.pid < 0) return result;
  char buffer[4096];
  for (;;) {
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
