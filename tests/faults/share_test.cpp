// Copies onto a share, over the logging pass-through file system made to answer like one (names
// and attributes cached, listings with attributes): copies make their temporaries in staging
// folders of their own and leave none behind, ask for no change of mode the create already gave,
// and a rerun learns a folder's stamps from one listing instead of one lookup per file, without
// missing a file that has changed since.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/run_state.h"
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

class ShareRunTest : public RunTest {
 protected:
  void SetUp() override {
    const std::string why = TestFs::WhyNoFuse();
    if (!why.empty()) GTEST_SKIP() << why;
    SetExternalDestinationForTesting(false);
  }
  void TearDown() override {
    SetExternalDestinationForTesting(std::nullopt);
    RunTest::TearDown();
  }

  void Mount(TestFsOptions options = {}) {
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

TEST_F(ShareRunTest, CopiesAreMadeInStagingFoldersAndNoneIsLeftBehind) {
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
  int named = 0;
  std::set<std::string> mode_changed;
  std::set<std::string> temporaries_with_mode;
  for (const TestFsRequest& r : fs_->Requests()) {
    if (r.kind == "CREATE") {
      ++created;
      EXPECT_TRUE(InStaging(r.path)) << r.path;
    }
    if (r.kind == "RENAME" && r.error.empty()) {
      ++named;
      EXPECT_TRUE(InStaging(r.path)) << r.path;
      EXPECT_EQ(FolderOf(r.target).rfind("/dst/d", 0), 0u) << r.target;
      // Only the copy that replaces a file it found may replace; the others take free names.
      EXPECT_EQ(r.Has("noreplace"), r.target != "/dst/d1/f5.bin") << r.target;
    }
    if (r.kind == "SETATTR" && r.Has("mode")) temporaries_with_mode.insert(NameOf(r.path));
  }
  EXPECT_EQ(created, kFolders * kFilesPerFolder);
  EXPECT_EQ(named, kFolders * kFilesPerFolder);
  // The umask took group write from the one file that has it; the others got their bits with
  // the create.
  EXPECT_EQ(temporaries_with_mode.size(), size_t{kFolders});
  for (const std::string& name : temporaries_with_mode)
    EXPECT_EQ(name.rfind(".f3.bin.vireon-", 0), 0u) << name;
}

TEST_F(ShareRunTest, ARerunAsksOneListingPerFolderAndStillFindsWhatChanged) {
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

TEST_F(ShareRunTest, HeldCopiesThenStopLeaveNoStagingFolderBehind) {
  TestFsOptions options;
  options.fail_fsync_name = ".bin";
  Mount(options);
  const std::string src = MakeSource();
  // Written through, so that every copy's flush fails and holds its row; once six are held the
  // run is stopped.
  SetExternalDestinationForTesting(true);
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
TEST_F(ShareRunTest, ADriveThatRefusesRenamesAcrossFoldersStillGetsEveryFile) {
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
    if (r.kind == "RENAME" && r.error == "EXDEV") ++refused;
    if (r.kind == "CREATE" && !InStaging(r.path)) ++beside;
  }
  // Only copies already under way when the first refusal came were made twice.
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, RunState.SlotCount);
  EXPECT_EQ(beside, kFolders * kFilesPerFolder);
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
