// Copies onto a share, over the logging pass-through file system made to answer like one (names
// and attributes cached, listings with attributes), in three kinds: one that renames without
// replacing; one that refuses that, as sshfs and the kernel's NFS client do, and makes hard links;
// one that does neither, as exFAT and FAT. Copies make their temporaries in staging folders of
// their own and leave none behind, ask for no change of mode the create already gave, take their
// names in the way the share allows without asking again what it refused, hear a write error
// the share reports late before they take their names, and a rerun learns a folder's stamps from
// one listing instead of one lookup per file, without missing a file that has changed since. A
// run sweeps the staging folders that a killed run left, and never one that a live run uses.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/run_state.h"
#include "engine/staging.h"
#include "platform/drives.h"
#include "platform/error_text.h"
#include "platform/folders.h"
#include "platform/open_folder.h"
#include "tests/faults/fault_support.h"
#include "tests/testfs/test_fs.h"

namespace {

constexpr time_t kTime = 1'710'072'000;
constexpr int kFolders = 2;
constexpr int kFilesPerFolder = 8;

// The folder a request's path lies in, and the name it ends in.
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether path lies in one slot's folder of a run's staging folder: .../.vireon-staging-*/N.
bool InStaging(const std::string& path) {
  const std::string folder = FolderOf(path);
  const std::string run = FolderOf(folder);
  const std::string slot = NameOf(folder);
  return NameOf(run).rfind(".vireon-staging-", 0) == 0 && slot.size() == 1 && slot[0] >= '1' &&
         slot[0] <= '6';
}

// How a share lets a copy take a free name.
struct ShareKind {
  const char* name;
  bool refuse_noreplace;
  bool refuse_links;
};

const ShareKind kShareKinds[] = {
    {"Renames", false, false},
    {"Links", true, false},
    {"Neither", true, true},
};

// Names the share in a failing case's message.
void PrintTo(const ShareKind& kind, std::ostream* out) { *out << kind.name; }

class ShareRunTest : public RunTest {
 protected:
  void SetUp() override {
    const std::string why = TestFs::WhyNoFuse();
    if (!why.empty()) GTEST_SKIP() << why;
    external = false;
  }
  void TearDown() override {
    RunTest::TearDown();
  }

  void Mount(TestFsOptions options = {}, const ShareKind& kind = kShareKinds[0]) {
    options.refuse_noreplace = kind.refuse_noreplace;
    options.refuse_links = kind.refuse_links;
    options.log = tree.Path("requests.log");
    options.cache_s = 1;
    options.readdirplus = true;
    fs_.emplace(tree.Path("backing"), tree.Path("share"), options);
    ASSERT_TRUE(fs_->ok()) << fs_->why_not();
  }

  // Two folders of files, all 0644 but one that the group may write, and one file that replaces
  // an older copy already on the share.
  std::string MakeSource() {
    const std::string src = tree.MakeFolder("src") + "/";
    for (int f = 0; f < kFolders; ++f) {
      tree.MakeFolder("src/d" + std::to_string(f));
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string name = "d" + std::to_string(f) + "/f" + std::to_string(i) + ".bin";
        WriteWordFile(src + name, 1000 * (i + 1), static_cast<uint32_t>(10 * f + i));
        EXPECT_EQ(chmod((src + name).c_str(), i == 3 ? 0664 : 0644), 0);
        tree.SetTime("src/" + name, kTime + i);
      }
    }
    tree.WriteFile("backing/dst/d1/f5.bin", "an older copy");
    tree.SetTime("backing/dst/d1/f5.bin", kTime - 3600);
    return src;
  }

  std::optional<TestFs> fs_;
};

class ShareKindTest : public ShareRunTest, public ::testing::WithParamInterface<ShareKind> {
 protected:
  void Mount(TestFsOptions options = {}) { ShareRunTest::Mount(options, GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Share, ShareKindTest, ::testing::ValuesIn(kShareKinds),
                         [](const ::testing::TestParamInfo<ShareKind>& info) {
                           return std::string(info.param.name);
                         });

// Requests of a kind that failed with this error.
int Failed(const std::vector<TestFsRequest>& requests, const std::string& kind,
           const std::string& error) {
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
    return r.kind == kind && r.error == error;
  }));
}

TEST_P(ShareKindTest, CopiesAreMadeInStagingFoldersAndNoneIsLeftBehind) {
  const ShareKind& kind = GetParam();
  const mode_t umask_before = umask(022);
  Mount();
  const std::string src = MakeSource();

  RunOnce(src, fs_->mount() + "/dst/");
  umask(umask_before);

  EXPECT_EQ(RunState.CopyCount.load(), uint64_t{kFolders * kFilesPerFolder});
  ExpectSameTrees(ReadTree(src), ReadTree(tree.Path("backing/dst")));
  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string name = "d" + std::to_string(f) + "/f" + std::to_string(i) + ".bin";
      EXPECT_EQ(PermissionBits(tree.Path("backing/dst/" + name)), i == 3 ? 0664u : 0644u)
          << name;
    }
  }
  EXPECT_EQ(HiddenEntries(tree.Path("backing/dst")), std::vector<std::string>{});

  int created = 0;
  std::set<std::string> named;
  std::set<std::string> temporaries_with_mode;
  const std::vector<TestFsRequest> requests = fs_->Requests();
  for (const TestFsRequest& r : requests) {
    if (r.kind == "CREATE") {
      ++created;
      EXPECT_TRUE(InStaging(r.path)) << r.path;
    }
    if ((r.kind == "RENAME" || r.kind == "LINK") && r.error.empty()) {
      EXPECT_TRUE(named.insert(r.target).second) << r.target << " named twice";
      EXPECT_TRUE(InStaging(r.path)) << r.path;
      EXPECT_EQ(FolderOf(r.target).rfind("/dst/d", 0), 0u) << r.target;
      // Only the copy that replaces a file it found may replace; the others take free names,
      // by the means the share allows.
      const bool replaces = r.target == "/dst/d1/f5.bin";
      const std::string means = replaces                 ? "RENAME"
                                : !kind.refuse_noreplace ? "RENAME noreplace"
                                : !kind.refuse_links     ? "LINK"
                                                         : "RENAME";
      EXPECT_EQ(r.kind + (r.Has("noreplace") ? " noreplace" : ""), means) << r.target;
    }
    if (r.kind == "SETATTR" && r.Has("mode")) temporaries_with_mode.insert(NameOf(r.path));
  }
  EXPECT_EQ(created, kFolders * kFilesPerFolder);
  EXPECT_EQ(named.size(), size_t{kFolders * kFilesPerFolder});
  // What the share refused is asked again only by copies already under way when the first
  // refusal came, never by each copy of the run.
  EXPECT_LE(Failed(requests, "RENAME", "EINVAL"), kind.refuse_noreplace ? RunState.SlotCount : 0);
  EXPECT_LE(Failed(requests, "LINK", "EPERM"), kind.refuse_links ? RunState.SlotCount : 0);
  // The umask took group write from the one file that has it; the others got their bits with
  // the create.
  EXPECT_EQ(temporaries_with_mode.size(), size_t{kFolders});
  for (const std::string& name : temporaries_with_mode)
    EXPECT_EQ(name.rfind(".f3.bin.vireon-", 0), 0u) << name;
}

TEST_P(ShareKindTest, ARerunAsksOneListingPerFolderAndStillFindsWhatChanged) {
  Mount();
  const std::string src = MakeSource();
  RunOnce(src, fs_->mount() + "/dst/");
  ASSERT_EQ(RunState.CopyCount.load(), uint64_t{kFolders * kFilesPerFolder});

  // One source file changes, and a file of the copy is taken away behind the share's back.
  WriteWordFile(src + "d0/f2.bin", 5000, 99);
  tree.SetTime("src/d0/f2.bin", kTime + 100);
  ASSERT_EQ(unlink(tree.Path("backing/dst/d1/f6.bin").c_str()), 0);
  const size_t mark = fs_->Requests().size();

  RunOnce(src, fs_->mount() + "/dst/");

  EXPECT_EQ(RunState.CopyCount.load(), 2u);
  EXPECT_EQ(RunState.PassCount, uint64_t{kFolders * kFilesPerFolder - 2});
  ExpectSameTrees(ReadTree(src), ReadTree(tree.Path("backing/dst")));
  int listings = 0;
  std::vector<std::string> files_looked_up;
  for (const TestFsRequest& r : fs_->Requests(mark)) {
    if (r.kind == "READDIRPLUS" && FolderOf(r.path) == "/dst") ++listings;
    // Looking a file up by name is what the listing is there to spare.
    if (r.kind == "LOOKUP" && NameOf(r.path).rfind(".f", 0) != 0 &&
        r.path.find(".bin") != std::string::npos && !InStaging(r.path))
      files_looked_up.push_back(r.path);
  }
  EXPECT_GE(listings, kFolders);
  // The two copies look their own names up as they take them, and nothing else is asked.
  std::sort(files_looked_up.begin(), files_looked_up.end());
  files_looked_up.erase(std::unique(files_looked_up.begin(), files_looked_up.end()),
                        files_looked_up.end());
  EXPECT_EQ(files_looked_up, (std::vector<std::string>{"/dst/d0/f2.bin", "/dst/d1/f6.bin"}));
}

TEST_P(ShareKindTest, HeldCopiesThenStopLeaveNoStagingFolderBehind) {
  TestFsOptions options;
  options.fail_fsync_name = ".bin";
  Mount(options);
  const std::string src = MakeSource();
  // Written through, so that every copy's flush fails and holds its row; once six are held the
  // run is stopped.
  external = true;
  window.on_pump = [] {
    int held = 0;
    for (int n = 1; n <= RunState.SlotCount; ++n) held += Slot(n).Held.load() ? 1 : 0;
    if (held == RunState.SlotCount) RunState.CancelFlag.store(1);
  };

  RunOnce(src, fs_->mount() + "/dst/");

  EXPECT_EQ(RunState.CancelFlag.load(), 1);
  EXPECT_EQ(RunState.CopyCount.load(), 0u);
  EXPECT_EQ(HiddenEntries(tree.Path("backing/dst")), std::vector<std::string>{});
  EXPECT_EQ(HiddenEntries(tree.Path("backing/dst/d0")), std::vector<std::string>{});
  // The older copy is still there, untouched.
  EXPECT_EQ(ReadWholeFile(tree.Path("backing/dst/d1/f5.bin")), "an older copy");
}

// A union file system (mergerfs) refuses a rename between folders that lie on different drives:
// the copies that met the refusal are made again beside their files, and the run makes no more
// temporaries in staging folders.
TEST_P(ShareKindTest, ADriveThatRefusesRenamesAcrossFoldersStillGetsEveryFile) {
  TestFsOptions options;
  options.rename_within_folders = true;
  Mount(options);
  const std::string src = MakeSource();

  RunOnce(src, fs_->mount() + "/dst/");

  EXPECT_EQ(RunState.CopyCount.load(), uint64_t{kFolders * kFilesPerFolder});
  ExpectSameTrees(ReadTree(src), ReadTree(tree.Path("backing/dst")));
  EXPECT_EQ(HiddenEntries(tree.Path("backing/dst")), std::vector<std::string>{});
  for (int f = 0; f < kFolders; ++f)
    EXPECT_EQ(HiddenEntries(tree.Path("backing/dst/d" + std::to_string(f))),
              std::vector<std::string>{});
  int refused = 0;
  int beside = 0;
  for (const TestFsRequest& r : fs_->Requests()) {
    if ((r.kind == "RENAME" || r.kind == "LINK") && r.error == "EXDEV") ++refused;
    if (r.kind == "CREATE" && !InStaging(r.path)) ++beside;
  }
  // Only copies already under way when the first refusal came were made twice.
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, RunState.SlotCount);
  EXPECT_EQ(beside, kFolders * kFilesPerFolder);
}

// A share reports a write it could not make late: at the flush of the file's close (sshfs, NFS,
// SMB), or, for a drive that is written through, at its fsync. Either way the copy holds with
// the system's text before it has a name, and nothing stands under the real name.
TEST_P(ShareKindTest, AWriteErrorTheShareReportsLateHoldsAndLeavesNoFile) {
  const struct {
    const char* what;
    bool fail_flush;  // else fsync
    bool external;
  } cases[] = {
      {"flush", true, false},
      {"fsync of a drive written through", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestFsOptions options;
    (c.fail_flush ? options.fail_flush_name : options.fail_fsync_name) = "f3.bin";
    Mount(options);
    const std::string src = MakeSource();
    external = c.external;
    for (int n = 1; n <= kSlotTotal; ++n) window.row(n).Reset();
    Answerer answers(window, [](int, const std::string&) { return 2; });
    window.on_pump = [&] { answers.Poll(); };

    RunOnce(src, fs_->mount() + "/dst/");
    window.on_pump = nullptr;

    const std::string held = "f3.bin " + platform::ErrorText(EIO);
    EXPECT_EQ(answers.texts, (std::vector<std::string>(kFolders, held)));
    EXPECT_EQ(RunState.CopyCount.load(), uint64_t{kFolders * (kFilesPerFolder - 1)});
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = tree.Path("backing/dst/d" + std::to_string(f));
      EXPECT_FALSE(PathExists(folder + "/f3.bin")) << folder;
      EXPECT_EQ(ReadWholeFile(folder + "/f2.bin"), ReadWholeFile(src + "d" + std::to_string(f) +
                                                                 "/f2.bin"));
      EXPECT_EQ(HiddenEntries(folder), std::vector<std::string>{});
    }
    EXPECT_EQ(HiddenEntries(tree.Path("backing/dst")), std::vector<std::string>{});

    fs_.reset();
    std::filesystem::remove_all(tree.Path("backing"));
    std::filesystem::remove_all(tree.Path("src"));
  }
}

// A run killed while it copies leaves its staging folder on the share; the next run sweeps it,
// and leaves alone a folder a live run holds and whatever in such a folder runs never make.
TEST_F(ShareRunTest, ARunSweepsTheStagingFolderAKilledRunLeft) {
  TestFsOptions options;
  options.bandwidth_bytes = 16 * 1024 * 1024;
  Mount(options);
  const std::string src = tree.MakeFolder("src") + "/";
  for (int i = 0; i < 4; ++i) {
    WriteWordFile(src + "f" + std::to_string(i) + ".bin", 8 * 1024 * 1024, 40 + i);
    tree.SetTime("src/f" + std::to_string(i) + ".bin", kTime);
  }
  const std::string dst = fs_->mount() + "/dst/";
  const std::string backing = tree.Path("backing/dst");

  // The driver is killed once a temporary in its staging folder holds data.
  const DriverProcess driver = StartDriver({src, dst});
  ASSERT_GT(driver.pid, 0);
  std::string killed;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (killed.empty() && std::chrono::steady_clock::now() < give_up) {
    for (const std::string& name : HiddenEntries(backing)) {
      if (name.rfind(kStagingPrefix, 0) != 0) continue;
      // Its slots' folders, and the temporaries in them.
      for (const std::string& temporary : HiddenEntries(backing + "/" + name)) {
        struct stat st;
        if (stat((backing + "/" + name + "/" + temporary).c_str(), &st) == 0 && st.st_size > 0)
          killed = name;
      }
    }
    if (killed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(driver.pid, SIGKILL);
  const DriverResult result = FinishDriver(driver);
  ASSERT_FALSE(killed.empty()) << "the run never staged a copy: " << result.output;
  ASSERT_FALSE(result.exited) << "the run ended before it was killed";
  ASSERT_FALSE(HiddenEntries(backing + "/" + killed).empty());

  // A run of this machine (the killed one's tag) that lives: its folder is locked.
  const std::string tag = killed.substr(sizeof kStagingPrefix - 1, 9);
  const std::string live = std::string(kStagingPrefix) + tag + "live01";
  tree.WriteFile("backing/dst/" + live + "/1/.f0.bin.vireon-Ab12cd", "being written");
  const int lock = open((dst + live).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  // A left-over folder that holds something no run makes: only the run's names go.
  const std::string mixed = std::string(kStagingPrefix) + tag + "mixed1";
  tree.WriteFile("backing/dst/" + mixed + "/2/.f1.bin.vireon-Cd34ef", "partial");
  tree.WriteFile("backing/dst/" + mixed + "/notes.txt", "someone's");

  RunOnce(src, dst);
  close(lock);

  EXPECT_EQ(RunState.CopyCount.load(), 4u);
  const TreeFacts arrived = ReadTree(backing);
  EXPECT_EQ(HiddenEntries(backing), (std::vector<std::string>{live, mixed}));
  EXPECT_EQ(ReadWholeFile(backing + "/" + live + "/1/.f0.bin.vireon-Ab12cd"), "being written");
  EXPECT_EQ(HiddenEntries(backing + "/" + mixed), std::vector<std::string>{});
  EXPECT_EQ(ReadWholeFile(backing + "/" + mixed + "/notes.txt"), "someone's");
  EXPECT_FALSE(PathExists(backing + "/" + mixed + "/2"));
}

// A folder made below folders the kernel already knows costs one lookup and the mkdir: the levels
// above are not asked for again (a mkdir's own lookup always goes to the share).
TEST_F(ShareRunTest, MakingAFolderAsksOnlyForTheLevelThatIsMissing) {
  Mount();
  tree.MakeFolder("backing/a/b/c");
  ASSERT_TRUE(platform::FolderExists(fs_->mount() + "/a/b/c"));
  const size_t mark = fs_->Requests().size();

  platform::MakeFolders(fs_->mount() + "/a/b/c/d/");

  EXPECT_TRUE(platform::FolderExists(tree.Path("backing/a/b/c/d")));
  std::vector<std::string> asked;
  for (const TestFsRequest& r : fs_->Requests(mark)) asked.push_back(r.kind + " " + r.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"LOOKUP /a/b/c/d", "MKDIR /a/b/c/d"}));
}

// What the walk asks of a folder to decide how to treat it: a share or not, and on which mount.
TEST_F(ShareRunTest, TellsAShareFromALocalFolderAndOneMountFromAnother) {
  Mount();
  tree.MakeFolder("backing/a");
  tree.MakeFolder("backing/b");
  const platform::OpenFolder local(tree.root());
  const platform::OpenFolder a(fs_->mount() + "/a");
  const platform::OpenFolder b(fs_->mount() + "/b");
  ASSERT_TRUE(local.is_open() && a.is_open() && b.is_open());

  EXPECT_FALSE(platform::IsRemoteFolder(local.fd()));
  EXPECT_TRUE(platform::IsRemoteFolder(a.fd()));
  EXPECT_NE(platform::MountOf(a.fd()), 0u);
  EXPECT_EQ(platform::MountOf(a.fd()), platform::MountOf(b.fd()));
  EXPECT_NE(platform::MountOf(a.fd()), platform::MountOf(local.fd()));
}

}  // namespace
