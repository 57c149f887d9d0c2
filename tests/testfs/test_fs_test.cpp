// What the tests and benchmarks rely on vireon_testfs for: it passes files through whole, logs
// the requests in the order it answered them, tells which watched bytes a write carried, fails
// fsync for a name, keeps rename flags, is as slow as it is told to be, serves flushes one at a
// time, and lets the kernel cache listings with their attributes.
#include "tests/testfs/test_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/temp_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1024 * 1024;

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // Varies within a block and from block to block, so a misplaced chunk shows.
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed * 17 + i / 4096) & 0xff);
  return bytes;
}

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a whole file through open/write/close, as a program would.
bool PutFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, bytes);
  return close(fd) == 0 && written;
}

std::string Describe(const std::vector<TestFsRequest>& requests) {
  std::string text;
  for (const TestFsRequest& r : requests) {
    text += "\n  " + r.kind + " " + r.path;
    if (!r.target.empty()) text += " -> " + r.target;
    for (const std::string& word : r.words) text += " " + word;
    if (!r.error.empty()) text += " !" + r.error;
  }
  return text;
}

// The index of the first request of that kind and path at or after `from`; npos when none.
size_t Find(const std::vector<TestFsRequest>& requests, const std::string& kind,
            const std::string& path, size_t from = 0) {
  for (size_t i = from; i < requests.size(); ++i) {
    if (requests[i].kind == kind && requests[i].path == path) return i;
  }
  return std::string::npos;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class TestFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = TestFs::WhyNoFuse();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // Mounts a file system on mnt<suffix> over back<suffix>, logging to log<suffix> unless the
  // options name another log.
  TestFs& Mount(TestFsOptions options = {}, const std::string& suffix = "") {
    if (options.log.empty()) options.log = tree.Path("log" + suffix);
    mounts.push_back(std::make_unique<TestFs>(tree.Path("back" + suffix),
                                              tree.Path("mnt" + suffix), options));
    return *mounts.back();
  }

  TempTree tree;
  std::vector<std::unique_ptr<TestFs>> mounts;  // after the tree: they go first
};

// ---- Passing through ----

TEST_F(TestFsTest, FilesArriveWholeWithTheirTimesAndModes) {
  TestFs& fs = Mount();
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  struct Case {
    const char* name;
    size_t size;
    mode_t mode;
    timespec atime;
    timespec mtime;
  };
  const Case cases[] = {
      {"empty", 0, 0600, {1000000000, 1}, {915148800, 999999999}},
      {"one byte", 1, 0644, {1600000000, 0}, {1600000000, 500}},
      {"sub dir/deeper/past one request.bin", 128 * 1024 + 1, 0755, {1700000000, 42},
       {1234567890, 123456789}},
      {"large.bin", 3 * kMiB + 7, 0640, {2524608000, 987654321}, {2524608000, 1}},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string relative = c.name;
    const std::string through = fs.mount() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(through).parent_path());
    const std::string content = Pattern(c.size, seed++);
    const int fd = open(through.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(WriteAll(fd, content)) << std::strerror(errno);
    ASSERT_EQ(fchmod(fd, c.mode), 0) << std::strerror(errno);
    const timespec times[2] = {c.atime, c.mtime};
    ASSERT_EQ(futimens(fd, times), 0) << std::strerror(errno);
    ASSERT_EQ(close(fd), 0);

    // Times first: reading the file may move its access time.
    for (const std::string& path : {fs.backing() + "/" + relative, through}) {
      SCOPED_TRACE(path);
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0) << std::strerror(errno);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(st.st_size, static_cast<off_t>(c.size));
      EXPECT_EQ(st.st_mtim.tv_sec, c.mtime.tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, c.mtime.tv_nsec);
      EXPECT_EQ(st.st_atim.tv_sec, c.atime.tv_sec);
      EXPECT_EQ(st.st_atim.tv_nsec, c.atime.tv_nsec);
    }
    EXPECT_TRUE(ReadWholeFile(fs.backing() + "/" + relative) == content);
  }
}

TEST_F(TestFsTest, LinksAttributesSizesAndHolesPassThrough) {
  TestFs& fs = Mount();
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  const std::string a = fs.mount() + "/a";
  ASSERT_TRUE(PutFile(a, "linked bytes"));

  // A second name for the same file.
  ASSERT_EQ(link(a.c_str(), (fs.mount() + "/b").c_str()), 0) << std::strerror(errno);
  struct stat sa {}, sb {};
  ASSERT_EQ(stat((fs.backing() + "/a").c_str(), &sa), 0);
  ASSERT_EQ(stat((fs.backing() + "/b").c_str(), &sb), 0);
  EXPECT_EQ(sa.st_ino, sb.st_ino);
  EXPECT_EQ(sa.st_nlink, 2u);

  // User attributes are set, listed and removed in the backing folder.
  const std::string back_a = fs.backing() + "/a";
  ASSERT_EQ(setxattr(a.c_str(), "user.vireon.origin", "src", 3, 0), 0) << std::strerror(errno);
  char value[16] = {};
  ASSERT_EQ(getxattr(back_a.c_str(), "user.vireon.origin", value, sizeof value), 3);
  EXPECT_STREQ(value, "src");
  char names[256] = {};
  const ssize_t listed = listxattr(a.c_str(), names, sizeof names);
  ASSERT_GT(listed, 0) << std::strerror(errno);
  EXPECT_NE(std::string(names, static_cast<size_t>(listed)).find("user.vireon.origin"),
            std::string::npos);
  ASSERT_EQ(removexattr(a.c_str(), "user.vireon.origin"), 0) << std::strerror(errno);
  EXPECT_EQ(getxattr(back_a.c_str(), "user.vireon.origin", value, sizeof value), -1);

  // Sizes: cut by name, reserved through an open file.
  ASSERT_EQ(truncate(a.c_str(), 6), 0) << std::strerror(errno);
  EXPECT_EQ(ReadWholeFile(back_a), "linked");
  const std::string c = fs.mount() + "/c";
  int fd = open(c.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fallocate(fd, 0, 0, kMiB), 0) << std::strerror(errno);
  close(fd);
  struct stat sc {};
  ASSERT_EQ(stat((fs.backing() + "/c").c_str(), &sc), 0);
  EXPECT_EQ(sc.st_size, kMiB);

  // A file with a hole: SEEK_HOLE and SEEK_DATA through the mount answer what the backing
  // file answers, and reach the file system rather than the kernel's generic guess.
  const std::string sparse = fs.mount() + "/sparse";
  fd = open(sparse.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "x", 1, 0), 1);
  ASSERT_EQ(pwrite(fd, "y", 1, 8 * kMiB), 1);
  const int back_fd = open((fs.backing() + "/sparse").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(back_fd, 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), lseek(back_fd, 0, SEEK_HOLE));
  EXPECT_EQ(lseek(fd, 4 * kMiB, SEEK_DATA), lseek(back_fd, 4 * kMiB, SEEK_DATA));
  close(back_fd);
  close(fd);
  const std::vector<TestFsRequest> requests = fs.Requests();
  const size_t seek = Find(requests, "LSEEK", "/sparse");
  ASSERT_NE(seek, std::string::npos) << Describe(requests);
  EXPECT_TRUE(requests[seek].Has("hole"));
}

// ---- The log ----

TEST_F(TestFsTest, LogShowsATemporaryFileSyncedBeforeItIsRenamed) {
  TestFs& fs = Mount();
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  ASSERT_EQ(mkdir((fs.mount() + "/dst").c_str(), 0755), 0);
  const size_t mark = fs.Requests().size();

  const std::string temporary = "/dst/.a.txt.vireon-Ab12cd";
  const int fd = open((fs.mount() + temporary).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(WriteAll(fd, "the whole file"));
  ASSERT_EQ(fdatasync(fd), 0) << std::strerror(errno);
  ASSERT_EQ(rename((fs.mount() + temporary).c_str(), (fs.mount() + "/dst/a.txt").c_str()), 0);
  ASSERT_EQ(close(fd), 0);

  const std::vector<TestFsRequest> requests = fs.Requests(mark);
  const size_t create = Find(requests, "CREATE", temporary);
  const size_t write = Find(requests, "WRITE", temporary);
  const size_t sync = Find(requests, "FSYNC", temporary);
  const size_t rename = Find(requests, "RENAME", temporary);
  // The file was closed under its new name, and its handle knows it. (FLUSH rather than
  // RELEASE: close() waits for the first, the kernel sends the second when it likes.)
  const size_t flush = Find(requests, "FLUSH", "/dst/a.txt");
  const std::string all = Describe(requests);
  ASSERT_NE(create, std::string::npos) << all;
  ASSERT_NE(write, std::string::npos) << all;
  ASSERT_NE(sync, std::string::npos) << all;
  ASSERT_NE(rename, std::string::npos) << all;
  ASSERT_NE(flush, std::string::npos) << all;
  EXPECT_LT(create, write) << all;
  EXPECT_LT(write, sync) << all;
  EXPECT_LT(sync, rename) << all;
  EXPECT_LT(rename, flush) << all;
  EXPECT_TRUE(requests[sync].Has("datasync")) << all;
  EXPECT_EQ(requests[rename].target, "/dst/a.txt") << all;
  EXPECT_EQ(ReadWholeFile(fs.backing() + "/dst/a.txt"), "the whole file");
}

TEST_F(TestFsTest, FsyncNamesTheOpenFileWhereItIsNow) {
  TestFs& fs = Mount();
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  ASSERT_EQ(mkdir((fs.mount() + "/moved").c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool datasync;
  };
  for (const Case& c : {Case{"fsync", false}, Case{"fdatasync", true}}) {
    SCOPED_TRACE(c.name);
    const std::string before = std::string("/") + c.name + ".tmp";
    const std::string after = std::string("/moved/") + c.name;
    const int fd = open((fs.mount() + before).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "bytes"));
    ASSERT_EQ(rename((fs.mount() + before).c_str(), (fs.mount() + after).c_str()), 0);
    const size_t mark = fs.Requests().size();
    ASSERT_EQ(c.datasync ? fdatasync(fd) : fsync(fd), 0) << std::strerror(errno);
    close(fd);
    const std::vector<TestFsRequest> requests = fs.Requests(mark);
    const size_t sync = Find(requests, "FSYNC", after);
    ASSERT_NE(sync, std::string::npos) << Describe(requests);
    EXPECT_EQ(requests[sync].Has("datasync"), c.datasync) << Describe(requests);
    EXPECT_EQ(Find(requests, "FSYNC", before), std::string::npos) << Describe(requests);
  }
}

TEST_F(TestFsTest, LogReadsBackOddNames) {
  TestFs& fs = Mount();
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  const std::vector<std::string> names = {"a b.txt", "tab\there", "back\\slash", "ünïcode.txt",
                                          "arrow -> name", "new\nline", "!bang"};
  for (const std::string& name : names) ASSERT_TRUE(PutFile(fs.mount() + "/" + name, name));
  const std::vector<TestFsRequest> requests = fs.Requests();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const size_t create = Find(requests, "CREATE", "/" + name);
    ASSERT_NE(create, std::string::npos) << Describe(requests);
    EXPECT_TRUE(requests[create].error.empty());
    EXPECT_TRUE(requests[create].target.empty());
    EXPECT_EQ(ReadWholeFile(fs.backing() + "/" + name), name);
  }
}

TEST_F(TestFsTest, SixWritersAtOnceLeaveWholeLogLines) {
  TestFs& fs = Mount();
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  ASSERT_EQ(mkdir((fs.mount() + "/w").c_str(), 0755), 0);
  constexpr int kThreads = 6;
  constexpr int kFiles = 20;
  auto name = [](int t, int f) { return "/w/t" + std::to_string(t) + "-" + std::to_string(f); };
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int f = 0; f < kFiles; ++f) {
        const int fd =
            open((fs.mount() + name(t, f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
          ++failures[t];
          continue;
        }
        if (!WriteAll(fd, Pattern(64 * 1024, static_cast<unsigned>(t * kFiles + f))) ||
            fdatasync(fd) != 0)
          ++failures[t];
        close(fd);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  std::set<std::string> files;
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFiles; ++f) {
      files.insert(name(t, f));
      EXPECT_TRUE(ReadWholeFile(fs.backing() + name(t, f)) ==
                  Pattern(64 * 1024, static_cast<unsigned>(t * kFiles + f)))
          << name(t, f);
    }
  }
  // Lines that ran into each other would show an unknown kind, or a file request naming no
  // file written here. (Other programs on the machine may look at the mount too, statfs for
  // one, so requests about the folders are not checked.)
  const std::set<std::string> kinds = {
      "LOOKUP", "GETATTR", "SETATTR", "READLINK", "MKNOD", "MKDIR", "UNLINK", "RMDIR", "SYMLINK",
      "RENAME", "LINK", "OPEN", "READ", "WRITE", "FLUSH", "RELEASE", "FSYNC", "OPENDIR",
      "READDIR", "READDIRPLUS", "RELEASEDIR", "FSYNCDIR", "STATFS", "SETXATTR", "GETXATTR",
      "LISTXATTR", "REMOVEXATTR", "ACCESS", "CREATE", "FALLOCATE", "COPY_FILE_RANGE", "LSEEK"};
  const std::set<std::string> file_kinds = {"CREATE", "WRITE", "FSYNC", "FLUSH", "RELEASE"};
  std::set<std::string> created, synced;
  for (const TestFsRequest& r : fs.Requests()) {
    EXPECT_TRUE(kinds.count(r.kind)) << r.kind;
    if (file_kinds.count(r.kind)) {
      EXPECT_TRUE(files.count(r.path)) << r.kind << " " << r.path;
    }
    if (r.kind == "CREATE") {
      EXPECT_TRUE(created.insert(r.path).second) << r.path;
    }
    if (r.kind == "FSYNC") {
      EXPECT_TRUE(synced.insert(r.path).second) << r.path;
    }
  }
  EXPECT_EQ(created, files);
  EXPECT_EQ(synced, files);
}

// A write's log line names the watched strings its data holds, each once, whatever bytes they
// are made of, and no other.
TEST_F(TestFsTest, WatchedBytesAreNamedInTheWriteThatCarriedThem) {
  // Bytes the log escapes, and a newline, which the list handed over must survive.
  static constexpr char kOdd[] = "\0\xff a space, a\nnewline and \\x41";
  const std::vector<std::string> watched = {
      "first watched",
      std::string(kOdd, sizeof kOdd - 1),
      "never written",
  };
  TestFsOptions options;
  options.watch = watched;
  TestFs& fs = Mount(options);
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> saw;  // the words of its WRITE
  };
  const std::string filler = Pattern(3000, 5);
  const Case cases[] = {
      {"two of three", filler + watched[1] + filler + watched[0] + "x", {"saw=0", "saw=1"}},
      {"one, twice", watched[2] + filler + watched[2], {"saw=2"}},
      {"at the very start and end", watched[0] + watched[1], {"saw=0", "saw=1"}},
      {"none", filler + "first watche" + filler + "d", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    const size_t mark = fs.Requests().size();
    // One write() of a few KiB: one WRITE request.
    ASSERT_TRUE(PutFile(fs.mount() + path, c.content));
    EXPECT_TRUE(ReadWholeFile(fs.backing() + path) == c.content);
    const std::vector<TestFsRequest> requests = fs.Requests(mark);
    int writes = 0;
    for (const TestFsRequest& r : requests) {
      if (r.kind != "WRITE" || r.path != path) continue;
      ++writes;
      EXPECT_EQ(r.words, c.saw) << Describe(requests);
    }
    EXPECT_EQ(writes, 1) << Describe(requests);
  }
}

// ---- Faults ----

TEST_F(TestFsTest, FailFsyncNameFailsThatNameOnly) {
  TestFsOptions options;
  options.fail_fsync_name = "a.txt";
  TestFs& fs = Mount(options);
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  ASSERT_EQ(mkdir((fs.mount() + "/a.txt.d").c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* renamed_to;  // before the syncs; null: stays
    bool fails;
  };
  const Case cases[] = {
      {".a.txt.vireon-Ab12cd", nullptr, true},
      {"a.txt", nullptr, true},
      {"b.txt", nullptr, false},
      {"a.txt.d/c", nullptr, false},  // only the file's own name counts
      {"d.txt", "x-a.txt", true},     // its name now, not the one it was opened by
      {"e-a.txt", "e.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fs.mount() + "/" + c.name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(WriteAll(fd, c.name));
    std::string now = std::string("/") + c.name;
    if (c.renamed_to != nullptr) {
      now = std::string("/") + c.renamed_to;
      ASSERT_EQ(rename(path.c_str(), (fs.mount() + now).c_str()), 0);
    }
    const size_t mark = fs.Requests().size();
    errno = 0;
    const int data_result = fdatasync(fd);
    const int data_error = errno;
    errno = 0;
    const int full_result = fsync(fd);
    const int full_error = errno;
    close(fd);
    EXPECT_EQ(data_result, c.fails ? -1 : 0);
    EXPECT_EQ(full_result, c.fails ? -1 : 0);
    if (c.fails) {
      EXPECT_EQ(data_error, EIO) << std::strerror(data_error);
      EXPECT_EQ(full_error, EIO) << std::strerror(full_error);
    }
    // The bytes are there all the same: only the sync is refused.
    EXPECT_EQ(ReadWholeFile(fs.backing() + now), c.name);
    const std::vector<TestFsRequest> requests = fs.Requests(mark);
    int syncs = 0;
    for (const TestFsRequest& r : requests) {
      if (r.kind != "FSYNC") continue;
      ++syncs;
      EXPECT_EQ(r.path, now);
      EXPECT_EQ(r.error, c.fails ? "EIO" : "");
    }
    EXPECT_EQ(syncs, 2) << Describe(requests);
  }
}

TEST_F(TestFsTest, RenameFlagsReachTheBackingFolder) {
  TestFs& fs = Mount();
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  struct Case {
    const char* name;
    bool taken;  // the target holds a file the kernel knows of
    unsigned flags;
    int error;  // 0: renamed
  };
  const Case cases[] = {
      {"noreplace onto a free name", false, RENAME_NOREPLACE, 0},
      {"noreplace onto a taken name", true, RENAME_NOREPLACE, EEXIST},
      {"exchange", true, RENAME_EXCHANGE, 0},
      {"plain rename over a taken name", true, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "/s" + std::to_string(n);
    const std::string to = "/t" + std::to_string(n);
    ++n;
    ASSERT_TRUE(PutFile(fs.mount() + from, "source"));
    if (c.taken) {
      ASSERT_TRUE(PutFile(fs.mount() + to, "target"));
    }
    const size_t mark = fs.Requests().size();
    errno = 0;
    const int result = renameat2(AT_FDCWD, (fs.mount() + from).c_str(), AT_FDCWD,
                                 (fs.mount() + to).c_str(), c.flags);
    const int error = errno;
    EXPECT_EQ(result, c.error == 0 ? 0 : -1);
    if (c.error != 0) {
      EXPECT_EQ(error, c.error) << std::strerror(error);
    }

    const std::string back_from = fs.backing() + from;
    const std::string back_to = fs.backing() + to;
    if (c.error != 0) {
      EXPECT_EQ(ReadWholeFile(back_from), "source");
      EXPECT_EQ(ReadWholeFile(back_to), "target");
    } else if (c.flags & RENAME_EXCHANGE) {
      EXPECT_EQ(ReadWholeFile(back_from), "target");
      EXPECT_EQ(ReadWholeFile(back_to), "source");
    } else {
      EXPECT_FALSE(PathExists(back_from));
      EXPECT_EQ(ReadWholeFile(back_to), "source");
    }

    // A name the kernel knows to be taken is refused before the file system is asked; every
    // rename that is asked carries its flags.
    if (c.error != 0) continue;
    const std::vector<TestFsRequest> requests = fs.Requests(mark);
    const size_t rename = Find(requests, "RENAME", from);
    ASSERT_NE(rename, std::string::npos) << Describe(requests);
    EXPECT_EQ(requests[rename].target, to);
    EXPECT_EQ(requests[rename].Has("noreplace"), (c.flags & RENAME_NOREPLACE) != 0);
    EXPECT_EQ(requests[rename].Has("exchange"), (c.flags & RENAME_EXCHANGE) != 0);
    EXPECT_EQ(requests[rename].error, "");
  }
}

// A share that cannot rename without replacing, a drive that makes no links, and a share that
// reports a failed write only when the file is closed: each refusal is the file system's, and
// leaves the files as they were.
TEST_F(TestFsTest, RefusalsOfSharesAndSticksAreAnsweredAsTheyAnswer) {
  TestFsOptions options;
  options.refuse_noreplace = true;
  options.refuse_links = true;
  options.fail_flush_name = "late";
  TestFs& fs = Mount(options);
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  ASSERT_TRUE(PutFile(fs.mount() + "/s", "source"));

  errno = 0;
  EXPECT_EQ(renameat2(AT_FDCWD, (fs.mount() + "/s").c_str(), AT_FDCWD,
                      (fs.mount() + "/t").c_str(), RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(link((fs.mount() + "/s").c_str(), (fs.mount() + "/l").c_str()), -1);
  EXPECT_EQ(errno, EPERM) << std::strerror(errno);
  EXPECT_EQ(ReadWholeFile(fs.backing() + "/s"), "source");
  EXPECT_FALSE(PathExists(fs.backing() + "/t"));
  EXPECT_FALSE(PathExists(fs.backing() + "/l"));
  // A plain rename still works.
  EXPECT_EQ(rename((fs.mount() + "/s").c_str(), (fs.mount() + "/t").c_str()), 0);

  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case& c : {Case{"late.txt", true}, Case{"early.txt", false}}) {
    SCOPED_TRACE(c.name);
    const int fd = open((fs.mount() + "/" + c.name).c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(WriteAll(fd, "data"));
    // Every close of a descriptor flushes, a duplicate's too.
    errno = 0;
    EXPECT_EQ(close(dup(fd)), c.fails ? -1 : 0);
    if (c.fails) {
      EXPECT_EQ(errno, EIO) << std::strerror(errno);
    }
    EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(close(fd), c.fails ? -1 : 0);
  }
  const std::vector<TestFsRequest> requests = fs.Requests();
  const size_t flush = Find(requests, "FLUSH", "/late.txt");
  ASSERT_NE(flush, std::string::npos) << Describe(requests);
  EXPECT_EQ(requests[flush].error, "EIO");
}

// The kernel looks a rename's target up afresh, whatever it has cached, and refuses a taken
// name itself; only a name taken between that look and the rename shows whether the file
// system keeps RENAME_NOREPLACE. The latency holds the rename back long enough for the test to
// take the name in the backing folder once the kernel has found it free. (The window is only
// needed for the race to be set up; nothing here is timed.)
TEST_F(TestFsTest, RenameNoReplaceHoldsForANameTakenMeanwhile) {
  bool raced = false;
  int n = 0;
  for (const int64_t latency_us : {300000, 1500000, 6000000}) {
    SCOPED_TRACE(latency_us);
    const std::string suffix = std::to_string(n++);
    tree.WriteFile("back" + suffix + "/s", "source");
    TestFsOptions options;
    options.latency_us = latency_us;
    TestFs& fs = Mount(options, suffix);
    ASSERT_TRUE(fs.ok()) << fs.why_not();
    int result = 0;
    int error = 0;
    std::thread renamer([&] {
      result = renameat2(AT_FDCWD, (fs.mount() + "/s").c_str(), AT_FDCWD,
                         (fs.mount() + "/t").c_str(), RENAME_NOREPLACE);
      error = errno;
    });
    // The kernel's look at the target, found free.
    bool looked = false;
    while (!looked) {
      for (const TestFsRequest& r : fs.Requests()) {
        looked |= r.kind == "LOOKUP" && r.path == "/t" && r.error == "ENOENT";
      }
      if (!looked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // O_EXCL: had the rename already been done, this finds its file and the race was lost.
    const int fd = open((fs.backing() + "/t").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        0644);
    const bool in_time = fd >= 0 && WriteAll(fd, "target");
    if (fd >= 0) close(fd);
    renamer.join();
    if (!in_time) continue;
    raced = true;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EEXIST) << std::strerror(error);
    EXPECT_EQ(ReadWholeFile(fs.backing() + "/s"), "source");
    EXPECT_EQ(ReadWholeFile(fs.backing() + "/t"), "target");
    const std::vector<TestFsRequest> requests = fs.Requests();
    const size_t rename = Find(requests, "RENAME", "/s");
    ASSERT_NE(rename, std::string::npos) << Describe(requests);
    EXPECT_TRUE(requests[rename].Has("noreplace"));
    EXPECT_EQ(requests[rename].error, "EEXIST");
    break;
  }
  EXPECT_TRUE(raced) << "the name could never be taken between the kernel's look and the rename";
}

// ---- Speed ----

TEST_F(TestFsTest, LatencyDelaysEachAnswer) {
  int n = 0;
  for (const int64_t latency_us : {20000, 60000}) {
    SCOPED_TRACE(latency_us);
    TestFsOptions options;
    options.latency_us = latency_us;
    TestFs& fs = Mount(options, std::to_string(n++));
    ASSERT_TRUE(fs.ok()) << fs.why_not();
    tree.WriteFile("back" + std::to_string(n - 1) + "/f", "x");
    const size_t mark = fs.Requests().size();
    const auto start = Clock::now();
    struct stat st {};
    ASSERT_EQ(stat((fs.mount() + "/f").c_str(), &st), 0);
    const auto took = Clock::now() - start;
    EXPECT_EQ(st.st_size, 1);
    EXPECT_FALSE(fs.Requests(mark).empty());
    EXPECT_GE(took, std::chrono::microseconds(latency_us));
  }
}

TEST_F(TestFsTest, BandwidthLimitsWritesAndReads) {
  constexpr int64_t kRate = 8 * kMiB;
  constexpr int64_t kSize = 4 * kMiB;
  TestFsOptions options;
  options.bandwidth_bytes = kRate;
  TestFs& fs = Mount(options);
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  const std::string content = Pattern(kSize, 7);
  tree.WriteFile("back/to-read", content);
  const auto least = std::chrono::duration<double>(static_cast<double>(kSize) / kRate);

  struct Case {
    const char* name;
    bool write;
  };
  for (const Case& c : {Case{"write", true}, Case{"read", false}}) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    std::string arrived;
    if (c.write) {
      ASSERT_TRUE(PutFile(fs.mount() + "/written", content));
      const auto took = Clock::now() - start;
      EXPECT_GE(took, least) << Seconds(took) << " s";
      arrived = ReadWholeFile(fs.backing() + "/written");
    } else {
      arrived = ReadWholeFile(fs.mount() + "/to-read");
      const auto took = Clock::now() - start;
      EXPECT_GE(took, least) << Seconds(took) << " s";
    }
    EXPECT_TRUE(arrived == content);
  }
}

// Flushes with a cost are served one at a time, whatever kind of flush and whichever thread
// asks: each thread, once its flush is answered, looks up a name of its own, and that lookup is
// answered before the next flush is. Were two flushes served together, their answers would come
// together, before either thread could ask anything more. (The cost only gives the lookup time to
// get in between; nothing here is timed.)
TEST_F(TestFsTest, FlushesWithACostAreServedOneAtATime) {
  TestFsOptions options;
  options.flush_cost_ms = 250;
  TestFs& fs = Mount(options);
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  enum Kind { kFsync, kFdatasync, kFolder };
  struct Case {
    const char* name;
    Kind first;
    Kind second;
  };
  const Case cases[] = {
      {"two fsyncs", kFsync, kFsync},
      {"two fdatasyncs", kFdatasync, kFdatasync},
      {"two folders", kFolder, kFolder},
      {"a file and a folder", kFdatasync, kFolder},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Flush {
      Kind kind;
      std::string path;  // relative to the mount
      int fd = -1;
      int result = -1;
    };
    std::vector<Flush> flushes;
    for (const Kind kind : {c.first, c.second}) {
      Flush flush{kind, "/f" + std::to_string(n++)};
      if (kind == kFolder) {
        ASSERT_EQ(mkdir((fs.mount() + flush.path).c_str(), 0755), 0) << std::strerror(errno);
        flush.fd = open((fs.mount() + flush.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } else {
        flush.fd = open((fs.mount() + flush.path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(flush.fd, 0) << std::strerror(errno);
        ASSERT_TRUE(WriteAll(flush.fd, flush.path));
      }
      ASSERT_GE(flush.fd, 0) << std::strerror(errno);
      flushes.push_back(flush);
    }
    const size_t mark = fs.Requests().size();
    std::latch start(static_cast<std::ptrdiff_t>(flushes.size()));
    std::vector<std::thread> threads;
    for (Flush& flush : flushes) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        flush.result = flush.kind == kFdatasync ? fdatasync(flush.fd) : fsync(flush.fd);
        struct stat st {};
        stat((fs.mount() + flush.path + ".answered").c_str(), &st);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (Flush& flush : flushes) {
      EXPECT_EQ(flush.result, 0) << flush.path;
      close(flush.fd);
    }

    // Where each flush's answer and its thread's lookup after it are in the log.
    const std::vector<TestFsRequest> requests = fs.Requests(mark);
    const std::string all = Describe(requests);
    std::vector<std::pair<size_t, size_t>> order;  // (flush, lookup after it)
    for (const Flush& flush : flushes) {
      const size_t at = Find(requests, flush.kind == kFolder ? "FSYNCDIR" : "FSYNC", flush.path);
      ASSERT_NE(at, std::string::npos) << all;
      EXPECT_EQ(requests[at].error, "") << all;
      EXPECT_EQ(requests[at].Has("datasync"), flush.kind == kFdatasync) << all;
      const size_t after = Find(requests, "LOOKUP", flush.path + ".answered");
      ASSERT_NE(after, std::string::npos) << all;
      order.emplace_back(at, after);
    }
    std::sort(order.begin(), order.end());
    EXPECT_LT(order[0].second, order[1].first) << "the second flush was answered before the "
                                                  "first one's thread could ask anything more"
                                               << all;
  }
}

// ---- The kernel's cache ----

TEST_F(TestFsTest, ReaddirplusAnswersSpareTheLookupsOfALaterStat) {
  constexpr int kFiles = 50;
  struct Case {
    const char* name;
    bool readdirplus;
    double cache_s;
    bool stats_ask;  // whether the stats after the listing must ask the file system
  };
  const Case cases[] = {
      {"readdirplus with a cache", true, 60, false},
      {"plain listing with a cache", false, 60, true},
      {"readdirplus without a cache", true, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(n++);
    for (int i = 0; i < kFiles; ++i)
      tree.WriteFile("back" + suffix + "/dir/f" + std::to_string(i), std::string(i, 'x'));
    TestFsOptions options;
    options.readdirplus = c.readdirplus;
    options.cache_s = c.cache_s;
    TestFs& fs = Mount(options, suffix);
    ASSERT_TRUE(fs.ok()) << fs.why_not();

    const size_t listing = fs.Requests().size();
    DIR* dir = opendir((fs.mount() + "/dir").c_str());
    ASSERT_NE(dir, nullptr) << std::strerror(errno);
    int names = 0;
    while (const dirent* entry = readdir(dir)) names += entry->d_name[0] != '.';
    closedir(dir);
    ASSERT_EQ(names, kFiles);

    const size_t stats = fs.Requests().size();
    for (int i = 0; i < kFiles; ++i) {
      struct stat st {};
      ASSERT_EQ(stat((fs.mount() + "/dir/f" + std::to_string(i)).c_str(), &st), 0);
      EXPECT_EQ(st.st_size, i);
    }
    const std::vector<TestFsRequest> after = fs.Requests(stats);
    int asked = 0;
    for (const TestFsRequest& r : after) {
      if ((r.kind == "LOOKUP" || r.kind == "GETATTR") && r.path.rfind("/dir/", 0) == 0) ++asked;
    }
    if (c.stats_ask) {
      EXPECT_GE(asked, kFiles) << Describe(after);
    } else {
      EXPECT_EQ(asked, 0) << Describe(after);
    }

    int plus = 0, plain = 0;
    for (const TestFsRequest& r : fs.Requests(listing)) {
      plus += r.kind == "READDIRPLUS";
      plain += r.kind == "READDIR";
    }
    EXPECT_EQ(plus > 0, c.readdirplus);
    EXPECT_EQ(plain > 0, !c.readdirplus);
    EXPECT_TRUE(fs.Stop());
  }
}

// ---- Starting and stopping ----

TEST_F(TestFsTest, CountsAreToldWhenItStops) {
  struct Case {
    const char* name;
    bool to_file;
  };
  int n = 0;
  for (const Case& c : {Case{"counts file", true}, Case{"output", false}}) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(n++);
    TestFsOptions options;
    if (c.to_file) options.counts = tree.Path("counts" + suffix);
    TestFs& fs = Mount(options, suffix);
    ASSERT_TRUE(fs.ok()) << fs.why_not();
    for (const char* name : {"/one", "/two", "/three"}) {
      ASSERT_TRUE(PutFile(fs.mount() + name, name));
    }
    const int fd = open((fs.mount() + "/two").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);

    std::map<std::string, uint64_t> counts = fs.Counts();
    EXPECT_EQ(counts["CREATE"], 3u);
    EXPECT_EQ(counts["FSYNC"], 1u);
    EXPECT_EQ(counts["OPEN"], 1u);
    EXPECT_GE(counts["WRITE"], 3u);
    // Every request it answered was logged once; FORGET alone is counted without a line.
    std::map<std::string, uint64_t> logged;
    for (const TestFsRequest& r : fs.Requests()) ++logged[r.kind];
    counts.erase("FORGET");
    EXPECT_EQ(counts, logged);
    EXPECT_TRUE(fs.Stop()) << fs.output();
  }
}

TEST_F(TestFsTest, StopTakesTheMountAwayAndKeepsTheFiles) {
  TestFs& fs = Mount();
  ASSERT_TRUE(fs.ok()) << fs.why_not();
  ASSERT_TRUE(PutFile(fs.mount() + "/kept", "kept"));
  struct stat inner {}, outer {};
  ASSERT_EQ(stat(fs.mount().c_str(), &inner), 0);
  ASSERT_EQ(stat((fs.mount() + "/..").c_str(), &outer), 0);
  EXPECT_NE(inner.st_dev, outer.st_dev);
  EXPECT_TRUE(fs.Stop()) << fs.output();
  ASSERT_EQ(stat(fs.mount().c_str(), &inner), 0);
  EXPECT_EQ(inner.st_dev, outer.st_dev);
  EXPECT_FALSE(PathExists(fs.mount() + "/kept"));
  EXPECT_EQ(ReadWholeFile(fs.backing() + "/kept"), "kept");
}

TEST_F(TestFsTest, SaysWhyWhenItCannotMount) {
  struct Case {
    const char* name;
    std::string backing;
    std::vector<std::string> arguments;
    const char* said;  // words the reason contains
  };
  const Case cases[] = {
      {"backing folder is a file", tree.WriteFile("a-file", "x"), {}, "is not a folder"},
      {"unknown option", tree.Path("back"), {"--no-such-option"}, "unknown option"},
      {"watched bytes not in hex", tree.Path("back"),
       {"--watch", tree.WriteFile("watch", "6869\nzz\n")}, "line 2 is not a byte string in hex"},
      {"an empty watched string", tree.Path("back"),
       {"--watch", tree.WriteFile("watch-empty", "6869\n\n")}, "line 2 is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFsOptions options;
    options.extra_arguments = c.arguments;
    TestFs fs(c.backing, tree.Path("mnt"), options);
    EXPECT_FALSE(fs.ok());
    EXPECT_NE(fs.why_not().find(c.said), std::string::npos) << fs.why_not();
  }
}

}  // namespace
