// Sources that misbehave or are hostile: files that vanish or change under the copy, entries
// that are not files, links that lead back up the tree, and names no text encoding vouches for.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include "engine/copy_worker.h"
#include "engine/run_state.h"
#include "platform/copy_file.h"
#include "platform/error_text.h"
#include "engine/run_figures.h"
#include "tests/faults/fault_support.h"
#include "tests/testfs/test_fs.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr time_t kTime = 1'710'072'000;

// The file a wrapped copy tampers with, and how; set before the run's workers start.
std::string g_victim;
void (*g_tamper)(const std::string& path) = nullptr;
std::atomic<int> g_tampered{0};

// Tampers with the victim just before the real copy opens it, as another program might between
// the walk's listing and the worker's open.
int TamperThenCopy(const std::string& source, const std::string& dest,
                   platform::ProgressRoutine progress, void* data,
                   const std::atomic<int32_t>* cancel, const platform::CopyOptions& options) {
  if (source == g_victim && g_tampered.fetch_add(1) == 0) g_tamper(source);
  return platform::CopyFileWithProgress(source, dest, progress, data, cancel, options);
}

using SourceFaultTest = RunTest;

TEST_F(SourceFaultTest, ASourceGoneOrSwappedBeforeItsCopyHoldsWithTheSystemsText) {
  const struct {
    const char* what;
    void (*tamper)(const std::string& path);
    int code;
  } cases[] = {
      {"deleted", [](const std::string& p) { unlink(p.c_str()); }, ENOENT},
      {"replaced by a FIFO",
       [](const std::string& p) {
         unlink(p.c_str());
         mkfifo(p.c_str(), 0644);
       },
       EINVAL},
      {"replaced by a folder",
       [](const std::string& p) {
         unlink(p.c_str());
         mkdir(p.c_str(), 0755);
       },
       EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree run_tree;
    const std::string src = run_tree.MakeFolder("src") + "/";
    const std::string dst = run_tree.Path("dst/");
    for (int i = 0; i < 5; ++i) run_tree.WriteFile("src/keep" + std::to_string(i), "kept");
    run_tree.WriteFile("src/victim", "soon gone");
    g_victim = src + "victim";
    g_tamper = c.tamper;
    g_tampered = 0;
    SetCopyFunction(&TamperThenCopy);
    for (int n = 1; n <= kSlotTotal; ++n) window.row(n).Reset();
    Answerer answers(window, [](int, const std::string&) { return 2; });
    window.on_pump = [&] { answers.Poll(); };

    RunOnce(src, dst);

    EXPECT_EQ(g_tampered.load(), 1);
    EXPECT_EQ(answers.texts, std::vector<std::string>{"victim " + platform::ErrorText(c.code)});
    EXPECT_FALSE(PathExists(dst + "victim"));
    TreeFacts expected = ReadTree(src);
    expected.erase("victim");
    ExpectSameTrees(expected, ReadTree(dst));
    EXPECT_EQ(HiddenEntries(dst), std::vector<std::string>{});
    EXPECT_FALSE(AnyWorkerAlive());
    window.on_pump = nullptr;
  }
}

// A failing disk lists names it cannot then describe or open (EIO, as ESTALE from a share that
// dropped its handle): the file and the folder so named hold their rows with the system's text,
// count as found, and count under "Fail" when given up.
TEST_F(SourceFaultTest, NamesADiskListsButCannotLookUpHoldWithTheSystemsText) {
  if (const std::string why = TestFs::WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  tree.WriteFile("backing/ok.txt", "fine");
  tree.WriteFile("backing/broken.txt", "unreachable");
  tree.WriteFile("backing/broken-folder/inside.txt", "unreachable too");
  TestFsOptions options;
  options.fail_lookup_name = "broken";
  TestFs disk(tree.Path("backing"), tree.Path("disk"), options);
  ASSERT_TRUE(disk.ok()) << disk.why_not();
  Answerer answers(window, [](int, const std::string&) { return 2; });
  window.on_pump = [&] { answers.Poll(); };

  RunOnce(tree.Path("disk/"), tree.Path("dst/"));
  window.on_pump = nullptr;

  const std::string failed = " " + platform::ErrorText(EIO);
  std::vector<std::string> held = answers.texts;
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{tree.Path("disk/broken-folder/") + failed,
                                            "broken.txt" + failed}));
  EXPECT_EQ(ReadWholeFile(tree.Path("dst/ok.txt")), "fine");
  EXPECT_FALSE(PathExists(tree.Path("dst/broken.txt")));
  const uint64_t found = FilesFound(RunState.TotalCount.load(), RunState.WalkCount);
  EXPECT_EQ(found, 3u);
  EXPECT_EQ(RunState.CopyCount.load(), 1u);
  EXPECT_EQ(FilesLeft(found, RunState.CopyCount.load(), RunState.PassCount), 2);
}

// Rewrites part of the source once its first chunk has been copied, so the copy's bytes are
// partly old and partly new.
uint32_t ChangeAfterFirstChunk(int64_t total, int64_t done, int64_t stream_size,
                               int64_t stream_done, uint32_t stream, uint32_t reason,
                               int source_fd, int dest_fd, void* data) {
  if (reason == platform::kCallbackChunkFinished && g_tampered.fetch_add(1) == 0) {
    const int fd = open(g_victim.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string fresh(64 * 1024, 'N');
    for (const int64_t at : {int64_t{0}, total - static_cast<int64_t>(fresh.size())})
      (void)!pwrite(fd, fresh.data(), fresh.size(), at);
    close(fd);
  }
  return CopyProgress(total, done, stream_size, stream_done, stream, reason, source_fd, dest_fd,
                      data);
}

int CopyWhileChanging(const std::string& source, const std::string& dest,
                      platform::ProgressRoutine progress, void* data,
                      const std::atomic<int32_t>* cancel, const platform::CopyOptions& options) {
  if (source != g_victim) {
    return platform::CopyFileWithProgress(source, dest, progress, data, cancel, options);
  }
  return platform::CopyFileWithProgress(source, dest, &ChangeAfterFirstChunk, data, cancel,
                                        options);
}

TEST_F(SourceFaultTest, ASourceChangedDuringItsCopyIsCopiedAgainByTheNextRun) {
  const std::string src = tree.MakeFolder("src") + "/";
  const std::string dst = tree.Path("dst/");
  WriteWordFile(src + "changing.bin", 9 * kMiB, 1);
  tree.SetTime("src/changing.bin", kTime, 123'456'789);
  for (int i = 0; i < 4; ++i) {
    tree.WriteFile("src/still" + std::to_string(i), "still");
    tree.SetTime("src/still" + std::to_string(i), kTime);
  }
  const FileFacts before = ReadFacts(src + "changing.bin");
  g_victim = src + "changing.bin";
  g_tampered = 0;
  SetCopyFunction(&CopyWhileChanging);

  RunOnce(src, dst);

  ASSERT_EQ(g_tampered.load(), 3);  // the change ran on the first of three chunks
  const FileFacts after = ReadFacts(src + "changing.bin");
  ASSERT_NE(after.hash, before.hash);
  ASSERT_GT(after.mtime.tv_sec, before.mtime.tv_sec);
  // The copy is stale, and says so by the time it carries: the one read before the first byte.
  const FileFacts copy = ReadFacts(dst + "changing.bin");
  EXPECT_NE(copy.hash, after.hash);
  EXPECT_EQ(copy.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(copy.mtime.tv_nsec, before.mtime.tv_nsec);

  SetCopyFunction(nullptr);
  RunOnce(src, dst);

  EXPECT_EQ(RunState.CopyCount, 1u);
  EXPECT_EQ(RunState.PassCount, 4u);
  ExpectSameTrees(ReadTree(src), ReadTree(dst));
}

TEST_F(SourceFaultTest, EntriesThatAreNotFilesAreSkippedWithoutAHang) {
  const std::string src = tree.MakeFolder("src") + "/";
  const std::string dst = tree.Path("dst/");
  tree.WriteFile("src/regular.txt", "r");
  tree.WriteFile("src/sub/inner.txt", "i");
  ASSERT_EQ(mkfifo((src + "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((src + "sub/fifo2").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = src + "socket";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  sock_path.copy(address.sun_path, sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(sock, 1), 0);
  const bool devices = mknod((src + "null-device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  ASSERT_EQ(symlink("/nonexistent/target", (src + "dangling").c_str()), 0);
  ASSERT_EQ(symlink("fifo", (src + "link-to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (src + "link-to-device").c_str()), 0);
  ASSERT_EQ(symlink("socket", (src + "link-to-socket").c_str()), 0);
  Answerer answers(window, [](int, const std::string&) { return 2; });
  window.on_pump = [&] { answers.Poll(); };

  RunOnce(src, dst);
  close(sock);

  EXPECT_EQ(answers.texts, std::vector<std::string>{});
  const TreeFacts copy = ReadTree(dst);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.count("regular.txt"), 1u);
  EXPECT_EQ(copy.count("sub/inner.txt"), 1u);
  for (const char* absent : {"fifo", "sub/fifo2", "socket", "null-device", "dangling",
                             "link-to-fifo", "link-to-device", "link-to-socket"})
    EXPECT_FALSE(PathExists(dst + absent)) << absent;
  EXPECT_EQ(RunState.CopyCount, 2u);
  EXPECT_EQ(RunState.TotalCount.load(), 2u);
  if (!devices) std::printf("note: no device node (mknod needs root); the rest was checked\n");
}

TEST_F(SourceFaultTest, LinkLoopsAndLinksToAncestorsEndWithEachFileCopiedOnce) {
  const std::string src = tree.MakeFolder("src") + "/";
  const std::string dst = tree.Path("dst/");
  tree.WriteFile("src/a.txt", "a");
  tree.WriteFile("src/sub/b.txt", "b");
  tree.WriteFile("src/sub/deeper/c.txt", "c");
  const struct {
    const char* link;
    std::string target;
  } links[] = {
      {"sub/deeper/to-root", tree.Path("src")},  // an ancestor, by its full path
      {"sub/deeper/up-two", "../.."},            // the same ancestor, relative
      {"sub/deeper/up-one", ".."},
      {"sub/self", "."},
      {"ring-a", "ring-b"},  // a loop of links that resolves to nothing
      {"ring-b", "ring-a"},
      {"sub/to-ring", "../ring-a"},
  };
  for (const auto& l : links)
    ASSERT_EQ(symlink(l.target.c_str(), (src + l.link).c_str()), 0) << l.link;

  RunOnce(src, dst);

  EXPECT_EQ(RunState.CopyCount, 3u);
  EXPECT_EQ(RunState.TotalCount.load(), 3u);
  const TreeFacts copy = ReadTree(dst);
  std::set<std::string> names;
  for (const auto& [name, facts] : copy) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.txt"}));
  for (const auto& l : links) EXPECT_FALSE(PathExists(dst + l.link)) << l.link;
}

TEST_F(SourceFaultTest, HostileNamesAreCopiedByteForByteAndShownAsTheirBytes) {
  const std::vector<std::string> names = {
      "bad\xff\xfe",           // not UTF-8 at all
      "caf\xe9 latin1",        // a Latin-1 byte
      "cut\xc3",               // a sequence cut short
      "line\nbreak",           // a newline
      "tab\there",
      "  two  blanks  ",
      " leading blank",
      "trailing blank ",
      "-rf",
      "--help",
      "caf\xc3\xa9",           // NFC: one code point for the accented letter
      "cafe\xcc\x81",          // NFD: the same letter as base plus combining accent
      "*?[glob]",
      "back\\slash",
      "quote'\"",
  };
  const std::string src = tree.MakeFolder("src") + "/";
  const std::string dst = tree.Path("dst/");
  std::set<std::string> source_paths;
  int i = 0;
  for (const std::string& name : names) {
    // The content names the file, so two names that merge anywhere cannot go unnoticed.
    const std::string content = "file " + std::to_string(i) + " " + name;
    tree.WriteFile("src/" + name, content);
    tree.SetTime("src/" + name, kTime + i, i);
    source_paths.insert(src + name);
    const std::string folder = "dir " + name;
    tree.WriteFile("src/" + folder + "/" + name, content + " inside");
    tree.SetTime("src/" + folder + "/" + name, kTime + i, i + 1);
    source_paths.insert(src + folder + "/" + name);
    ++i;
  }

  RunOnce(src, dst);

  const TreeFacts source = ReadTree(src);
  ASSERT_EQ(source.size(), 2 * names.size());
  ExpectSameTrees(source, ReadTree(dst));
  // Each row was given the source path's bytes unchanged.
  std::set<std::string> shown;
  for (int n = 1; n <= kSlotTotal; ++n) {
    for (const std::string& change : window.row(n).Log())
      if (change.rfind("text:", 0) == 0) shown.insert(change.substr(5));
  }
  EXPECT_EQ(shown, source_paths);

  RunOnce(src, dst);
  EXPECT_EQ(RunState.CopyCount, 0u);
  EXPECT_EQ(RunState.PassCount, source.size());
}

}  // namespace
