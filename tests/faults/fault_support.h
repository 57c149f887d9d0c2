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
  // Whether RunOnce takes the destination as a drive that may be pulled out; unset: as the
  // drive itself says.
  std::optional<bool> external;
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

// ---- Drives ----

// Runs a program (found on PATH or in the system folders) with the given arguments and waits for
// it; its output and errors go to *output when given. Returns its exit code, or -1 when it could
// not be started or was ended by a signal.
int RunTool(const std::vector<std::string>& arguments, std::string* output = nullptr);

// The full path of a program on PATH or in /usr/sbin and /sbin, which a user's PATH may lack;
// empty when it is nowhere.
std::string FindTool(const std::string& name);

enum class DriveKind { kExfat, kNtfs, kFat32, kBtrfs, kExt4 };

// A file system made on an image file and mounted on a folder for the life of the object, as a
// user's stick or disk would be: on a loop device attached to the image, exFAT, NTFS and FAT32
// through their FUSE drivers (many kernels have no driver of their own for them), btrfs and ext4
// through the kernel. However the test ends, the drive is unmounted (lazily when still busy) and
// its loop device let go. Like MountPoint it must go before the tree that holds its image and
// folder.
class Drive {
 public:
  // Makes an image of the given size at image, a file system on it, and mounts it on folder,
  // which is made if missing and must be empty. The image may lie anywhere a loop device can be
  // attached to a file, on a vireon_testfs mount for one, to see or slow down what reaches it.
  Drive(DriveKind kind, const std::string& image, const std::string& folder, int64_t mib);
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // Empty when the drive is mounted; else why it could not be, for the test to skip with.
  const std::string& why_not() const { return why_not_; }
  bool ok() const { return why_not_.empty(); }
  const std::string& folder() const { return folder_; }
  // The loop device the drive is mounted from (/dev/loopN); empty when none was attached.
  const std::string& device() const { return loop_; }

  static const char* KindName(DriveKind kind);

 private:
  std::string Make(int64_t mib);

  DriveKind kind_;
  std::string image_;
  std::string folder_;
  std::string loop_;     // the loop device attached to the image, once it is
  bool mounted_ = false;  // a mount was made on folder_ and not yet undone
  std::string why_not_;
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

// The user id the driver runs as in RunDriverAsOrdinaryUser: nobody's.
constexpr uid_t kOrdinaryUser = 65534;

// Why the driver cannot run as an ordinary user here (as root without setpriv); empty when it
// can. Root reads and writes past every permission, which would hide what a user meets.
std::string WhyNoOrdinaryUser();

// Runs the driver as kOrdinaryUser (through setpriv when this process is root, from a copy put
// in folder, which the user must be able to reach; as itself when it is not root already). The
// folders it is given must be that user's.
DriverResult RunDriverAsOrdinaryUser(const std::string& folder,
                                     const std::vector<std::string>& arguments);

// Gives everything under root, root included, to kOrdinaryUser, so that a run as that user meets
// only the permissions the test set. Empty when done; else why not (a folder above root that
// does not let other users through), for the test to skip with.
std::string GiveToOrdinaryUser(const std::string& root);

// Whether this build runs under a sanitizer, whose shadow memory makes memory figures meaningless.
bool SanitizedBuild();
