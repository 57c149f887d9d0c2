// Copies onto sticks, as the stick sees them: each kind of drive is made on an image that lies on
// vireon_testfs, attached to a loop device and mounted as a stick is, and taken as external. The
// log of the file system under the image shows what reached the "device", and in which order:
// every file's data, then a flush of the device, then its name. A flush the device fails holds
// every file it concerned, none of them under its name.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/name_batch.h"
#include "engine/run_state.h"
#include "platform/error_text.h"
#include "tests/faults/fault_support.h"
#include "tests/testfs/test_fs.h"

namespace {

constexpr time_t kTime = 1'710'072'000;

// Files enough for more than one batch; every twentieth is watched on its way to the image.
constexpr int kFiles = static_cast<int>(NameBatch::kBatchFiles) + 40;
constexpr int kWatchEvery = 20;
constexpr int64_t kFileBytes = 24 * 1024;  // clusters of its own on every kind, never inline

std::string FileName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "N%03d.DAT", i);
  return name;
}

// The bytes that fill file i, found in any write of its data.
std::string DataMarker(int i) {
  char marker[24];
  std::snprintf(marker, sizeof marker, "<data of %03d>", i);
  return marker;
}

std::string Utf16(const std::string& ascii) {
  std::string wide;
  for (const char c : ascii) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return wide;
}

struct StickKind {
  DriveKind kind;
  int64_t mib;
  // What file i's real name looks like where the drive writes it into a folder; a temporary's
  // hidden name (".N000.DAT.vireon-...") never matches.
  std::vector<std::string> (*name_entries)(const std::string& name);
  // Why the order cannot hold on this kind whatever the copier does; null where it must.
  const char* why_not;
};

std::vector<std::string> Ext4Entries(const std::string& name) {
  // A directory entry: inode, record length, then the name's length and the file type (1,
  // regular file), then the name.
  return {std::string{static_cast<char>(name.size()), '\x01'} + name};
}

std::vector<std::string> BtrfsEntries(const std::string& name) {
  // A directory item ends in the name's length (16 bits), the type (1, regular file) and the
  // name; an inode reference in the length and the name.
  const std::string length{static_cast<char>(name.size()), '\0'};
  return {length + '\x01' + name, length + name};
}

std::vector<std::string> ExfatEntries(const std::string& name) {
  // A file name entry: its type 0xC1 and flags, then up to 15 UTF-16 characters.
  return {std::string("\xC1\x00", 2) + Utf16(name)};
}

std::vector<std::string> NtfsEntries(const std::string& name) {
  // A $FILE_NAME attribute, in the file's record and in its folder's index: the name's length in
  // characters and its name space (POSIX, Win32, DOS or both), then the UTF-16 name.
  std::vector<std::string> entries;
  for (const char space : {'\0', '\x01', '\x02', '\x03'})
    entries.push_back(std::string{static_cast<char>(name.size()), space} + Utf16(name));
  return entries;
}

std::vector<std::string> FatEntries(const std::string& name) {
  // The short entry: eight characters of name and three of extension, space-padded.
  const size_t dot = name.find('.');
  std::string entry = name.substr(0, dot);
  entry.resize(8, ' ');
  entry += name.substr(dot + 1);
  entry.resize(11, ' ');
  return {entry};
}

const StickKind kSticks[] = {
    {DriveKind::kExfat, 64, &ExfatEntries, nullptr},
    {DriveKind::kNtfs, 64, &NtfsEntries, nullptr},
    {DriveKind::kFat32, 64, &FatEntries,
     "fusefat answers fsync without writing anything: no flush made through the mount reaches "
     "the device"},
    {DriveKind::kExt4, 64, &Ext4Entries, nullptr},
    {DriveKind::kBtrfs, 256, &BtrfsEntries, nullptr},
};

void PrintTo(const StickKind& stick, std::ostream* out) { *out << Drive::KindName(stick.kind); }

class StickTest : public RunTest, public ::testing::WithParamInterface<StickKind> {
 protected:
  void SetUp() override {
    if (const std::string why = TestFs::WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  }

  // vireon_testfs under the image, with these options, then the drive on it.
  bool MountStick(TestFsOptions options) {
    under_.emplace(tree.Path("back"), tree.Path("under"), options);
    if (!under_->ok()) {
      ADD_FAILURE() << under_->why_not();
      return false;
    }
    drive_.emplace(GetParam().kind, under_->mount() + "/stick.img", tree.Path("stick"),
                   GetParam().mib);
    return drive_->ok();
  }

  // kFiles small files of their own bytes.
  std::string MakeSource() {
    const std::string src = tree.MakeFolder("src") + "/";
    for (int i = 0; i < kFiles; ++i) {
      std::string content;
      while (static_cast<int64_t>(content.size()) < kFileBytes) content += DataMarker(i);
      content.resize(static_cast<size_t>(kFileBytes));
      tree.WriteFile("src/" + FileName(i), content);
      tree.SetTime("src/" + FileName(i), kTime);
    }
    return src;
  }

  // Members in this order, so that the drive goes before the file system under its image, and
  // both before the tree.
  std::optional<TestFs> under_;
  std::optional<Drive> drive_;
};

INSTANTIATE_TEST_SUITE_P(Stick, StickTest, ::testing::ValuesIn(kSticks),
                         [](const ::testing::TestParamInfo<StickKind>& info) {
                           return std::string(Drive::KindName(info.param.kind));
                         });

// Where, in the requests on the image, each watched file's data was last written before its name
// first was, and where its name first was.
struct Arrival {
  std::optional<size_t> data;  // the last write of its data before its name
  std::optional<size_t> name;  // the first write of its name
};

TEST_P(StickTest, EveryFilesDataIsFlushedBeforeItsNameReachesTheDevice) {
  const StickKind& stick = GetParam();
  // The strings to watch: per watched file, its data, then its name as the drive writes it.
  std::vector<int> watched;
  std::vector<std::string> watch;
  std::map<int, int> owner;    // watched string -> file
  std::map<int, bool> is_name;  // watched string -> a name, not data
  for (int i = 0; i < kFiles; i += kWatchEvery) {
    watched.push_back(i);
    owner[static_cast<int>(watch.size())] = i;
    is_name[static_cast<int>(watch.size())] = false;
    watch.push_back(DataMarker(i));
    for (const std::string& entry : stick.name_entries(FileName(i))) {
      owner[static_cast<int>(watch.size())] = i;
      is_name[static_cast<int>(watch.size())] = true;
      watch.push_back(entry);
    }
  }
  TestFsOptions options;
  options.log = tree.Path("log");
  options.watch = watch;
  if (!MountStick(options)) GTEST_SKIP() << drive_->why_not();
  if (stick.why_not != nullptr) GTEST_SKIP() << stick.why_not;
  const std::string src = MakeSource();
  external = true;

  RunOnce(src, drive_->folder() + "/dst/");

  EXPECT_EQ(RunState.CopyCount.load(), static_cast<uint64_t>(kFiles));
  ExpectSameTrees(ReadTree(src), ReadTree(drive_->folder() + "/dst"));
  // Everything the drive still holds reaches the image as it goes.
  drive_.reset();
  ASSERT_TRUE(under_->Stop()) << under_->output();

  std::map<int, Arrival> arrivals;
  std::vector<size_t> flushes;
  const std::vector<TestFsRequest> requests = under_->Requests();
  for (size_t at = 0; at < requests.size(); ++at) {
    const TestFsRequest& r = requests[at];
    if (r.path != "/stick.img" || !r.error.empty()) continue;
    if (r.kind == "FSYNC") flushes.push_back(at);
    if (r.kind != "WRITE") continue;
    for (const std::string& word : r.words) {
      if (word.rfind("saw=", 0) != 0) continue;
      const int k = std::stoi(word.substr(4));
      Arrival& arrival = arrivals[owner.at(k)];
      if (is_name.at(k)) {
        if (!arrival.name) arrival.name = at;
      } else if (!arrival.name) {
        arrival.data = at;
      }
    }
  }
  for (const int i : watched) {
    SCOPED_TRACE(FileName(i));
    const Arrival& arrival = arrivals[i];
    ASSERT_TRUE(arrival.name) << "its name never reached the image";
    ASSERT_TRUE(arrival.data) << "its name reached the image before its data";
    const bool flushed_between =
        std::any_of(flushes.begin(), flushes.end(),
                    [&](size_t f) { return f > *arrival.data && f < *arrival.name; });
    EXPECT_TRUE(flushed_between) << "data at request " << *arrival.data << ", name at "
                                 << *arrival.name << ", no flush of the image between";
  }
}

// The kinds whose driver goes on after a flush of the device failed; the kernel's own file
// systems give up the whole drive (ext4 aborts its journal), and fusefat asks for no flush.
const StickKind kStickDriversThatGoOn[] = {kSticks[0], kSticks[1]};

class StickFlushFailureTest : public StickTest {};

INSTANTIATE_TEST_SUITE_P(Stick, StickFlushFailureTest, ::testing::ValuesIn(kStickDriversThatGoOn),
                         [](const ::testing::TestParamInfo<StickKind>& info) {
                           return std::string(Drive::KindName(info.param.kind));
                         });

// A device whose cache flush fails: the batch's flush fails, and each of its files holds its row
// with the system's text; none is under its name, and none is counted.
TEST_P(StickFlushFailureTest, AFlushTheDeviceFailsHoldsEveryFileOfTheBatch) {
  TestFsOptions options;
  options.fail_fsync_name = "failing";
  if (!MountStick(options)) GTEST_SKIP() << drive_->why_not();
  // Made and mounted, the image takes the name whose flushes fail.
  ASSERT_EQ(rename(tree.Path("back/stick.img").c_str(), tree.Path("back/failing.img").c_str()),
            0);
  const std::string src = tree.MakeFolder("src") + "/";
  for (int i = 0; i < 5; ++i) {
    tree.WriteFile("src/" + FileName(i), DataMarker(i));
    tree.SetTime("src/" + FileName(i), kTime);
  }
  external = true;
  Answerer answers(window, [](int, const std::string&) { return 2; });
  window.on_pump = [&] { answers.Poll(); };

  RunOnce(src, drive_->folder() + "/dst/");
  window.on_pump = nullptr;

  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(FileName(i) + " " + platform::ErrorText(EIO));
  std::sort(answers.texts.begin(), answers.texts.end());
  EXPECT_EQ(answers.texts, expected);
  EXPECT_TRUE(ReadTree(drive_->folder() + "/dst").empty());
  EXPECT_EQ(RunState.CopyCount.load(), 0u);
  EXPECT_EQ(RunState.WaitingCount.load(), 0u);
}

}  // namespace
