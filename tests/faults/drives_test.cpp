// Copies onto real drives, each an image the suite makes and mounts itself from a loop device:
// the exFAT, NTFS and FAT32 of sticks and external disks through their FUSE drivers, with names
// they refuse, names that differ only by case and dates far from now; btrfs, where a copy can
// share the source's blocks; ext4, for holes and extended attributes independent of the
// machine's own file system. An image can lie on vireon_testfs, which sees what reaches it.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/copy_worker.h"
#include "engine/run_state.h"
#include "platform/error_text.h"
#include "platform/folders.h"
#include "tests/faults/fault_support.h"
#include "tests/testfs/test_fs.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kSecond = 1'000'000'000;
constexpr time_t kTime = 1'710'072'001;  // an odd second in 2024, so a two-second step shows
constexpr long kNanoseconds = 123'456'789;  // finer than any drive keeps

std::string HoldText(const std::string& name, int code) {
  return name + " " + platform::ErrorText(code);
}

time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * kSecond + t.tv_nsec; }

// The files a run neither copied nor passed over: those given up.
int64_t FailedCount() {
  return static_cast<int64_t>(RunState.TotalCount.load()) -
         static_cast<int64_t>(RunState.CopyCount.load()) -
         static_cast<int64_t>(RunState.PassCount);
}

std::optional<std::string> Attribute(const std::string& path, const std::string& name) {
  char value[256];
  const ssize_t n = getxattr(path.c_str(), name.c_str(), value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

// Every extended attribute of the file whose name begins with prefix, with its value.
std::map<std::string, std::string> Attributes(const std::string& path, const std::string& prefix) {
  std::map<std::string, std::string> found;
  char names[4096];
  const ssize_t n = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const std::string name = names + at;
    if (name.rfind(prefix, 0) == 0) found[name] = Attribute(path, name).value_or("(unreadable)");
  }
  return found;
}

// Whether a folder lists an entry under exactly these bytes.
bool Listed(const std::string& folder, const std::string& name) {
  for (const auto& [relative, facts] : ReadTree(folder)) {
    if (relative == name) return true;
  }
  return false;
}

// What a drive does with names and attributes, found by trying them in a folder of its own that
// is gone again before the run, so the run's outcome is judged against the drive as it is.
struct DriveTraits {
  std::map<std::string, int> refusal;  // by name: the errno the drive refuses it with, or 0
  bool folds_case = false;             // "Probe.txt" is found as "PROBE.TXT"
  bool keeps_user_attributes = false;
};

DriveTraits Probe(const std::string& mount, const std::vector<std::string>& names) {
  DriveTraits traits;
  const std::string folder = mount + "/probe";
  EXPECT_EQ(mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      traits.refusal[name] = errno;
      continue;
    }
    close(fd);
    traits.refusal[name] = 0;
    // A name kept under other bytes than those given would be neither copied nor refused.
    EXPECT_TRUE(Listed(folder, name)) << Printable(name) << " is taken but listed otherwise";
    unlink(path.c_str());
  }
  const std::string twin = folder + "/Probe.txt";
  const int fd = open(twin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) close(fd);
  traits.folds_case = access((folder + "/PROBE.TXT").c_str(), F_OK) == 0;
  traits.keeps_user_attributes = setxattr(twin.c_str(), "user.probe", "1", 1, 0) == 0;
  unlink(twin.c_str());
  EXPECT_EQ(rmdir(folder.c_str()), 0) << std::strerror(errno);
  return traits;
}

// The traits in a failure message, so that a driver that changed can be told from a copy that
// went wrong.
std::string Describe(const DriveTraits& traits) {
  std::string text = "the drive";
  for (const auto& [name, code] : traits.refusal) {
    text += (code != 0 ? " refuses " + Printable(name) + " (" + platform::ErrorText(code) + ")"
                       : " takes " + Printable(name));
    text += ",";
  }
  text += traits.folds_case ? " ignores case," : " tells case apart,";
  text += traits.keeps_user_attributes ? " keeps user attributes" : " keeps no user attributes";
  return text;
}

// Runs on a drive of the test's own making; every held row is answered Cancel.
class DriveTest : public RunTest {
 protected:
  // Mounts a drive of this kind on tree/drive; the caller skips with why_not() where it is not ok.
  const Drive& MountDrive(DriveKind kind, int64_t mib) {
    drive_.emplace(kind, tree.Path(std::string(Drive::KindName(kind)) + ".img"),
                   tree.Path("drive"), mib);
    return *drive_;
  }

  // One run with every hold answered Cancel; the texts of the holds, sorted.
  std::vector<std::string> RunCancellingHolds(const std::string& src, const std::string& dst) {
    for (int n = 1; n <= kSlotTotal; ++n) window.row(n).Reset();
    Answerer answers(window, [](int, const std::string&) { return 2; });
    window.on_pump = [&] { answers.Poll(); };
    RunOnce(src, dst);
    window.on_pump = nullptr;
    std::sort(answers.texts.begin(), answers.texts.end());
    return answers.texts;
  }

  bool AnyRowShowedABar() {
    for (int n = 1; n <= kSlotTotal; ++n) {
      const std::vector<std::string> log = window.row(n).Log();
      if (std::find(log.begin(), log.end(), "bar:1") != log.end()) return true;
    }
    return false;
  }

  std::optional<Drive> drive_;
};

// ---- Sticks and external disks ----

struct RemovableDrive {
  DriveKind kind;
  const char* name;
  // Modification times arrive within this much of the source's. exfat-fuse keeps whole seconds,
  // though exFAT itself could keep hundredths.
  int64_t time_step_ns;
};

const RemovableDrive kRemovableDrives[] = {
    {DriveKind::kExfat, "exFAT", kSecond},
    {DriveKind::kNtfs, "NTFS", 100},
    {DriveKind::kFat32, "FAT32", 2 * kSecond},
};

// Names the drive in a failing case's message.
void PrintTo(const RemovableDrive& drive, std::ostream* out) { *out << drive.name; }

class DriveRemovableTest : public DriveTest,
                           public ::testing::WithParamInterface<RemovableDrive> {};

// One whole run onto the drive and one more: what the drive can hold arrives once, with its
// bytes and its date as near as the drive keeps dates; each name the drive refuses, and the
// second of two names it cannot tell apart, holds its row with the system's reason, is counted
// as failed, and does so again on the rerun without ever being counted as up to date.
TEST_P(DriveRemovableTest, CopiesWhatTheDriveCanHoldOnceAndHoldsTheRest) {
  const RemovableDrive& d = GetParam();
  if (!MountDrive(d.kind, 64).ok()) GTEST_SKIP() << drive_->why_not();
  const std::string mnt = drive_->folder();

  const struct {
    std::string path;
    std::string content;
    time_t seconds;
  } files[] = {
      {"nested/one/two/three/leaf.txt", "deep down", kTime},
      {"nested/one/half.txt", "half way", kTime},
      {"names/a:b.txt", "a colon", kTime},
      {"names/what?.txt", "a question mark", kTime},
      {"names/bad\xff.txt", "a name that is not UTF-8", kTime},
      // The later one is newer, whichever comes first: a copy that replaced its twin and one that
      // passed over it as up to date would both show.
      {"case/Readme.txt", "mixed case", kTime},
      {"case/README.txt", "CAPITALS, AND LONGER", kTime + 3600},
      {"dates/1999.txt", "last century", Utc(1999, 6, 15, 10, 20, 31)},
      {"dates/2043.txt", "the last year of a signed stamp", Utc(2043, 11, 30, 22, 45, 13)},
      {"dates/2050.txt", "beyond it", Utc(2050, 3, 9, 8, 7, 5)},
      {"kept.txt", "older than the copy on the drive", kTime},
      {"tagged.txt", "with a user attribute", kTime},
  };
  const std::string src = tree.MakeFolder("src") + "/";
  for (const auto& f : files) {
    tree.WriteFile("src/" + f.path, f.content);
    tree.SetTime("src/" + f.path, f.seconds, kNanoseconds);
  }
  // Above the bar threshold, so it is copied in several chunks with its row's bar showing.
  WriteWordFile(src + "nested/big.bin", 11 * kMiB, 7);
  tree.SetTime("src/nested/big.bin", kTime, kNanoseconds);
  ASSERT_EQ(setxattr((src + "tagged.txt").c_str(), "user.colour", "blue", 4, 0), 0)
      << "the source's file system takes no user attributes: " << std::strerror(errno);

  // A copy on the drive dated after 2043, newer than its source: it stays.
  const std::string dst = mnt + "/dst/";
  const std::string kept_content = "the newer copy on the drive";
  tree.WriteFile("drive/dst/kept.txt", kept_content);
  const time_t kept_time = Utc(2050, 7, 1, 12, 0, 1);
  tree.SetTime("drive/dst/kept.txt", kept_time, kNanoseconds);

  const std::vector<std::string> odd_names = {"a:b.txt", "what?.txt", "bad\xff.txt"};
  DriveTraits traits = Probe(mnt, odd_names);
  SCOPED_TRACE(Describe(traits));
  const TreeFacts source = ReadTree(src);
  ASSERT_EQ(source.size(), std::size(files) + 1) << "the source tree is incomplete";

  const std::vector<std::string> texts = RunCancellingHolds(src, dst);

  const TreeFacts copy = ReadTree(dst);
  std::vector<std::string> expected_texts;
  std::set<std::string> not_arrived{"kept.txt"};  // passed over, not copied
  for (const std::string& name : odd_names) {
    if (const int refused = traits.refusal[name]; refused != 0) {
      expected_texts.push_back(HoldText(name, refused));
      not_arrived.insert("names/" + name);
      EXPECT_EQ(copy.count("names/" + name), 0u) << Printable(name);
    }
  }
  if (traits.folds_case) {
    const bool mixed = copy.count("case/Readme.txt") != 0;
    const bool capitals = copy.count("case/README.txt") != 0;
    EXPECT_NE(mixed, capitals) << "exactly one of the twins arrives";
    const std::string second = mixed ? "README.txt" : "Readme.txt";
    expected_texts.push_back(HoldText(second, EEXIST));
    not_arrived.insert("case/" + second);
  }
  std::sort(expected_texts.begin(), expected_texts.end());
  EXPECT_EQ(texts, expected_texts);

  uint64_t arrived = 0;
  uint64_t arrived_bytes = 0;
  for (const auto& [path, facts] : source) {
    if (not_arrived.count(path) != 0) continue;
    SCOPED_TRACE(Printable(path));
    const auto found = copy.find(path);
    if (found == copy.end()) {
      ADD_FAILURE() << "missing at the destination";
      continue;
    }
    ++arrived;
    arrived_bytes += static_cast<uint64_t>(facts.size);
    EXPECT_EQ(found->second.size, facts.size);
    EXPECT_EQ(found->second.hash, facts.hash);
    EXPECT_LT(std::llabs(Nanoseconds(found->second.mtime) - Nanoseconds(facts.mtime)),
              d.time_step_ns)
        << "dated " << found->second.mtime.tv_sec << "." << found->second.mtime.tv_nsec
        << ", the source " << facts.mtime.tv_sec << "." << facts.mtime.tv_nsec;
  }
  for (const auto& [path, facts] : copy) {
    if (path != "kept.txt" && (source.count(path) == 0 || not_arrived.count(path) != 0))
      ADD_FAILURE() << "at the destination without a copy to come from: " << Printable(path);
  }
  EXPECT_EQ(ReadWholeFile(dst + "kept.txt"), kept_content);
  EXPECT_LT(std::llabs(Nanoseconds(ModificationTime(dst + "kept.txt")) -
                       (int64_t{kept_time} * kSecond + kNanoseconds)),
            d.time_step_ns);
  if (traits.keeps_user_attributes) {
    EXPECT_EQ(Attribute(dst + "tagged.txt", "user.colour"), std::optional<std::string>("blue"));
  }

  EXPECT_EQ(RunState.TotalCount.load(), source.size());
  EXPECT_EQ(RunState.CopyCount.load(), arrived);
  EXPECT_EQ(RunState.CopyBytes.load(), arrived_bytes);
  EXPECT_EQ(RunState.PassCount, 1u);
  EXPECT_EQ(FailedCount(), static_cast<int64_t>(expected_texts.size()));
  EXPECT_TRUE(AnyRowShowedABar());
  EXPECT_EQ(HiddenEntries(mnt), std::vector<std::string>{});

  // Again: nothing is copied, what arrived is passed over, the rest holds as before.
  const TreeFacts first = ReadTree(dst);
  const std::vector<std::string> rerun_texts = RunCancellingHolds(src, dst);
  EXPECT_EQ(rerun_texts, expected_texts);
  EXPECT_EQ(RunState.CopyCount.load(), 0u);
  EXPECT_EQ(RunState.CopyBytes.load(), 0u);
  EXPECT_EQ(RunState.PassCount, first.size());
  EXPECT_EQ(FailedCount(), static_cast<int64_t>(expected_texts.size()));
  ExpectSameTrees(first, ReadTree(dst));
  EXPECT_EQ(HiddenEntries(mnt), std::vector<std::string>{});
}

// Two source folders whose names differ only by case, onto a drive that ignores case: the folder
// listed first arrives whole; the other is never merged into it. Its files hold with "File
// exists" and count as failed, nothing of it is compared with or replaces a file of the first,
// and no folder of its is made inside the first; on the rerun the same. Where the drive tells
// case apart, both arrive.
TEST_P(DriveRemovableTest, FoldersWhoseNamesDifferOnlyByCaseAreNeverMerged) {
  const RemovableDrive& d = GetParam();
  if (!MountDrive(d.kind, 64).ok()) GTEST_SKIP() << drive_->why_not();
  const std::string mnt = drive_->folder();
  const DriveTraits traits = Probe(mnt, {});
  SCOPED_TRACE(Describe(traits));

  const struct {
    std::string path;
    std::string content;
    time_t seconds;
  } files[] = {
      {"Photos/a.jpg", "only in Photos", Utc(2022, 5, 1, 9, 0, 1)},
      {"Photos/b.jpg", "the 2022 b.jpg", Utc(2022, 5, 1, 9, 0, 1)},
      {"PHOTOS/b.jpg", "the 2019 b.jpg, longer", Utc(2019, 5, 1, 9, 0, 1)},
      {"PHOTOS/sub/c.jpg", "below the capitals", Utc(2019, 5, 1, 9, 0, 1)},
  };
  const std::string src = tree.MakeFolder("src") + "/";
  for (const auto& f : files) {
    tree.WriteFile("src/" + f.path, f.content);
    tree.SetTime("src/" + f.path, f.seconds);
  }
  const TreeFacts source = ReadTree(src);
  const std::string dst = mnt + "/dst/";

  const std::vector<std::string> texts = RunCancellingHolds(src, dst);

  std::set<std::string> expected;
  std::vector<std::string> expected_texts;
  bool mixed_first = true;
  if (!traits.folds_case) {
    for (const auto& [path, facts] : source) expected.insert(path);
  } else {
    // The spelling that arrived is the one the walk met first.
    mixed_first = Listed(dst, "Photos/a.jpg");
    ASSERT_NE(mixed_first, Listed(dst, "PHOTOS/b.jpg")) << "exactly one spelling arrives";
    const std::string first = mixed_first ? "Photos/" : "PHOTOS/";
    for (const auto& [path, facts] : source) {
      if (path.rfind(first, 0) == 0) {
        expected.insert(path);
      } else {
        expected_texts.push_back(HoldText(path.substr(path.rfind('/') + 1), EEXIST));
      }
    }
  }
  std::sort(expected_texts.begin(), expected_texts.end());
  const TreeFacts copy = ReadTree(dst);
  std::set<std::string> arrived;
  for (const auto& [path, facts] : copy) {
    arrived.insert(path);
    const auto from = source.find(path);
    if (from == source.end()) continue;
    EXPECT_EQ(facts.hash, from->second.hash) << path << " holds another file's bytes";
  }
  EXPECT_EQ(arrived, expected);
  EXPECT_EQ(texts, expected_texts);
  EXPECT_EQ(RunState.CopyCount.load(), expected.size());
  EXPECT_EQ(FailedCount(), static_cast<int64_t>(expected_texts.size()));
  if (traits.folds_case && mixed_first) {
    // No folder of the capitals' was made inside the first.
    EXPECT_NE(access((dst + "Photos/sub").c_str(), F_OK), 0);
  }

  const std::vector<std::string> rerun_texts = RunCancellingHolds(src, dst);
  EXPECT_EQ(rerun_texts, expected_texts);
  EXPECT_EQ(RunState.CopyCount.load(), 0u);
  EXPECT_EQ(RunState.PassCount, expected.size());
  EXPECT_EQ(FailedCount(), static_cast<int64_t>(expected_texts.size()));
  ExpectSameTrees(copy, ReadTree(dst));
  EXPECT_EQ(HiddenEntries(mnt), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Drive, DriveRemovableTest, ::testing::ValuesIn(kRemovableDrives),
                         [](const ::testing::TestParamInfo<RemovableDrive>& info) {
                           return std::string(info.param.name);
                         });

// ---- What lies under a drive ----

struct DriveUnder {
  DriveKind kind;
  int64_t mib;
  const char* type;        // the mount's type in the kernel's table
  bool names_its_device;   // the table gives the loop device as the mount's source
  bool fsync_reaches_device;  // a file's fsync writes its data to the device before it returns
};

const DriveUnder kDrivesUnder[] = {
    {DriveKind::kExfat, 64, "fuseblk", true, true},
    {DriveKind::kNtfs, 64, "fuseblk", true, true},
    // fusefat opens the device as a file and gives its own name as the source; its fsync writes
    // nothing to the device, so what it wrote gets there once it lets the device go.
    {DriveKind::kFat32, 64, "fuse.fusefat", false, false},
    {DriveKind::kBtrfs, 256, "btrfs", true, true},
    {DriveKind::kExt4, 64, "ext4", true, true},
};

void PrintTo(const DriveUnder& drive, std::ostream* out) { *out << Drive::KindName(drive.kind); }

struct MountEntry {
  std::string type;
  std::string source;
};

// The kernel's entry for the mount on folder (a real path); empty when there is none.
MountEntry MountOn(const std::string& folder) {
  std::ifstream table("/proc/self/mountinfo");
  MountEntry found;
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
    // The table writes a space, tab, newline and backslash as three octal digits.
    std::string point;
    for (size_t i = 0; i < fields[4].size(); ++i) {
      if (fields[4][i] == '\\' && i + 3 < fields[4].size()) {
        point += static_cast<char>(std::stoi(fields[4].substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += fields[4][i];
      }
    }
    // The last mount on a folder is the one seen there.
    if (point == folder) found = {dash[1], dash[2]};
  }
  return found;
}

// Whether some process holds the device open, as a FUSE driver holds the device it serves.
bool OpenInAProcess(const std::string& device) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
    std::error_code gone;  // a process may end while it is looked at
    for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", gone)) {
      if (fs::read_symlink(fd.path(), gone) == device) return true;
    }
  }
  return false;
}

class DriveUnderTest : public RunTest, public ::testing::WithParamInterface<DriveUnder> {};

// Each kind is mounted from a loop device attached to its image, as a stick is from its device,
// and the image may lie on vireon_testfs: a file written on the drive reaches the image there,
// within its fsync where the driver flushes, and by the time the drive is gone in any case.
TEST_P(DriveUnderTest, MountedFromALoopDeviceOverAnImageOnTestFs) {
  const DriveUnder& d = GetParam();
  if (const std::string why = TestFs::WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  const std::string marker = "the bytes of a file on the stick";
  TestFsOptions options;
  options.log = tree.Path("log");
  options.watch = {marker};
  TestFs under(tree.Path("back"), tree.Path("under"), options);
  ASSERT_TRUE(under.ok()) << under.why_not();
  const std::string image = under.mount() + "/stick.img";
  std::optional<Drive> drive;
  drive.emplace(d.kind, image, tree.Path("drive"), d.mib);
  if (!drive->ok()) GTEST_SKIP() << drive->why_not();

  const std::string folder = platform::ResolvedPath(drive->folder());
  const MountEntry entry = MountOn(folder);
  EXPECT_EQ(entry.type, d.type) << "mounted from " << entry.source;
  ASSERT_EQ(drive->device().rfind("/dev/loop", 0), 0u) << drive->device();
  if (d.names_its_device) {
    EXPECT_EQ(entry.source, drive->device());
  }
  if (entry.type.rfind("fuse", 0) == 0) {
    EXPECT_TRUE(OpenInAProcess(drive->device())) << "the driver does not read the loop device";
  }
  const std::string loop_name = drive->device().substr(std::string("/dev/").size());
  std::string backing = ReadWholeFile("/sys/block/" + loop_name + "/loop/backing_file");
  while (!backing.empty() && backing.back() == '\n') backing.pop_back();
  EXPECT_EQ(backing, platform::ResolvedPath(image));

  // The marker in a cluster of its own, away from the start of the file and from any sector's
  // end (NTFS stamps the last bytes of each sector of its records).
  std::string content(64 * 1024, 'x');
  content.replace(8192, marker.size(), marker);
  const size_t mark = under.Requests().size();
  const int fd = open((folder + "/file.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
  auto reached = [&](const std::vector<TestFsRequest>& requests) {
    for (const TestFsRequest& r : requests) {
      if (r.kind == "WRITE" && r.path == "/stick.img" && r.Has("saw=0")) return true;
    }
    return false;
  };
  if (d.fsync_reaches_device) {
    EXPECT_TRUE(reached(under.Requests(mark))) << "not on the image once fsync returned";
  }
  close(fd);
  EXPECT_EQ(ReadWholeFile(folder + "/file.bin"), content);

  drive.reset();
  // Once the file system under it has ended, its log is whole.
  EXPECT_TRUE(under.Stop()) << under.output();
  EXPECT_TRUE(reached(under.Requests(mark))) << "not on the image once the drive was gone";
}

INSTANTIATE_TEST_SUITE_P(Drive, DriveUnderTest, ::testing::ValuesIn(kDrivesUnder),
                         [](const ::testing::TestParamInfo<DriveUnder>& info) {
                           return std::string(Drive::KindName(info.param.kind));
                         });

// ---- Images on the kernel's own file systems ----

struct Extent {
  uint64_t logical = 0;
  uint64_t physical = 0;
  uint64_t length = 0;
  uint32_t flags = 0;
};

// The file's extents as the file system reports them once its data is on the drive.
std::vector<Extent> Extents(const std::string& path) {
  std::vector<Extent> extents;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return extents;
  }
  constexpr uint32_t kBatch = 128;
  std::vector<uint64_t> buffer((sizeof(fiemap) + kBatch * sizeof(fiemap_extent)) / 8 + 1);
  uint64_t start = 0;
  for (bool last = false; !last;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      ADD_FAILURE() << "FIEMAP on " << path << ": " << std::strerror(errno);
      break;
    }
    if (map->fm_mapped_extents == 0) break;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      extents.push_back({e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
      if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
      start = e.fe_logical + e.fe_length;
    }
  }
  close(fd);
  return extents;
}

// Where on the drive the byte at this offset of the file lies.
std::optional<uint64_t> PhysicalAt(const std::vector<Extent>& extents, uint64_t offset) {
  for (const Extent& e : extents) {
    if (offset >= e.logical && offset < e.logical + e.length)
      return e.physical + (offset - e.logical);
  }
  return std::nullopt;
}

TEST_F(DriveTest, BtrfsCopySharesTheSourceBlocks) {
  if (!MountDrive(DriveKind::kBtrfs, 256).ok()) GTEST_SKIP() << drive_->why_not();
  const std::string mnt = drive_->folder();
  const std::string src = mnt + "/src/";
  const std::string dst = mnt + "/dst/";
  constexpr int64_t kSize = 32 * kMiB;
  tree.MakeFolder("drive/src");
  WriteWordFile(src + "large.bin", kSize, 3);
  tree.SetTime("drive/src/large.bin", kTime, kNanoseconds);

  EXPECT_EQ(RunCancellingHolds(src, dst), std::vector<std::string>{});
  ExpectSameTrees(ReadTree(src), ReadTree(dst));

  const std::vector<Extent> original = Extents(src + "large.bin");
  const std::vector<Extent> copy = Extents(dst + "large.bin");
  ASSERT_FALSE(copy.empty());
  uint64_t covered = 0;
  for (const Extent& e : copy) {
    covered += e.length;
    EXPECT_NE(e.flags & FIEMAP_EXTENT_SHARED, 0u)
        << "the extent at " << e.logical << " is not shared";
  }
  EXPECT_EQ(covered, static_cast<uint64_t>(kSize));
  // Every block of the copy is the source's block at the same place in the file.
  constexpr uint64_t kBlock = 4096;
  int elsewhere = 0;
  uint64_t first_elsewhere = 0;
  for (uint64_t at = 0; at < static_cast<uint64_t>(kSize); at += kBlock) {
    const std::optional<uint64_t> mine = PhysicalAt(copy, at);
    if (!mine || mine != PhysicalAt(original, at)) {
      if (elsewhere++ == 0) first_elsewhere = at;
    }
  }
  EXPECT_EQ(elsewhere, 0) << "blocks of the copy apart from the source's, the first at offset "
                          << first_elsewhere;
}

// Writes 1 MiB of words at each offset of a file of the given size, leaving holes between.
void WriteSparseFile(const std::string& path, int64_t size, const std::vector<int64_t>& offsets) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(ftruncate(fd, size), 0);
  std::vector<uint64_t> words(kMiB / 8);
  for (const int64_t offset : offsets) {
    for (size_t i = 0; i < words.size(); ++i)
      words[i] = (uint64_t{0x5a} << 40) ^
                 static_cast<uint64_t>(offset + static_cast<int64_t>(i) * 8);
    ASSERT_EQ(pwrite(fd, words.data(), kMiB, offset), static_cast<ssize_t>(kMiB));
  }
  close(fd);
}

int64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

TEST_F(DriveTest, Ext4SparseFileKeepsItsHoles) {
  // Room for a copy that fills the holes, so such a copy fails on its size rather than on ENOSPC.
  if (!MountDrive(DriveKind::kExt4, 400).ok()) GTEST_SKIP() << drive_->why_not();
  const std::string mnt = drive_->folder();
  const std::string src = tree.MakeFolder("drive/src") + "/";
  const std::string dst = mnt + "/dst/";
  const std::string by_cp = tree.MakeFolder("drive/cp") + "/";
  constexpr int64_t kSize = 256 * kMiB;
  ASSERT_NO_FATAL_FAILURE(
      WriteSparseFile(src + "sparse.bin", kSize, {0, 100 * kMiB, kSize - kMiB}));
  tree.SetTime("drive/src/sparse.bin", kTime, kNanoseconds);

  EXPECT_EQ(RunCancellingHolds(src, dst), std::vector<std::string>{});
  ExpectSameTrees(ReadTree(src), ReadTree(dst));

  std::string output;
  ASSERT_EQ(RunTool({"cp", "--sparse=auto", src + "sparse.bin", by_cp + "sparse.bin"}, &output), 0)
      << output;
  const int64_t cp_bytes = AllocatedBytes(by_cp + "sparse.bin");
  // Otherwise the comparison below would say nothing.
  ASSERT_LT(cp_bytes, kSize / 16) << "cp itself filled the holes";
  EXPECT_LE(AllocatedBytes(dst + "sparse.bin"), cp_bytes)
      << "the copy takes more room than cp's of the same file";
}

TEST_F(DriveTest, Ext4UserAttributesArriveAndOthersStay) {
  if (!MountDrive(DriveKind::kExt4, 64).ok()) GTEST_SKIP() << drive_->why_not();
  const std::string mnt = drive_->folder();
  const std::string src = tree.MakeFolder("drive/src") + "/";
  const std::string dst = mnt + "/dst/";
  tree.WriteFile("drive/src/tagged.txt", "tagged");
  tree.WriteFile("drive/src/sub/plain.txt", "plain");
  const std::string tagged = src + "tagged.txt";
  ASSERT_EQ(setxattr(tagged.c_str(), "user.colour", "blue", 4, 0), 0) << std::strerror(errno);
  ASSERT_EQ(setxattr(tagged.c_str(), "user.empty", "", 0, 0), 0) << std::strerror(errno);
  // Only root may set it, and a copy made by root must not carry it to whoever reads the drive.
  ASSERT_EQ(setxattr(tagged.c_str(), "trusted.vireon", "root only", 9, 0), 0)
      << std::strerror(errno);

  EXPECT_EQ(RunCancellingHolds(src, dst), std::vector<std::string>{});
  ExpectSameTrees(ReadTree(src), ReadTree(dst));

  const std::map<std::string, std::string> expected{{"user.colour", "blue"}, {"user.empty", ""}};
  EXPECT_EQ(Attributes(dst + "tagged.txt", "user."), expected);
  EXPECT_EQ(Attributes(dst + "tagged.txt", "trusted."), (std::map<std::string, std::string>{}));
  EXPECT_EQ(Attributes(dst + "sub/plain.txt", "user."), (std::map<std::string, std::string>{}));
}

}  // namespace
