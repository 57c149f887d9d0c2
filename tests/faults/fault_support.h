// What the fault cases share: whole runs through the engine with a recording window, answers to
// held rows, small mounted file systems, the driver process, and tree comparisons.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/run_state.h"
#include "tests/engine/fake_window.h"
#include "tests/temp_tree.h"

// ---- Trees ----

struct FileFacts {
  int64_t size = 0;
  uint64_t hash = 0;  // of the whole content
  timespec mtime{};
};

// Every regular file under root that the program would copy (hidden names left out), by path
// relative to root, links followed as the program follows them.
using TreeFacts = std::map<std::string, FileFacts>;
TreeFacts ReadTree(const std::string& root);
FileFacts ReadFacts(const std::string& path);

// Relative paths of every hidden entry under root (not looked into).
std::vector<std::string> HiddenEntries(const std::string& root);

// Bytes, names and modification times to the nanosecond.
void ExpectSameTrees(const TreeFacts& source, const TreeFacts& dest);

// A file of size bytes in which each 8-byte word holds the seed and its own offset, so a chunk
// from another file or from another place in the same file cannot go unnoticed.
void WriteWordFile(const std::string& path, int64_t size, uint32_t seed);

// A name readable in a failure message whatever bytes it holds.
std::string Printable(const std::string& bytes);

// ---- Runs in this process ----

// A temporary tree, a recording window over the twelve rows, and whole runs as the window makes
// them. A fixture's own mount is a member of the derived class, so it goes before the tree that
// holds its folder.
class RunTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // One run from src to dst (folders with a final '/'): pre-scan, walk, then waits for the
  // workers with the pump running, as the window does; a stopped run ends its held workers.
  void RunOnce(const std::string& src, const std::string& dst);

  TempTree tree;
  FakeWindow window;
};

// Answers held rows from the window's pump, once per hold, like a user clicking a button.
class Answerer {
 public:
  // Returns 1 (ReTry), 2 (Cancel) or 0 to leave the row held for now.
  using Decide = std::function<int32_t(int n, const std::string& text)>;
  Answerer(FakeWindow& window, Decide decide) : window_(window), decide_(std::move(decide)) {}

  // Call from the pump hook.
  void Poll();

  // The rows that hold now and have not been answered.
  int Unanswered() const;

  std::vector<std::string> texts;  // every hold's row text, in the order seen

 private:
  FakeWindow& window_;
  Decide decide_;
  std::array<int, kSlotTotal + 1> seen_{};
  std::array<int, kSlotTotal + 1> answered_{};
  std::array<std::string, kSlotTotal + 1> text_{};
};

// ---- Mounts ----

// A tmpfs mounted on a folder for the life of the object; unmounted (lazily, so a failing test
// cannot leave it behind busy) when it goes.
class MountPoint {
 public:
  // Empty reason when mounting works here; else why not.
  static std::string WhyNoMounts();

  MountPoint(const std::string& folder, const std::string& options);
  ~MountPoint();
  MountPoint(const MountPoint&) = delete;
  MountPoint& operator=(const MountPoint&) = delete;

  bool ok() const { return mounted_; }
  // Makes the file system read-only.
  bool MakeReadOnly();

 private:
  std::string folder_;
  bool mounted_ = false;
};

// ---- The driver process ----

struct DriverResult {
  bool exited = false;  // false: ended by a signal
  int status = -1;      // exit code, or the signal
  long peak_rss_kib = -1;  // as the driver reported it; -1 when it did not
  std::string output;      // what it printed
};

// Starts the driver with the given arguments; returns its pid. Its output goes to a pipe read by
// FinishDriver.
struct DriverProcess {
  pid_t pid = -1;
  int output_fd = -1;
};
DriverProcess StartDriver(const std::vector<std::string>& arguments);
DriverResult FinishDriver(DriverProcess process);
DriverResult RunDriver(const std::vector<std::string>& arguments);

// Whether this build runs under a sanitizer, whose shadow memory makes memory figures meaningless.
bool SanitizedBuild();
