#include "engine/folder_walk.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <random>

#include "engine/copy_worker.h"
#include "engine/run_state.h"
#include "platform/error_text.h"
#include "platform/threads.h"
#include "tests/engine/walk_fixture.h"

namespace {

// An even second in 2024, so that it and the next second share a two-second stamp step.
constexpr time_t kTime = 1'710'072'000;

class FolderWalkTest : public ::testing::Test, public WalkFixture {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(FolderWalkTest, SkipsHiddenAndSystemEntriesAndNeverBlocksOnAFifo) {
  tree.WriteFile("src/a.txt", "a");
  tree.WriteFile("src/sub/b.txt", "bb");
  tree.WriteFile("src/.hidden.txt", "h");
  tree.WriteFile("src/.hiddendir/inside.txt", "i");
  ASSERT_EQ(mkfifo(tree.Path("src/pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/nonexistent/target", tree.Path("src/dangling").c_str()), 0);

  Walk();

  EXPECT_EQ(ReadWholeFile(dst + "a.txt"), "a");
  EXPECT_EQ(ReadWholeFile(dst + "sub/b.txt"), "bb");
  for (const char* absent : {".hidden.txt", ".hiddendir", "pipe", "dangling"}) {
    EXPECT_FALSE(PathExists(dst + absent)) << absent;
  }
  EXPECT_EQ(RunState.CopyCount, 2u);
  EXPECT_EQ(RunState.CopyBytes, 3u);
  EXPECT_EQ(RunState.PassCount, 0u);
}

TEST_F(FolderWalkTest, PassesOverWhatIsUpToDateWhateverTheSizes) {
  // Stamps of 2044 on have their top bit set: they must still order after earlier ones.
  constexpr time_t k2050 = 2'524'608'000;  // 2050-01-01 00:00 UTC
  // Files unpacked without their times are dated 1970 or earlier: such a copy is as up to date
  // as any other, and a rerun must not copy it again.
  constexpr time_t k1975 = 157'766'400;    // 1975-01-01 00:00 UTC
  constexpr time_t k1965 = -157'766'400;   // 1965-01-01 00:00 UTC
  struct Case {
    const char* name;
    const char* dest_state;  // "file", "missing" or "folder"
    time_t source_time;
    time_t dest_time;
    bool copied;
  };
  const Case cases[] = {
      {"same_step.txt", "file", kTime, kTime + 1, false},  // same two-second step
      {"later.txt", "file", kTime, kTime + 10, false},
      {"older.txt", "file", kTime, kTime - 10, true},
      {"missing.txt", "missing", kTime, 0, true},
      {"folder.txt", "folder", kTime, 0, true},  // copied, and fails into its row
      {"from_2050.txt", "missing", k2050, 0, true},
      {"dest_2050.txt", "file", kTime, k2050, false},
      {"both_late.txt", "file", k2050 + 10, k2050, true},
      {"epoch.txt", "file", 0, 1, false},
      {"both_1965.txt", "file", k1965, k1965, false},
      {"dest_1975.txt", "file", kTime, k1975, true},
      {"later_1975.txt", "file", k1975 + 10, k1975, true},
      {"dest_1965_src_1975.txt", "file", k1975, k1965, true},
      {"from_1965.txt", "missing", k1965, 0, true},
  };
  const std::string content = "new content, longer than the old";
  uint64_t passed = 0;
  uint64_t arrived = 0;
  for (const Case& c : cases) {
    const std::string name = c.name;
    tree.WriteFile("src/" + name, content);
    tree.SetTime("src/" + name, c.source_time);
    if (std::string(c.dest_state) == "file") {
      tree.WriteFile("dst/" + name, "old");
      tree.SetTime("dst/" + name, c.dest_time);
    } else if (std::string(c.dest_state) == "folder") {
      tree.MakeFolder("dst/" + name);
    }
    if (!c.copied) ++passed;
    if (c.copied && std::string(c.dest_state) != "folder") ++arrived;
  }

  Walk();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dst + c.name;
    if (std::string(c.dest_state) == "folder") {
      EXPECT_TRUE(IsFolder(dest));
    } else {
      EXPECT_EQ(ReadWholeFile(dest) != "old", c.copied);
      EXPECT_EQ(ModificationTime(dest).tv_sec, c.copied ? c.source_time : c.dest_time);
    }
  }
  EXPECT_EQ(RunState.PassCount, passed);
  EXPECT_EQ(RunState.PassBytes, passed * content.size());
  // The copy onto the folder failed and was cancelled: it is not counted as copied.
  EXPECT_EQ(RunState.CopyCount, arrived);
  EXPECT_EQ(RunState.CopyBytes, arrived * content.size());
}

TEST_F(FolderWalkTest, CreatesADestinationFolderOnlyForAFileCopiedIntoIt) {
  tree.MakeFolder("src/empty");
  tree.WriteFile("src/only_hidden/.x", "x");
  tree.WriteFile("src/uptodate/u.txt", "u");
  tree.WriteFile("dst/uptodate/u.txt", "u");
  tree.WriteFile("src/deep/er/file.txt", "f");

  Walk();

  EXPECT_FALSE(PathExists(dst + "empty"));
  EXPECT_FALSE(PathExists(dst + "only_hidden"));
  EXPECT_EQ(ReadWholeFile(dst + "deep/er/file.txt"), "f");
  EXPECT_EQ(RunState.PassCount, 1u);
  EXPECT_EQ(RunState.CurrentFile.find(tree.root()), 0u);
  EXPECT_NE(RunState.CurrentFile.back(), '/');
}

TEST_F(FolderWalkTest, CurrentFileNamesTheLastFileNotAFolder) {
  tree.WriteFile("src/only/one.txt", "1");
  tree.MakeFolder("src/only/empty_after");
  Walk();
  EXPECT_EQ(RunState.CurrentFile, src + "only/one.txt");
}

int CopyNothing(const std::string&, const std::string&, platform::ProgressRoutine, void*,
                const std::atomic<int32_t>*, const platform::CopyOptions&) {
  return 0;
}

TEST_F(FolderWalkTest, ShowsTheBarAtDispatchOnlyAboveTheThreshold) {
  SetCopyFunction(&CopyNothing);  // only what the walk itself does to the rows is logged
  const std::string at = tree.WriteSizedFile("src/at.bin", kBarThreshold);
  const std::string above = tree.WriteSizedFile("src/above.bin", kBarThreshold + 1);

  Walk();

  std::map<std::string, bool> bar_after;  // path -> whether the walk showed a bar for it
  for (int n = 1; n <= 6; ++n) {
    std::string current;
    for (const std::string& change : window.row(n).Log()) {
      if (change.rfind("text:", 0) == 0) {
        current = change.substr(5);
        bar_after[current] = false;
      } else if (change == "bar:1" && !current.empty()) {
        bar_after[current] = true;
      }
    }
  }
  ASSERT_EQ(bar_after.size(), 2u);
  EXPECT_FALSE(bar_after[at]);
  EXPECT_TRUE(bar_after[above]);
  EXPECT_EQ(RunState.CopyBytes, uint64_t{2 * kBarThreshold + 1});
}

TEST_F(FolderWalkTest, CopiesAWholeTreeWithAtMostSixWorkersAndExactCounts) {
  std::mt19937 random(7);
  uint64_t bytes = 0;
  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) {
    const std::string relative = "d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3) +
                                 "/f" + std::to_string(i) + ".dat";
    const int64_t size = random() % 70'000;
    tree.WriteSizedFile("src/" + relative, size, i);
    tree.SetTime("src/" + relative, kTime + i, i * 1000);
    bytes += size;
    files.push_back(relative);
  }
  int most_alive = 0;
  window.on_pump = [&] {
    int alive = 0;
    for (const COPY_DATA& slot : RunState.Slots) alive += slot.WorkerAlive ? 1 : 0;
    most_alive = std::max(most_alive, alive);
  };

  Walk();

  EXPECT_LE(most_alive, 6);
  EXPECT_GE(most_alive, 1);
  EXPECT_EQ(RunState.CopyCount, 300u);
  EXPECT_EQ(RunState.CopyBytes, bytes);
  EXPECT_EQ(RunState.PassCount, 0u);
  EXPECT_NE(RunState.FirstCopyTime, 0u);
  for (int n = 7; n <= 12; ++n) EXPECT_TRUE(window.row(n).Log().empty()) << n;
  for (const std::string& relative : files) {
    ASSERT_EQ(ReadWholeFile(dst + relative), ReadWholeFile(src + relative)) << relative;
    const timespec source_time = ModificationTime(src + relative);
    const timespec dest_time = ModificationTime(dst + relative);
    ASSERT_EQ(dest_time.tv_sec, source_time.tv_sec) << relative;
    ASSERT_EQ(dest_time.tv_nsec, source_time.tv_nsec) << relative;
  }

  // A second run finds everything up to date.
  ResetRun();
  Walk();
  EXPECT_EQ(RunState.CopyCount, 0u);
  EXPECT_EQ(RunState.PassCount, 300u);
  EXPECT_EQ(RunState.PassBytes, bytes);
  EXPECT_EQ(RunState.FirstCopyTime, 0u);
}

TEST_F(FolderWalkTest, ALongStretchOfUpToDateFilesKeepsTheWindowLiveAndStoppable) {
  for (int i = 0; i < 400; ++i) {
    const std::string name = "f" + std::to_string(i);
    tree.WriteFile("src/" + name, "x");
    tree.WriteFile("dst/" + name, "x");
    tree.SetTime("src/" + name, kTime);
    tree.SetTime("dst/" + name, kTime);
  }
  window.pumps = 0;
  Walk();
  EXPECT_EQ(RunState.PassCount, 400u);
  EXPECT_EQ(RunState.CopyCount, 0u);
  EXPECT_GE(window.pumps, 5);  // the window was let in on the way, not only at the end

  // A Stop clicked during such a stretch ends the walk there.
  ResetRun();
  window.on_pump = [] { RunState.CancelFlag = 1; };
  Walk();
  EXPECT_GE(RunState.PassCount, 1u);
  EXPECT_LE(RunState.PassCount, 64u);
}

TEST_F(FolderWalkTest, AStopWhileEverySlotIsBusyStartsNoOtherWorker) {
  for (int i = 0; i < 10; ++i) {
    tree.WriteFile("src/f" + std::to_string(i), "x");
    tree.MakeFolder("dst/f" + std::to_string(i));  // every copy holds on its error
  }
  // Stop once the walk has slept a few times with every slot held.
  window.on_pump = [this] {
    int held = 0;
    for (int n = 1; n <= 6; ++n) held += Slot(n).Held ? 1 : 0;
    if (held == 6 && window.waits >= 3) RunState.CancelFlag = 1;
  };

  CopyFolder(src + "*.*", dst + "*.*");

  EXPECT_EQ(RunState.CopyCount, 6u);
  EXPECT_EQ(RunState.PassCount, 0u);
  int alive = 0;
  for (const COPY_DATA& slot : RunState.Slots) alive += slot.WorkerAlive ? 1 : 0;
  EXPECT_EQ(alive, 6);
  // While every slot was busy, each pass over the six slots was followed by a sleep rather
  // than by the next pass: 21 pumps fill the six slots, then at most one pass and the pump of
  // its wake per sleep.
  EXPECT_LE(window.pumps, 21 + 7 * (window.waits + 1));
  EndAllWorkers();
}

TEST_F(FolderWalkTest, ReusesAnEndedWorkersSlotWithoutAStatusTick) {
  for (int i = 0; i < 40; ++i) tree.WriteFile("src/f" + std::to_string(i), "content");
  const int handles_before = platform::OpenThreadHandleCount();

  Walk();

  EXPECT_EQ(RunState.CopyCount, 40u);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(PathExists(dst + "f" + std::to_string(i)));
  // Each reuse released the handle of the worker that had ended there.
  int held_handles = 0;
  for (int n = 1; n <= 6; ++n) held_handles += RunState.ThreadHandles[n - 1] != nullptr;
  EXPECT_EQ(platform::OpenThreadHandleCount() - handles_before, held_handles);
}

TEST_F(FolderWalkTest, EndsOnALinkLoopAndSkipsADestinationInsideTheSource) {
  tree.WriteFile("src/a.txt", "a");
  tree.WriteFile("src/sub/b.txt", "b");
  ASSERT_EQ(symlink("..", tree.Path("src/sub/up").c_str()), 0);
  ASSERT_EQ(symlink(".", tree.Path("src/sub/self").c_str()), 0);
  const std::string inside = src + "out/";

  Walk(src, inside);

  EXPECT_EQ(ReadWholeFile(inside + "a.txt"), "a");
  EXPECT_EQ(ReadWholeFile(inside + "sub/b.txt"), "b");
  EXPECT_FALSE(PathExists(inside + "out"));
  EXPECT_FALSE(PathExists(inside + "sub/up"));
  EXPECT_FALSE(PathExists(inside + "sub/self"));
  EXPECT_EQ(RunState.CopyCount, 2u);

  // The next run passes everything over and still does not enter its own copies.
  ResetRun();
  Walk(src, inside);
  EXPECT_EQ(RunState.CopyCount, 0u);
  EXPECT_EQ(RunState.PassCount, 2u);
}

// Root passes every permission check. The calling thread (the walk's) gives up that power for
// the object's life, so that a folder without rights stops it as it stops a user. Capabilities
// are a thread's own: the workers keep theirs.
class UserPermissions {
 public:
  UserPermissions() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    reduced_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~UserPermissions() {
    if (reduced_) syscall(SYS_capset, &header_, saved_);
  }
  // Whether permissions now hold for this thread.
  bool hold() const { return reduced_ || geteuid() != 0; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool reduced_ = false;
};

// A source folder that cannot be read holds a row with its path and the system's text; ReTry
// reads it once it can be read, Cancel gives it up as one entry that failed, and Stop ends the
// walk there and lets the row go.
TEST_F(FolderWalkTest, AFolderThatCannotBeReadHoldsItsRowUntilReTryCancelOrStop) {
  constexpr int32_t kStop = 0;
  for (const int32_t answer : {1, 2, kStop}) {
    SCOPED_TRACE(answer == 1 ? "ReTry" : answer == 2 ? "Cancel" : "Stop");
    ResetRun();
    TempTree run_tree;
    const std::string source = run_tree.MakeFolder("src") + "/";
    const std::string dest = run_tree.Path("dst/");
    run_tree.WriteFile("src/a.txt", "a");
    run_tree.WriteFile("src/locked/b.txt", "b");
    run_tree.WriteFile("src/locked/deep/c.txt", "c");
    const std::string locked = run_tree.Path("src/locked");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);

    std::vector<std::string> held;
    window.on_pump = [&] {
      for (int n = 1; n <= RunState.SlotCount; ++n) {
        if (!window.row(n).ButtonsShown() || Slot(n).Decision != 0) continue;
        if (!held.empty() && answer == kStop) continue;
        held.push_back(window.row(n).Text());
        if (answer == 1) chmod(locked.c_str(), 0755);
        if (answer == kStop) {
          RunState.CancelFlag = 1;
        } else {
          AnswerSlot(n, answer);
        }
      }
    };
    {
      UserPermissions as_a_user;
      if (!as_a_user.hold()) GTEST_SKIP() << "root cannot give up its permission override here";
      Walk(source, dest);
    }
    window.on_pump = nullptr;
    chmod(locked.c_str(), 0755);

    EXPECT_EQ(held, std::vector<std::string>{locked + "/ " + platform::ErrorText(EACCES)});
    if (answer != kStop) {
      EXPECT_EQ(ReadWholeFile(dest + "a.txt"), "a");
    }
    if (answer == 1) {
      EXPECT_EQ(ReadWholeFile(dest + "locked/b.txt"), "b");
      EXPECT_EQ(ReadWholeFile(dest + "locked/deep/c.txt"), "c");
      EXPECT_EQ(RunState.CopyCount, 3u);
      EXPECT_EQ(RunState.WalkCount, 3u);  // the folder read after all is its files
    } else if (answer == 2) {
      EXPECT_FALSE(PathExists(dest + "locked"));
      EXPECT_EQ(RunState.CopyCount, 1u);
      EXPECT_EQ(RunState.WalkCount, 2u);  // a.txt, and the folder given up
    } else {
      EXPECT_FALSE(PathExists(dest + "locked"));
    }
    for (int n = 1; n <= RunState.SlotCount; ++n) {
      EXPECT_FALSE(window.row(n).ButtonsShown()) << n;
      EXPECT_FALSE(Slot(n).Held) << n;
    }
  }
}

TEST_F(FolderWalkTest, AMissingSourceWalksNothing) {
  Walk(tree.Path("nowhere/"), dst);
  EXPECT_EQ(RunState.CopyCount + RunState.PassCount, 0u);
  EXPECT_FALSE(PathExists(dst));
}

TEST_F(FolderWalkTest, FindFreeSlotPumpsOncePerSlotExamined) {
  window.pumps = 0;
  EXPECT_EQ(FindFreeSlot(), 1);
  EXPECT_EQ(window.pumps, 1);
  RunState.CancelFlag = 1;
  EXPECT_EQ(FindFreeSlot(), 0);
}

}  // namespace
