// Copies onto a drive that may be pulled out, over the logging pass-through file system: every
// copy's data is flushed before the file takes its name, a flush that fails holds the row, and a
// run killed at any moment leaves only whole files under their names. Onto any other drive no
// copy is flushed.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "engine/run_figures.h"
#include "engine/run_state.h"
#include "platform/error_text.h"
#include "tests/faults/fault_support.h"
#include "tests/testfs/test_fs.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr time_t kTime = 1'710'072'000;

// The name a request's path ends in.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A run onto the pass-through file system mounted over a backing folder.
class ExternalRunTest : public RunTest {
 protected:
  void SetUp() override {
    const std::string why = TestFs::WhyNoFuse();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  bool Mount(const TestFsOptions& options) {
    fs_.emplace(tree.Path("backing"), tree.Path("drive"), options);
    return fs_->ok();
  }

  // A small tree: files below and above a chunk, one in a folder, one replacing an older copy.
  std::string MakeSource() {
    const std::string src = tree.MakeFolder("src") + "/";
    tree.WriteFile("src/small.txt", "small");
    tree.WriteFile("src/sub/inner.txt", "inner");
    WriteWordFile(src + "large.bin", 9 * kMiB, 3);
    tree.WriteFile("src/newer.txt", "the newer one");
    for (const char* name : {"small.txt", "sub/inner.txt", "large.bin", "newer.txt"})
      tree.SetTime(std::string("src/") + name, kTime);
    tree.WriteFile("backing/dst/newer.txt", "older");
    tree.SetTime("backing/dst/newer.txt", kTime - 3600);
    return src;
  }

  std::optional<TestFs> fs_;
};

// For each file that took its name at the destination: whether its temporary was flushed first.
std::map<std::string, bool> FlushedBeforeNamed(const std::vector<TestFsRequest>& requests) {
  std::map<std::string, bool> flushed;
  std::map<std::string, bool> temporary_flushed;  // by the temporary's path
  for (const TestFsRequest& r : requests) {
    if (r.kind == "FSYNC" && r.error.empty()) temporary_flushed[r.path] = true;
    if ((r.kind == "RENAME" || r.kind == "LINK") && r.error.empty() && !r.target.empty() &&
        NameOf(r.target)[0] != '.')
      flushed[NameOf(r.target)] = temporary_flushed[r.path];
  }
  return flushed;
}

class FlushOrderTest : public ExternalRunTest, public testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Drives, FlushOrderTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("External") : std::string("Internal");
                         });

TEST_P(FlushOrderTest, OnlyAnExternalDriveFlushesEachCopyBeforeItTakesItsName) {
  const bool external = GetParam();
  TestFsOptions options;
  options.log = tree.Path("requests.log");
  ASSERT_TRUE(Mount(options)) << fs_->why_not();
  const std::string src = MakeSource();
  this->external = external;

  RunOnce(src, fs_->mount() + "/dst/");

  EXPECT_EQ(RunState.CopyCount.load(), 4u);
  ExpectSameTrees(ReadTree(src), ReadTree(tree.Path("backing/dst")));
  const std::vector<TestFsRequest> requests = fs_->Requests();
  const std::map<std::string, bool> flushed = FlushedBeforeNamed(requests);
  EXPECT_EQ(flushed.size(), 4u);
  for (const auto& [name, was] : flushed) EXPECT_EQ(was, external) << name;
  if (!external) {
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const TestFsRequest& r) { return r.kind == "FSYNC"; }),
              0);
  }
}

TEST_F(ExternalRunTest, AFlushThatFailsHoldsTheRowAndTheFileNeverTakesItsName) {
  TestFsOptions options;
  options.fail_fsync_name = "large.bin";
  ASSERT_TRUE(Mount(options)) << fs_->why_not();
  const std::string src = MakeSource();
  external = true;
  Answerer answers(window, [](int, const std::string&) { return 2; });
  window.on_pump = [&] { answers.Poll(); };

  RunOnce(src, fs_->mount() + "/dst/");

  EXPECT_EQ(answers.texts, std::vector<std::string>{"large.bin " + platform::ErrorText(EIO)});
  EXPECT_FALSE(PathExists(tree.Path("backing/dst/large.bin")));
  TreeFacts expected = ReadTree(src);
  expected.erase("large.bin");
  ExpectSameTrees(expected, ReadTree(tree.Path("backing/dst")));
  EXPECT_EQ(HiddenEntries(tree.Path("backing/dst")), std::vector<std::string>{});
  EXPECT_EQ(RunState.CopyCount.load(), 3u);
  EXPECT_EQ(RunState.CopyBytes.load(), uint64_t{5 + 5 + 13});
}

// Killed at random moments onto the drive taken as external: whatever stands under a real name
// is whole, and a rerun completes the copy.
TEST_F(ExternalRunTest, KilledRunsLeaveOnlyWholeFilesUnderTheirNames) {
  TestFsOptions options;
  options.bandwidth_bytes = 64 * kMiB;  // slow enough for kills to meet copies halfway
  ASSERT_TRUE(Mount(options)) << fs_->why_not();
  const std::string src = tree.MakeFolder("src") + "/";
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    WriteWordFile(src + name, (4 + 3 * i) * kMiB, 50 + i);
    tree.SetTime("src/" + name, kTime + i);
  }
  const TreeFacts source = ReadTree(src);
  const std::string dst = fs_->mount() + "/dst/";
  const std::vector<std::string> arguments{"--external", src, dst};

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(20, 900);
  int landed = 0;
  for (int attempt = 0; attempt < 12 && landed < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt) + ", seed " + std::to_string(seed));
    const DriverProcess driver = StartDriver(arguments);
    ASSERT_GT(driver.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    kill(driver.pid, SIGKILL);
    const DriverResult result = FinishDriver(driver);
    if (!result.exited) ++landed;
    for (const auto& [name, facts] : ReadTree(tree.Path("backing/dst"))) {
      const auto expected = source.find(name);
      ASSERT_NE(expected, source.end()) << Printable(name);
      EXPECT_EQ(facts.size, expected->second.size) << name;
      EXPECT_EQ(facts.hash, expected->second.hash) << name;
    }
  }
  EXPECT_GT(landed, 0) << "no kill met a run in progress";

  const DriverResult rerun = RunDriver(arguments);
  EXPECT_EQ(rerun.status, 0) << rerun.output;
  ExpectSameTrees(source, ReadTree(tree.Path("backing/dst")));
}

// Small files onto the drive wait in batches for one flush: while they wait nothing stands under
// their names, and the live figures count only what has: no file is counted done, and no byte
// counted taken, before it is on the drive under its name.
TEST_F(ExternalRunTest, FilesWaitingForTheFlushAreNotCountedUntilTheyHaveTheirNames) {
  TestFsOptions options;
  options.flush_cost_ms = 20;  // each flush slow enough for copies to be seen waiting
  ASSERT_TRUE(Mount(options)) << fs_->why_not();
  const std::string src = tree.MakeFolder("src") + "/";
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    WriteWordFile(src + name, 1000 + 37 * i, 10 + i);
    tree.SetTime("src/" + name, kTime);
  }
  const TreeFacts source = ReadTree(src);
  external = true;
  int looks = 0;
  uint64_t most_waiting = 0;
  window.on_pump = [&] {
    // The pump runs on the walk's thread, the only one that hands out copies. A copy counted
    // then is still in its worker, or waits, or has its name by the time the destination is
    // listed: its worker ends only after it is waiting, and it leaves the waiting ones only
    // once it is named.
    const uint64_t copies = RunState.CopyCount.load();
    uint64_t copying = 0;
    for (int n = 1; n <= RunState.SlotCount; ++n) copying += Slot(n).WorkerAlive.load() ? 1 : 0;
    const uint64_t waiting = RunState.WaitingCount.load();
    const uint64_t done = CopiesDone(copies, waiting);
    const uint64_t taken = RunState.ProgressBytes.load();
    most_waiting = std::max(most_waiting, waiting);
    uint64_t named = 0;
    uint64_t named_bytes = 0;
    for (const auto& [name, facts] : ReadTree(tree.Path("backing/dst"))) {
      ++named;
      named_bytes += static_cast<uint64_t>(facts.size);
    }
    ++looks;
    ASSERT_LE(done, named + copying) << "at look " << looks;
    ASSERT_LE(taken, named_bytes) << "at look " << looks;
  };

  RunOnce(src, fs_->mount() + "/dst/");

  window.on_pump = nullptr;
  EXPECT_GT(most_waiting, 0u) << "no copy was ever seen waiting in " << looks << " looks";
  EXPECT_EQ(RunState.WaitingCount.load(), 0u);
  EXPECT_EQ(RunState.CopyCount.load(), static_cast<uint64_t>(kFiles));
  ExpectSameTrees(source, ReadTree(tree.Path("backing/dst")));
  EXPECT_EQ(HiddenEntries(tree.Path("backing/dst")), std::vector<std::string>{});
}

// Every file whose flush fails in a batch holds its own row with the system's text, and none
// takes its name; a ReTry copies the file afresh, flushed on its own, and here fails again.
TEST_F(ExternalRunTest, EachFileWhoseBatchFlushFailsHoldsAndAReTryCopiesItAfresh) {
  TestFsOptions options;
  options.fail_fsync_name = "doomed";
  options.log = tree.Path("requests.log");
  ASSERT_TRUE(Mount(options)) << fs_->why_not();
  const std::string src = tree.MakeFolder("src") + "/";
  const std::vector<std::string> doomed{"doomed1.txt", "doomed2.txt", "doomed3.txt"};
  for (const std::string& name : {doomed[0], doomed[1], doomed[2], std::string("fine.txt")}) {
    tree.WriteFile("src/" + name, "content of " + name);
    tree.SetTime("src/" + name, kTime);
  }
  external = true;
  std::map<std::string, int> holds;  // by row text
  Answerer answers(window, [&](int, const std::string& text) {
    EXPECT_FALSE(PathExists(tree.Path("backing/dst/") + text.substr(0, text.find(' '))))
        << text;
    return ++holds[text] == 1 ? 1 : 2;
  });
  window.on_pump = [&] { answers.Poll(); };

  RunOnce(src, fs_->mount() + "/dst/");
  window.on_pump = nullptr;

  std::map<std::string, int> expected;
  for (const std::string& name : doomed) expected[name + " " + platform::ErrorText(EIO)] = 2;
  EXPECT_EQ(holds, expected);
  const TreeFacts copied = ReadTree(tree.Path("backing/dst"));
  EXPECT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied.count("fine.txt"), 1u);
  EXPECT_EQ(HiddenEntries(tree.Path("backing/dst")), std::vector<std::string>{});
  EXPECT_EQ(RunState.CopyCount.load(), 1u);
  EXPECT_EQ(RunState.WaitingCount.load(), 0u);
  // Each doomed file was written twice, each time to a temporary of its own that was flushed.
  for (const std::string& name : doomed) {
    std::set<std::string> flushed;
    for (const TestFsRequest& r : fs_->Requests()) {
      if (r.kind == "FSYNC" && NameOf(r.path).find(name) != std::string::npos)
        flushed.insert(r.path);
    }
    EXPECT_EQ(flushed.size(), 2u) << name;
  }
}

}  // namespace
