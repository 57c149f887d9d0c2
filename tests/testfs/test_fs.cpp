#include "tests/testfs/test_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const char kProgram[] = VIREON_TESTFS;

std::string Number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

bool IsMountedOn(const std::string& folder) {
  struct stat inner {};
  struct stat outer {};
  return stat(folder.c_str(), &inner) == 0 && stat((folder + "/..").c_str(), &outer) == 0 &&
         inner.st_dev != outer.st_dev;
}

// Whether the kernel lists a mount on folder (a real path), whether or not its file system
// still answers: the stat of a mount whose process died fails, but the mount must still go.
bool MountListed(const std::string& folder) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream words(line);
    std::string device, point;
    words >> device >> point;
    // The table writes a space, tab, newline and backslash as three octal digits.
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    if (unescaped == folder) return true;
  }
  return false;
}

// Runs a program found on PATH with its output thrown away; its exit code, or -1.
int RunQuietly(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has threads.
    if (nothing >= 0) {
      dup2(nothing, STDIN_FILENO);
      dup2(nothing, STDOUT_FILENO);
      dup2(nothing, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (nothing >= 0) close(nothing);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to `limit` for the process to end; true when it did, with its status.
bool WaitFor(pid_t pid, Clock::duration limit, int* status) {
  const auto give_up = Clock::now() + limit;
  for (;;) {
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Unescaped(const std::string& word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '\\' && i + 3 < word.size() && word[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(word[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(word[i + 3]))) {
      out += static_cast<char>(std::stoi(word.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += word[i];
    }
  }
  return out;
}

}  // namespace

bool TestFsRequest::Has(const std::string& word) const {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool ParseTestFsLine(const std::string& line, TestFsRequest* request) {
  *request = {};
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return false;
  for (const char c : words[0]) {
    if (!(c >= 'A' && c <= 'Z') && c != '_') return false;
  }
  request->kind = words[0];
  size_t i = 1;
  if (i < words.size() && words[i][0] == '/') request->path = Unescaped(words[i++]);
  if (i + 1 < words.size() && words[i] == "->") {
    request->target = Unescaped(words[i + 1]);
    i += 2;
  }
  for (; i < words.size(); ++i) {
    if (words[i][0] == '!') request->error = words[i].substr(1);
    else request->words.push_back(Unescaped(words[i]));
  }
  return true;
}

std::string TestFs::WhyNoFuse() {
  if (kProgram[0] == '\0')
    return "vireon_testfs was not built: fuse3 was not found (packages libfuse3-dev, pkg-config)";
  if (access(kProgram, X_OK) != 0) return std::string("vireon_testfs is missing: ") + kProgram;
  if (geteuid() != 0) return "mounting a FUSE file system for the tests needs root";
  const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return std::string("no usable /dev/fuse: ") + std::strerror(errno);
  close(fuse);
  return {};
}

TestFs::TestFs(const std::string& backing, const std::string& mount, const TestFsOptions& options)
    : backing_(backing), mount_(mount), options_(options) {
  why_not_ = WhyNoFuse();
  if (!why_not_.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(backing_, ignored);
  std::filesystem::create_directories(mount_, ignored);
  // The kernel's table of mounts names the real path.
  char real[PATH_MAX];
  if (realpath(mount_.c_str(), real) == nullptr) {
    why_not_ = "no mount folder " + mount_ + ": " + std::strerror(errno);
    return;
  }
  mount_ = real;

  std::vector<std::string> words{kProgram};
  if (options_.latency_us > 0)
    words.insert(words.end(), {"--latency-us", std::to_string(options_.latency_us)});
  if (options_.bandwidth_bytes > 0)
    words.insert(words.end(), {"--bandwidth-bytes", std::to_string(options_.bandwidth_bytes)});
  if (options_.flush_cost_ms > 0)
    words.insert(words.end(), {"--flush-cost-ms", std::to_string(options_.flush_cost_ms)});
  if (options_.cache_s > 0) words.insert(words.end(), {"--cache-s", Number(options_.cache_s)});
  if (options_.readdirplus) words.push_back("--readdirplus");
  if (options_.rename_within_folders) words.push_back("--rename-within-folders");
  if (options_.refuse_noreplace) words.push_back("--refuse-noreplace");
  if (options_.refuse_links) words.push_back("--refuse-links");
  if (!options_.log.empty()) words.insert(words.end(), {"--log", options_.log});
  if (!options_.counts.empty()) words.insert(words.end(), {"--counts", options_.counts});
  if (!options_.fail_fsync_name.empty())
    words.insert(words.end(), {"--fail-fsync-name", options_.fail_fsync_name});
  if (!options_.fail_flush_name.empty())
    words.insert(words.end(), {"--fail-flush-name", options_.fail_flush_name});
  if (!options_.fail_lookup_name.empty())
    words.insert(words.end(), {"--fail-lookup-name", options_.fail_lookup_name});
  // The watched strings go to a memory file the process is given as its descriptor kWatchFd.
  constexpr int kWatchFd = 3;
  if (!options_.watch.empty()) {
    watch_fd_ = memfd_create("vireon-testfs-watch", MFD_CLOEXEC);
    std::string text;
    for (const std::string& bytes : options_.watch) {
      static constexpr char kHex[] = "0123456789abcdef";
      for (const char c : bytes) {
        text += kHex[static_cast<unsigned char>(c) >> 4];
        text += kHex[static_cast<unsigned char>(c) & 15];
      }
      text += '\n';
    }
    if (watch_fd_ < 0 ||
        pwrite(watch_fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      why_not_ = std::string("cannot write the watched strings: ") + std::strerror(errno);
      return;
    }
    words.insert(words.end(), {"--watch", "/proc/self/fd/" + std::to_string(kWatchFd)});
  }
  words.insert(words.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());
  words.insert(words.end(), {backing_, mount_});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Its output goes to a memory file, read once it has ended, so it can never block on a pipe.
  output_fd_ = memfd_create("vireon-testfs-output", MFD_CLOEXEC);
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (output_fd_ < 0 || nothing < 0) {
    if (nothing >= 0) close(nothing);
    why_not_ = std::string("cannot set up the output of vireon_testfs: ") + std::strerror(errno);
    return;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has threads. A test that
    // dies must not leave its file system running (SIGTERM unmounts it).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(nothing, STDIN_FILENO);
    dup2(output_fd_, STDOUT_FILENO);
    dup2(output_fd_, STDERR_FILENO);
    if (watch_fd_ >= 0) {
      // A descriptor that is already kWatchFd keeps its close-on-exec flag through dup2.
      if (watch_fd_ == kWatchFd) fcntl(kWatchFd, F_SETFD, 0);
      else dup2(watch_fd_, kWatchFd);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(nothing);
  if (pid_ < 0) {
    why_not_ = std::string("cannot start vireon_testfs: ") + std::strerror(errno);
    return;
  }

  // Sanitized builds start slowly; a mount that works is there within milliseconds otherwise.
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::string said = output();
      said = said.substr(0, said.find('\n'));
      why_not_ = "vireon_testfs ended without mounting: " + (said.empty() ? "no message" : said);
      return;
    }
    if (IsMountedOn(mount_)) return;
    if (Clock::now() > give_up) {
      why_not_ = "vireon_testfs did not mount on " + mount_ + " in 30 seconds";
      Stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TestFs::~TestFs() {
  Stop();
  if (output_fd_ >= 0) close(output_fd_);
  if (watch_fd_ >= 0) close(watch_fd_);
}

bool TestFs::Stop() {
  if (pid_ < 0) return stopped_ok_;
  // A file still being closed holds the mount for a moment; after that it goes lazily, which
  // takes it out of the tree at once and ends the process when the last file is let go.
  for (int attempt = 0; attempt < 50 && MountListed(mount_); ++attempt) {
    if (RunQuietly({"fusermount3", "-u", mount_}) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (MountListed(mount_) && umount2(mount_.c_str(), MNT_DETACH) != 0)
    RunQuietly({"fusermount3", "-u", "-z", mount_});

  int status = 0;
  bool ended = WaitFor(pid_, std::chrono::seconds(20), &status);
  stopped_ok_ = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ended) {
    kill(pid_, SIGTERM);
    if (!WaitFor(pid_, std::chrono::seconds(5), &status)) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_ = -1;
  return stopped_ok_;
}

std::string TestFs::output() const {
  std::string text;
  if (output_fd_ < 0) return text;
  char buffer[4096];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(output_fd_, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

std::vector<TestFsRequest> TestFs::Requests(size_t from) const {
  std::vector<TestFsRequest> requests;
  std::ifstream log(options_.log);
  size_t index = 0;
  for (std::string line; std::getline(log, line);) {
    TestFsRequest request;
    if (!ParseTestFsLine(line, &request)) request.kind = "?" + line;  // seen, not hidden
    if (index++ >= from) requests.push_back(std::move(request));
  }
  return requests;
}

std::map<std::string, uint64_t> TestFs::Counts() {
  Stop();
  std::string text = output();
  if (!options_.counts.empty()) {
    std::ifstream in(options_.counts);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::map<std::string, uint64_t> counts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind;
    uint64_t n = 0;
    if (words >> kind >> n) counts[kind] = n;
  }
  return counts;
}
