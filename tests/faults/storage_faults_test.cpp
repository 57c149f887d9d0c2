// Destinations that fail under the copy: a full disk, a read-only file system, one that keeps no
// permission bits or no times.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "engine/copy_worker.h"
#include "engine/run_state.h"
#include "platform/error_text.h"
#include "tests/faults/fault_support.h"

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr time_t kTime = 1'710'072'000;  // an even second in 2024

std::string HoldText(const std::string& name, int code) {
  return name + " " + platform::ErrorText(code);
}

// Bytes the file system says are in use, against the bytes its named files take: anything more
// is data held by a file that has no name (a temporary left open).
int64_t UsedBytes(const std::string& mount) {
  struct statvfs vfs {};
  statvfs(mount.c_str(), &vfs);
  return static_cast<int64_t>(vfs.f_blocks - vfs.f_bfree) * static_cast<int64_t>(vfs.f_frsize);
}
int64_t NamedBytes(const std::string& mount) {
  int64_t total = 0;
  const long page = sysconf(_SC_PAGESIZE);
  for (const auto& [name, facts] : ReadTree(mount)) total += (facts.size + page - 1) / page * page;
  for (const std::string& hidden : HiddenEntries(mount)) {
    struct stat st {};
    if (stat((mount + "/" + hidden).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += (st.st_size + page - 1) / page * page;
  }
  return total;
}

class MountedRunTest : public RunTest {
 protected:
  void SetUp() override {
    const std::string why = MountPoint::WhyNoMounts();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void Mount(const std::string& options) {
    mount_.emplace(tree.Path("mnt"), options);
    ASSERT_TRUE(mount_->ok()) << "mounting tmpfs with " << options;
  }

  std::optional<MountPoint> mount_;
};

TEST_F(MountedRunTest, DiskFullHoldsThenCancelGoesOnAndReTryAfterRoomCopies) {
  // 8 MiB of room with 6 MiB taken: "mid" fits only once the ballast goes, "big" never.
  ASSERT_NO_FATAL_FAILURE(Mount("size=8m"));
  const std::string mnt = tree.Path("mnt");
  const std::string ballast = tree.WriteSizedFile("mnt/ballast", 6 * kMiB);
  const std::string src = tree.MakeFolder("src") + "/";
  const std::string dst = mnt + "/dst/";
  WriteWordFile(src + "big.bin", 12 * kMiB, 1);
  WriteWordFile(src + "mid.bin", 3 * kMiB, 2);
  for (int i = 0; i < 8; ++i) WriteWordFile(src + "small" + std::to_string(i), 64 * kKiB, 10 + i);
  // One slot, so that which copy meets the full disk does not depend on how copies interleave.
  RunState.SlotCount = 1;

  int retries = 0;
  Answerer answers(window, [&](int, const std::string& text) -> int32_t {
    if (text.rfind("mid.bin ", 0) == 0 && retries++ < 3) {
      unlink(ballast.c_str());  // the user makes room, then asks again
      return 1;
    }
    return 2;
  });
  window.on_pump = [&] { answers.Poll(); };

  RunOnce(src, dst);

  // In whatever order the folder lists them.
  std::sort(answers.texts.begin(), answers.texts.end());
  EXPECT_EQ(answers.texts, (std::vector<std::string>{HoldText("big.bin", ENOSPC),
                                                     HoldText("mid.bin", ENOSPC)}));
  EXPECT_EQ(retries, 1);
  EXPECT_FALSE(PathExists(dst + "big.bin"));
  TreeFacts expected = ReadTree(src);
  expected.erase("big.bin");
  ExpectSameTrees(expected, ReadTree(dst));
  EXPECT_EQ(HiddenEntries(mnt), std::vector<std::string>{});
  EXPECT_EQ(UsedBytes(mnt), NamedBytes(mnt)) << "a temporary still holds space";
  // big.bin never arrived: it is not counted as copied, so it shows as failed.
  EXPECT_EQ(RunState.TotalCount.load(), 10u);
  EXPECT_EQ(RunState.CopyCount.load(), 9u);
  EXPECT_EQ(RunState.CopyBytes.load(), static_cast<uint64_t>(3 * kMiB + 8 * 64 * kKiB));
  EXPECT_FALSE(AnyWorkerAlive());
}

TEST_F(MountedRunTest, ReadOnlyDestinationHoldsEveryCopyAndStopEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(Mount("size=16m"));
  const std::string src = tree.MakeFolder("src") + "/";
  tree.MakeFolder("mnt/dst/sub");
  const std::string dst = tree.Path("mnt/dst/");
  for (int i = 0; i < 8; ++i) tree.WriteFile("src/f" + std::to_string(i), "data " + std::to_string(i));
  for (int i = 0; i < 4; ++i) tree.WriteFile("src/sub/g" + std::to_string(i), "more");
  ASSERT_TRUE(mount_->MakeReadOnly());

  // Nothing is answered; once every slot holds, the user presses Stop.
  Answerer answers(window, [](int, const std::string&) { return 0; });
  window.on_pump = [&] {
    answers.Poll();
    if (answers.Unanswered() == RunState.SlotCount) RunState.CancelFlag.store(1);
  };

  RunOnce(src, dst);

  ASSERT_EQ(answers.texts.size(), 6u);
  for (const std::string& text : answers.texts) {
    const std::string name = text.substr(0, text.find(' '));
    EXPECT_EQ(text, HoldText(name, EROFS));
  }
  // Six were handed to workers, none arrived.
  EXPECT_EQ(RunState.CopyCount.load(), 0u);
  EXPECT_NE(RunState.FirstCopyTime, 0u);
  EXPECT_FALSE(AnyWorkerAlive());
  EXPECT_TRUE(ReadTree(dst).empty());
  EXPECT_TRUE(HiddenEntries(dst).empty());
}

// A vfat image where the tools and the kernel allow it: no permission bits to speak of, no
// unnamed temporaries, times in two-second steps.
TEST_F(MountedRunTest, FatDestinationTakesTheCopyWithoutPermissionBits) {
  const std::string image = tree.Path("fat.img");
  const std::string mnt = tree.MakeFolder("fat");
  std::ostringstream make;
  make << "mkfs.vfat -C '" << image << "' 32768 >/dev/null 2>&1";
  if (std::system(make.str().c_str()) != 0)
    GTEST_SKIP() << "mkfs.vfat is not available (package dosfstools)";
  const std::string mount_command = "mount -o loop,uid=0,gid=0 '" + image + "' '" + mnt + "' >/dev/null 2>&1";
  if (std::system(mount_command.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a vfat loop image here (no vfat or no loop devices)";
  struct Unmount {
    std::string folder;
    ~Unmount() { std::system(("umount -l '" + folder + "' >/dev/null 2>&1").c_str()); }
  } unmount{mnt};

  const std::string src = tree.MakeFolder("src") + "/";
  const std::string dst = mnt + "/dst/";
  const struct {
    const char* name;
    mode_t mode;
    int64_t size;
  } files[] = {{"plain.txt", 0644, 100}, {"private.bin", 0600, 5 * kMiB}, {"tool.sh", 0755, 3000},
               {"group.dat", 0640, 0}};
  for (const auto& f : files) {
    WriteWordFile(src + f.name, f.size, static_cast<uint32_t>(f.size));
    ASSERT_EQ(chmod((src + f.name).c_str(), f.mode), 0);
  }
  tree.WriteFile("src/sub/inner.txt", "inner");
  Answerer answers(window, [](int, const std::string&) { return 2; });
  window.on_pump = [&] { answers.Poll(); };

  RunOnce(src, dst);

  EXPECT_EQ(answers.texts, std::vector<std::string>{});
  const TreeFacts source = ReadTree(src);
  const TreeFacts copy = ReadTree(dst);
  ASSERT_EQ(copy.size(), source.size());
  for (const auto& [name, facts] : source) {
    SCOPED_TRACE(name);
    const auto found = copy.find(name);
    ASSERT_NE(found, copy.end());
    EXPECT_EQ(found->second.hash, facts.hash);
    EXPECT_EQ(found->second.size, facts.size);
    // FAT keeps modification times in two-second steps.
    EXPECT_LE(std::llabs(static_cast<long long>(found->second.mtime.tv_sec - facts.mtime.tv_sec)), 2);
  }
  EXPECT_EQ(HiddenEntries(mnt), std::vector<std::string>{});

  // The coarser times still count as up to date.
  RunOnce(src, dst);
  EXPECT_EQ(RunState.CopyCount, 0u);
  EXPECT_EQ(RunState.PassCount, source.size());
}

// Without a vfat image anywhere, the same refusal comes from a system-call filter in the driver:
// a refused chmod leaves a good copy, refused times fail it.
TEST(RefusedAttributes, OnlyDataAndTimesDecideACopy) {
  const struct {
    const char* refuse;
    bool copied;
  } cases[] = {{"chmod", true}, {"times", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    TempTree tree;
    const std::string src = tree.MakeFolder("src") + "/";
    const std::string dst = tree.Path("dst/");
    WriteWordFile(src + "a.bin", 6 * kMiB, 1);
    WriteWordFile(src + "b.txt", 10, 2);
    tree.WriteFile("src/sub/c.txt", "c");
    // Group write, which the driver's umask takes from the new file: only a chmod gives it.
    for (const char* name : {"a.bin", "b.txt", "sub/c.txt"}) {
      ASSERT_EQ(chmod((src + name).c_str(), 0664), 0);
      tree.SetTime(std::string("src/") + name, kTime, 250'000'000);
    }

    const mode_t umask_before = umask(022);
    const DriverResult run = RunDriver({"--refuse", c.refuse, src, dst});
    umask(umask_before);
    if (run.exited && run.status == 77) GTEST_SKIP() << "no system-call filter here";
    ASSERT_TRUE(run.exited) << "signal " << run.status;

    if (c.copied) {
      EXPECT_EQ(run.status, 0) << run.output;
      ExpectSameTrees(ReadTree(src), ReadTree(dst));
      // The copies kept the bits they were made with: the refusal really happened.
      for (const char* name : {"a.bin", "b.txt", "sub/c.txt"})
        EXPECT_EQ(PermissionBits(dst + name), 0644u) << name;
    } else {
      EXPECT_EQ(run.status, 3) << run.output;
      for (const char* name : {"a.bin", "b.txt", "c.txt"})
        EXPECT_NE(run.output.find("held: " + HoldText(name, EPERM) + "\n"), std::string::npos)
            << name << " in " << run.output;
      EXPECT_TRUE(ReadTree(dst).empty());
    }
    EXPECT_EQ(HiddenEntries(dst), std::vector<std::string>{});
  }
}

// Where the kernel (ENOENT) or a sandbox (EPERM) will not link a descriptor itself, copies are
// named through /proc: new files, and a file that replaces an older one.
TEST(RefusedDescriptorLinks, CopiesAreNamedAnotherWay) {
  for (const char* refusal : {"link-descriptor", "link-descriptor-eperm"}) {
    SCOPED_TRACE(refusal);
    TempTree tree;
    const std::string src = tree.MakeFolder("src") + "/";
    const std::string dst = tree.MakeFolder("dst") + "/";
    tree.WriteFile("src/new.txt", "new");
    tree.WriteFile("src/sub/deep.txt", "deep");
    tree.WriteFile("src/newer.txt", "fresh");
    tree.WriteFile("dst/newer.txt", "stale");
    tree.SetTime("dst/newer.txt", kTime, 0);
    tree.SetTime("src/newer.txt", kTime + 3600, 0);

    const DriverResult run = RunDriver({"--refuse", refusal, src, dst});
    if (run.exited && run.status == 77) GTEST_SKIP() << "no system-call filter here";
    ASSERT_TRUE(run.exited) << "signal " << run.status;
    EXPECT_EQ(run.status, 0) << run.output;
    ExpectSameTrees(ReadTree(src), ReadTree(dst));
    EXPECT_EQ(HiddenEntries(dst), std::vector<std::string>{});
  }
}

}  // namespace
