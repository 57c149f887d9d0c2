#include "platform/copy_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/open_folder.h"
#include "tests/temp_tree.h"

namespace platform {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

struct Call {
  int64_t total;
  int64_t done;
  int64_t stream_size;
  int64_t stream_done;
  uint32_t stream;
  uint32_t reason;
  int source_fd;
  int dest_fd;
};

// What the progress routine sees, plus an optional action to take on a given call.
struct Recorder {
  std::vector<Call> calls;
  std::atomic<int32_t>* cancel = nullptr;
  size_t cancel_after_calls = 0;  // raise the cancel word once this many calls were seen
  std::function<void()> on_stream_switch;
  uint32_t returned = kProgressContinue;
};

uint32_t Record(int64_t total, int64_t done, int64_t stream_size, int64_t stream_done,
                uint32_t stream, uint32_t reason, int source_fd, int dest_fd, void* data) {
  auto* recorder = static_cast<Recorder*>(data);
  recorder->calls.push_back(
      Call{total, done, stream_size, stream_done, stream, reason, source_fd, dest_fd});
  if (reason == kCallbackStreamSwitch && recorder->on_stream_switch) recorder->on_stream_switch();
  if (recorder->cancel != nullptr && recorder->calls.size() == recorder->cancel_after_calls)
    recorder->cancel->store(1);
  return recorder->returned;
}

// Content in which every 8-byte word holds its own offset, so a chunk written twice, skipped or
// written at the wrong place cannot produce the same bytes.
std::string CountingBytes(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    const uint64_t word = static_cast<uint64_t>(i / 8);
    bytes[static_cast<size_t>(i)] = static_cast<char>((word >> (8 * (i % 8))) & 0xff);
  }
  return bytes;
}

std::vector<std::string> EntryNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// Checks the order and content of the progress calls of one complete copy of size bytes.
void ExpectCompleteSequence(const std::vector<Call>& calls, int64_t size) {
  ASSERT_FALSE(calls.empty());
  const Call& first = calls.front();
  EXPECT_EQ(first.reason, kCallbackStreamSwitch);
  EXPECT_EQ(first.total, size);
  EXPECT_EQ(first.done, 0);
  EXPECT_EQ(first.stream_size, size);
  EXPECT_EQ(first.stream_done, 0);
  const size_t chunks = static_cast<size_t>((size + kCopyChunkBytes - 1) / kCopyChunkBytes);
  ASSERT_EQ(calls.size(), 1 + chunks);
  int64_t previous = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    const Call& call = calls[i];
    EXPECT_EQ(call.stream, 1u);
    EXPECT_EQ(call.total, size);
    EXPECT_EQ(call.stream_size, size);
    EXPECT_EQ(call.stream_done, call.done);
    EXPECT_GE(call.source_fd, 0);
    EXPECT_GE(call.dest_fd, 0);
    EXPECT_NE(call.source_fd, call.dest_fd);
    if (i == 0) continue;
    EXPECT_EQ(call.reason, kCallbackChunkFinished);
    EXPECT_GT(call.done, previous);
    EXPECT_LE(call.done - previous, kCopyChunkBytes);
    previous = call.done;
  }
  if (chunks > 0) {
    EXPECT_EQ(calls.back().done, size);
  }
}

// Every case runs twice: with the unnamed temporary the file system offers, and with the hidden
// named temporary used where it does not.
class CopyFileTest : public testing::TestWithParam<bool> {
 protected:
  // The copy under test, with the kind of temporary this run of the case makes.
  int Copy(const std::string& source, const std::string& dest, ProgressRoutine progress,
           void* data, const std::atomic<int32_t>* cancel, CopyOptions options = {}) {
    options.named_temporary = GetParam();
    return CopyFileWithProgress(source, dest, progress, data, cancel, options);
  }
  int CopyBetween(int source_folder, const std::string& source_name, int dest_folder,
                  const std::string& dest_name, ProgressRoutine progress, void* data,
                  const std::atomic<int32_t>* cancel, CopyOptions options = {}) {
    options.named_temporary = GetParam();
    return CopyFileBetween(source_folder, source_name, dest_folder, dest_name, progress, data,
                           cancel, options);
  }

  TempTree tree_;
};

INSTANTIATE_TEST_SUITE_P(Temporaries, CopyFileTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Named") : std::string("Unnamed");
                         });

TEST_P(CopyFileTest, ReportsProgressAndCopiesEveryByte) {
  for (const int64_t size : {int64_t{0}, int64_t{5}, 9 * kMiB + 123}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string content = CountingBytes(size);
    const std::string source = tree_.WriteFile("src/file" + std::to_string(size), content);
    const std::string dest = tree_.Path("dst/file" + std::to_string(size));
    tree_.MakeFolder("dst");
    Recorder recorder;
    ASSERT_EQ(Copy(source, dest, &Record, &recorder, nullptr), 0);
    ExpectCompleteSequence(recorder.calls, size);
    EXPECT_TRUE(ReadWholeFile(dest) == content);
    EXPECT_EQ(CountHiddenEntries(tree_.Path("dst")), 0);
  }
}

TEST_P(CopyFileTest, WorksWithoutProgressRoutine) {
  const std::string content = CountingBytes(70000);
  const std::string source = tree_.WriteFile("a", content);
  const std::atomic<int32_t> cancel{0};
  ASSERT_EQ(Copy(source, tree_.Path("b"), nullptr, nullptr, &cancel), 0);
  EXPECT_TRUE(ReadWholeFile(tree_.Path("b")) == content);
}

TEST_P(CopyFileTest, ReplacesAnExistingDestinationAsANewFile) {
  const std::string source = tree_.WriteFile("src", "new");
  const std::string dest = tree_.WriteFile("dst", "old content that is longer");
  // A second name of the old file shows whether it was replaced or overwritten in place.
  ASSERT_EQ(link(dest.c_str(), tree_.Path("old-link").c_str()), 0);
  ASSERT_EQ(chmod(dest.c_str(), 0600), 0);
  ASSERT_EQ(chmod(source.c_str(), 0644), 0);
  ASSERT_EQ(Copy(source, dest, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ReadWholeFile(dest), "new");
  EXPECT_EQ(PermissionBits(dest), 0644u);
  EXPECT_EQ(ReadWholeFile(tree_.Path("old-link")), "old content that is longer");
  EXPECT_EQ(CountHiddenEntries(tree_.root()), 0);
}

TEST_P(CopyFileTest, CarriesTimesAndPermissionBits) {
  const struct {
    mode_t mode;
    time_t seconds;
    long nanoseconds;
  } cases[] = {
      {0640, 1234567890, 123456789},
      {0755, 1700000000, 987654321},
      {0400, 315532800, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(n++);
    SCOPED_TRACE(name);
    const std::string source = tree_.WriteFile(name, "bytes of " + name);
    ASSERT_EQ(chmod(source.c_str(), c.mode), 0);
    tree_.SetTime(name, c.seconds, c.nanoseconds);
    const std::string dest = tree_.Path(name + ".copy");
    ASSERT_EQ(Copy(source, dest, nullptr, nullptr, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_mtim.tv_sec, c.seconds);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nanoseconds);
    EXPECT_EQ(st.st_atim.tv_sec, c.seconds);
    EXPECT_EQ(st.st_atim.tv_nsec, c.nanoseconds);
  }
}

TEST_P(CopyFileTest, NeverCarriesSetUserOrGroupId) {
  const struct {
    mode_t source;
    mode_t copy;
  } cases[] = {
      {04755, 0755},
      {02750, 0750},
      {06711, 0711},
      {02640, 0640},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "s" + std::to_string(n++);
    SCOPED_TRACE(name);
    const std::string source = tree_.WriteFile(name, "program " + name);
    ASSERT_EQ(chmod(source.c_str(), c.source), 0);
    ASSERT_EQ(PermissionBits(source), c.source);  // the fixture really has the bit
    const std::string dest = tree_.Path(name + ".copy");
    ASSERT_EQ(Copy(source, dest, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(PermissionBits(dest), c.copy);
  }
}

TEST_P(CopyFileTest, TemporaryNeverGivesMoreThanTheCopyWill) {
  // The temporary is made with the source's bits as the umask leaves them, and its owner may
  // always write it; whatever the umask took away is given once the data is in.
  const mode_t umask_before = umask(022);
  const struct {
    mode_t source;
    mode_t temporary;
  } cases[] = {
      {0644, 0644},
      {0600, 0600},
      {0755, 0755},
      {0444, 0644},  // writable by its owner while it is written
      {0664, 0644},  // group write comes after the data
      {0640, 0640},
  };
  for (const auto& c : cases) {
    const std::string name = "m" + std::to_string(c.source);
    SCOPED_TRACE(name);
    const std::string source = tree_.WriteFile(name, CountingBytes(9 * kMiB));
    ASSERT_EQ(chmod(source.c_str(), c.source), 0);
    // The mode of the temporary as seen at the start and after every chunk; the last chunk
    // call comes before the permission bits are given.
    std::vector<mode_t> modes;
    const ProgressRoutine look = [](int64_t, int64_t, int64_t, int64_t, uint32_t, uint32_t, int,
                                    int dest_fd, void* data) -> uint32_t {
      struct stat st {};
      fstat(dest_fd, &st);
      static_cast<std::vector<mode_t>*>(data)->push_back(st.st_mode & 07777);
      return kProgressContinue;
    };
    ASSERT_EQ(Copy(source, tree_.Path(name + ".copy"), look, &modes, nullptr), 0);
    ASSERT_EQ(modes.size(), 4u);
    for (const mode_t mode : modes) EXPECT_EQ(mode, c.temporary);
    EXPECT_EQ(PermissionBits(tree_.Path(name + ".copy")), c.source);
  }
  umask(umask_before);
}

TEST_P(CopyFileTest, KeepsNamesThatAreNotUtf8) {
  const std::string name = "a\xff\xfe.bin";
  const std::string source = tree_.WriteFile("src/" + name, "raw");
  tree_.MakeFolder("dst");
  ASSERT_EQ(Copy(source, tree_.Path("dst/" + name), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(EntryNames(tree_.Path("dst")), std::vector<std::string>{name});
  EXPECT_EQ(ReadWholeFile(tree_.Path("dst/" + name)), "raw");
}

TEST_P(CopyFileTest, ReplacesAFileWhoseNameIsNearTheLengthLimit) {
  // The hidden temporary's name is longer than the file's own; it must still fit.
  const std::string name(250, 'n');
  const std::string source = tree_.WriteFile("src/" + name, "fresh");
  const std::string dest = tree_.WriteFile("dst/" + name, "stale");
  ASSERT_EQ(Copy(source, dest, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ReadWholeFile(dest), "fresh");
  EXPECT_EQ(CountHiddenEntries(tree_.Path("dst")), 0);
}

TEST_P(CopyFileTest, CancelLeavesNoTraceAndKeepsTheOldFile) {
  for (const bool dest_exists : {false, true}) {
    SCOPED_TRACE(dest_exists ? "existing destination" : "new destination");
    TempTree tree;
    const std::string source = tree.WriteFile("src", CountingBytes(9 * kMiB));
    const std::string dest = tree.Path("dst");
    if (dest_exists) tree.WriteFile("dst", "previous");
    std::atomic<int32_t> cancel{0};
    Recorder recorder;
    recorder.cancel = &cancel;
    recorder.cancel_after_calls = 2;  // the stream switch, then the first chunk
    EXPECT_EQ(Copy(source, dest, &Record, &recorder, &cancel), ECANCELED);
    EXPECT_EQ(recorder.calls.size(), 2u);  // no chunk after the cancel was seen
    if (dest_exists) {
      EXPECT_EQ(ReadWholeFile(dest), "previous");
    } else {
      EXPECT_FALSE(PathExists(dest));
    }
    EXPECT_EQ(CountHiddenEntries(tree.root()), 0);
  }
}

TEST_P(CopyFileTest, CancelBeforeTheStartCreatesNothing) {
  for (const int64_t size : {int64_t{0}, int64_t{10}, 5 * kMiB}) {
    SCOPED_TRACE("size " + std::to_string(size));
    TempTree tree;
    const std::string source = tree.WriteFile("src", CountingBytes(size));
    const std::atomic<int32_t> cancel{1};
    Recorder recorder;
    EXPECT_EQ(Copy(source, tree.Path("dst"), &Record, &recorder, &cancel),
              ECANCELED);
    EXPECT_FALSE(PathExists(tree.Path("dst")));
    EXPECT_EQ(CountHiddenEntries(tree.root()), 0);
    for (const Call& call : recorder.calls) EXPECT_NE(call.reason, kCallbackChunkFinished);
  }
}

TEST_P(CopyFileTest, DestinationThatIsAFolderFailsAndStaysUntouched) {
  const std::string source = tree_.WriteFile("src", "data");
  const std::string dest = tree_.MakeFolder("dst");
  tree_.WriteFile("dst/inside", "kept");
  EXPECT_EQ(Copy(source, dest, nullptr, nullptr, nullptr), EISDIR);
  EXPECT_TRUE(IsFolder(dest));
  EXPECT_EQ(ReadWholeFile(tree_.Path("dst/inside")), "kept");
  EXPECT_EQ(EntryNames(dest).size(), 1u);
  EXPECT_EQ(CountHiddenEntries(tree_.root()), 0);
}

TEST_P(CopyFileTest, MissingPathsGiveEnoent) {
  const std::string present = tree_.WriteFile("present", "data");
  const struct {
    const char* what;
    std::string source;
    std::string dest;
  } cases[] = {
      {"vanished source", tree_.Path("gone"), tree_.Path("dst")},
      {"missing destination folder", present, tree_.Path("no/such/folder/dst")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder;
    EXPECT_EQ(Copy(c.source, c.dest, &Record, &recorder, nullptr), ENOENT);
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_FALSE(PathExists(c.dest));
  }
  EXPECT_EQ(EntryNames(tree_.root()), std::vector<std::string>{"present"});
}

TEST_P(CopyFileTest, CopiesBetweenOpenFoldersByName) {
  tree_.WriteFile("src/new.txt", "new");
  tree_.WriteFile("src/newer.txt", "fresh");
  tree_.WriteFile("dst/newer.txt", "stale and longer");
  const OpenFolder source(tree_.Path("src"));
  const OpenFolder dest(tree_.Path("dst"));
  ASSERT_TRUE(source.is_open() && dest.is_open());
  for (const char* name : {"new.txt", "newer.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(CopyBetween(source.fd(), name, dest.fd(), name, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ReadWholeFile(tree_.Path("dst/") + name), ReadWholeFile(tree_.Path("src/") + name));
  }
  EXPECT_EQ(CountHiddenEntries(tree_.Path("dst")), 0);

  // A folder removed after it was opened is reported missing, as its path would be.
  ASSERT_EQ(unlink(tree_.Path("dst/new.txt").c_str()), 0);
  ASSERT_EQ(unlink(tree_.Path("dst/newer.txt").c_str()), 0);
  ASSERT_EQ(rmdir(tree_.Path("dst").c_str()), 0);
  EXPECT_EQ(CopyBetween(source.fd(), "new.txt", dest.fd(), "new.txt", nullptr, nullptr,
                            nullptr),
            ENOENT);
}

// A staging folder takes the named temporary; an unnamed one needs none. Either way the copy
// takes a free name, or replaces the file the caller found.
TEST_P(CopyFileTest, StagingFolderHoldsTheNamedTemporaryOnly) {
  const bool named = GetParam();
  tree_.WriteFile("src/new.txt", CountingBytes(9 * kMiB));
  tree_.WriteFile("src/newer.txt", "fresh");
  tree_.WriteFile("dst/newer.txt", "stale and longer");
  const OpenFolder source(tree_.Path("src"));
  const OpenFolder dest(tree_.Path("dst"));
  const OpenFolder staging(tree_.MakeFolder("staging"));
  ASSERT_TRUE(source.is_open() && dest.is_open() && staging.is_open());

  // Where the temporary is while the data goes in.
  struct Seen {
    TempTree* tree;
    size_t staged = 0;          // most entries of the staging folder seen at once
    size_t folder_entries = 0;  // entries of the destination's folder, last seen
  } seen{&tree_};
  const ProgressRoutine look = [](int64_t, int64_t, int64_t, int64_t, uint32_t, uint32_t, int,
                                  int, void* data) -> uint32_t {
    auto* s = static_cast<Seen*>(data);
    s->staged = std::max(s->staged, EntryNames(s->tree->Path("staging")).size());
    s->folder_entries = EntryNames(s->tree->Path("dst")).size();
    return kProgressContinue;
  };
  CopyOptions options;
  options.staging_folder = staging.fd();
  ASSERT_EQ(CopyBetween(source.fd(), "new.txt", dest.fd(), "new.txt", look, &seen, nullptr,
                            options),
            0);
  EXPECT_EQ(seen.staged, named ? 1u : 0u);
  EXPECT_EQ(seen.folder_entries, 1u);  // newer.txt, nothing of the copy's
  EXPECT_EQ(ReadWholeFile(tree_.Path("dst/new.txt")), CountingBytes(9 * kMiB));

  options.dest_present = true;
  ASSERT_EQ(CopyBetween(source.fd(), "newer.txt", dest.fd(), "newer.txt", nullptr, nullptr,
                            nullptr, options),
            0);
  EXPECT_EQ(ReadWholeFile(tree_.Path("dst/newer.txt")), "fresh");
  EXPECT_EQ(ModificationTime(tree_.Path("dst/newer.txt")).tv_sec,
            ModificationTime(tree_.Path("src/newer.txt")).tv_sec);

  EXPECT_EQ(EntryNames(tree_.Path("staging")), std::vector<std::string>{});
  EXPECT_EQ(CountHiddenEntries(tree_.Path("dst")), 0);
}

TEST_P(CopyFileTest, SourceThatIsNotARegularFileFailsWithoutBlocking) {
  const std::string fifo = tree_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = tree_.MakeFolder("folder");
  for (const std::string& source : {fifo, folder}) {
    SCOPED_TRACE(source);
    const std::string dest = tree_.Path("dst");
    auto result = std::async(std::launch::async, [&] {
      return Copy(source, dest, nullptr, nullptr, nullptr);
    });
    // A copy that waits for a writer is a failure; give it one so the test ends either way.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the copy blocked on its source";
      const int writer = open(source.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
    EXPECT_NE(result.get(), 0);
    EXPECT_FALSE(PathExists(dest));
    EXPECT_EQ(CountHiddenEntries(tree_.root()), 0);
  }
  EXPECT_EQ(Copy(folder, tree_.Path("dst"), nullptr, nullptr, nullptr), EISDIR);
}

TEST_P(CopyFileTest, CopiesTheSizeSeenAtOpenWhenTheSourceChanges) {
  const int64_t size = 9 * kMiB;
  const struct {
    const char* what;
    int64_t new_size;
    int64_t copied;
    size_t chunk_calls;
  } cases[] = {
      {"shrinks", 5 * kMiB, 5 * kMiB, 2},
      {"grows", size + 100, size, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    const std::string source = tree.WriteFile("src", CountingBytes(size));
    Recorder recorder;
    recorder.on_stream_switch = [&] { ASSERT_EQ(truncate(source.c_str(), c.new_size), 0); };
    ASSERT_EQ(Copy(source, tree.Path("dst"), &Record, &recorder, nullptr), 0);
    const std::string copy = ReadWholeFile(tree.Path("dst"));
    ASSERT_EQ(static_cast<int64_t>(copy.size()), c.copied);
    EXPECT_TRUE(copy == ReadWholeFile(source).substr(0, static_cast<size_t>(c.copied)));
    ASSERT_EQ(recorder.calls.size(), 1 + c.chunk_calls);
    EXPECT_EQ(recorder.calls.back().done, c.copied);
    EXPECT_EQ(recorder.calls.back().total, size);
  }
}

TEST_P(CopyFileTest, CopiesAcrossFileSystems) {
  // The kernel may refuse to copy between file systems itself; the bytes must arrive anyway.
  struct stat shm, tmp;
  if (stat("/dev/shm", &shm) != 0 || stat(tree_.root().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  std::string source = "/dev/shm/vireon-test-XXXXXX";
  const int fd = mkstemp(source.data());
  ASSERT_GE(fd, 0);
  const std::string content = CountingBytes(9 * kMiB + 7);
  const bool written = write(fd, content.data(), content.size()) ==
                       static_cast<ssize_t>(content.size());
  close(fd);
  Recorder recorder;
  const int result = written ? Copy(source, tree_.Path("dst"), &Record,
                                                    &recorder, nullptr)
                             : -1;
  unlink(source.c_str());
  ASSERT_TRUE(written);
  ASSERT_EQ(result, 0);
  ExpectCompleteSequence(recorder.calls, 9 * kMiB + 7);
  EXPECT_TRUE(ReadWholeFile(tree_.Path("dst")) == content);
}

// Sparse sources keep their holes, whether the file ends in data or in a hole, and take no more
// blocks than cp's copy of them; the progress routine still counts every byte.
TEST_P(CopyFileTest, KeepsTheHolesOfASparseFile) {
  const struct {
    const char* name;
    int64_t size;
    std::vector<int64_t> data_at;  // a MiB of data at each offset
  } cases[] = {
      {"ends_in_data", 64 * kMiB, {0, 20 * kMiB, 63 * kMiB}},
      {"ends_in_hole", 64 * kMiB + 5, {kMiB, 30 * kMiB}},
      {"all_hole", 16 * kMiB, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = tree_.Path(std::string("src_") + c.name);
    const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string piece = CountingBytes(kMiB);
    for (const int64_t at : c.data_at)
      ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), at), static_cast<ssize_t>(piece.size()));
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    close(fd);
    struct stat src_st;
    ASSERT_EQ(stat(source.c_str(), &src_st), 0);
    if (src_st.st_blocks * 512 >= c.size) GTEST_SKIP() << "this file system keeps no holes";

    const std::string dest = tree_.Path(std::string("dst_") + c.name);
    Recorder recorder;
    ASSERT_EQ(Copy(source, dest, &Record, &recorder, nullptr), 0);
    EXPECT_TRUE(ReadWholeFile(dest) == ReadWholeFile(source));
    ASSERT_FALSE(recorder.calls.empty());
    EXPECT_EQ(recorder.calls.back().done, c.size);

    const std::string by_cp = tree_.Path(std::string("cp_") + c.name);
    ASSERT_EQ(std::system(("cp --sparse=auto '" + source + "' '" + by_cp + "'").c_str()), 0);
    struct stat ours, theirs;
    ASSERT_EQ(stat(dest.c_str(), &ours), 0);
    ASSERT_EQ(stat(by_cp.c_str(), &theirs), 0);
    EXPECT_EQ(ours.st_size, c.size);
    EXPECT_LE(ours.st_blocks, theirs.st_blocks);
    EXPECT_LE(ours.st_blocks, src_st.st_blocks);
  }
}

// user.* attributes travel with the file, empty ones too; trusted.* (root only) does not.
TEST_P(CopyFileTest, CarriesUserAttributesOnly) {
  const std::string source = tree_.WriteFile("src", "data");
  if (setxattr(source.c_str(), "user.colour", "blue", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_EQ(setxattr(source.c_str(), "user.empty", "", 0, 0), 0);
  const std::string big(3000, 'v');  // longer than a first guess at the size
  ASSERT_EQ(setxattr(source.c_str(), "user.big", big.data(), big.size(), 0), 0);
  const bool trusted = setxattr(source.c_str(), "trusted.vireon", "t", 1, 0) == 0;

  const std::string dest = tree_.Path("dst");
  ASSERT_EQ(Copy(source, dest, nullptr, nullptr, nullptr), 0);

  const auto value = [&](const char* name) -> std::string {
    char buffer[4096];
    const ssize_t n = getxattr(dest.c_str(), name, buffer, sizeof buffer);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
  };
  EXPECT_EQ(value("user.colour"), "blue");
  EXPECT_EQ(value("user.empty"), "");
  EXPECT_EQ(value("user.big"), big);
  if (trusted) {
    EXPECT_EQ(value("trusted.vireon"), "<none>");
  }
}

// An attribute the destination cannot hold (a value too large for an ext4 block, which tmpfs
// keeps) stays behind, and the file and its other attributes arrive.
TEST_P(CopyFileTest, LeavesBehindOnlyTheAttributeTheDestinationRefuses) {
  std::string shm_folder = "/dev/shm/vireon-test-XXXXXX";
  if (mkdtemp(shm_folder.data()) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() { std::filesystem::remove_all(path); }
  } remove{shm_folder};
  const std::string source = shm_folder + "/src";
  { std::ofstream(source) << "data"; }
  const std::string huge(6000, 'h');
  if (setxattr(source.c_str(), "user.huge", huge.data(), huge.size(), 0) != 0)
    GTEST_SKIP() << "this tmpfs keeps no large user attributes";
  for (const char* name : {"user.a", "user.b", "user.c"})
    ASSERT_EQ(setxattr(source.c_str(), name, name, std::strlen(name), 0), 0);
  const std::string probe = tree_.WriteFile("probe", "");
  if (setxattr(probe.c_str(), "user.huge", huge.data(), huge.size(), 0) == 0)
    GTEST_SKIP() << "the test folder's file system holds 6000-byte attributes";

  const std::string dest = tree_.Path("dst");
  ASSERT_EQ(Copy(source, dest, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ReadWholeFile(dest), "data");
  char buffer[64];
  EXPECT_LT(getxattr(dest.c_str(), "user.huge", buffer, sizeof buffer), 0);
  for (const char* name : {"user.a", "user.b", "user.c"}) {
    const ssize_t n = getxattr(dest.c_str(), name, buffer, sizeof buffer);
    EXPECT_EQ(n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n)), name);
  }
}

// Without being told that a file is there, the copy takes the name without replacing anything,
// yet still replaces what is listed under exactly that name: a file made meanwhile, a link to
// nowhere.
TEST_P(CopyFileTest, ReplacesOnlyWhatIsListedUnderTheName) {
  const std::string source = tree_.WriteFile("src", "new");
  tree_.WriteFile("dst/file", "old");
  ASSERT_EQ(symlink(tree_.Path("nowhere").c_str(), tree_.Path("dst/dangling").c_str()), 0);
  for (const char* name : {"fresh", "file", "dangling"}) {
    for (const bool present : {false, true}) {
      SCOPED_TRACE(std::string(name) + (present ? " said present" : " not said"));
      const std::string dest = tree_.Path("dst/") + name;
      ASSERT_EQ(Copy(source, dest, nullptr, nullptr, nullptr, CopyOptions{present}), 0);
      EXPECT_EQ(ReadWholeFile(dest), "new");
      struct stat st;
      ASSERT_EQ(lstat(dest.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
  EXPECT_EQ(CountHiddenEntries(tree_.Path("dst")), 0);
}

// A copy held short of its name leaves the name as it was (missing, or the old file) until it is
// named after the flush; a held copy dropped unnamed leaves nothing, not even its temporary.
TEST_P(CopyFileTest, AHeldCopyTakesItsNameOnlyAfterTheFlushAndLeavesNothingWhenDropped) {
  const bool named = GetParam();
  tree_.WriteFile("src/new.txt", CountingBytes(3 * kMiB));
  tree_.WriteFile("src/newer.txt", "fresh");
  tree_.WriteFile("src/dropped.txt", "never named");
  tree_.WriteFile("dst/newer.txt", "stale and longer");
  const OpenFolder source(tree_.Path("src"));
  const OpenFolder dest(tree_.Path("dst"));
  ASSERT_TRUE(source.is_open() && dest.is_open());

  std::unique_ptr<WrittenCopy> copies[3];
  const char* names[3] = {"new.txt", "newer.txt", "dropped.txt"};
  for (int i = 0; i < 3; ++i) {
    CopyOptions options;
    options.dest_present = i == 1;
    options.hold_name = &copies[i];
    ASSERT_EQ(CopyBetween(source.fd(), names[i], dest.fd(), names[i], nullptr, nullptr, nullptr,
                          options),
              0);
    ASSERT_NE(copies[i], nullptr) << names[i];
  }
  EXPECT_EQ(EntryNames(tree_.Path("dst")).size(), named ? 4u : 1u);
  EXPECT_EQ(ReadWholeFile(tree_.Path("dst/newer.txt")), "stale and longer");

  std::vector<int> errors;
  FlushWrittenCopies({copies[0].get(), copies[1].get()}, &errors);
  EXPECT_EQ(errors, (std::vector<int>{0, 0}));
  EXPECT_FALSE(PathExists(tree_.Path("dst/new.txt")));
  EXPECT_EQ(copies[0]->TakeName(), 0);
  EXPECT_EQ(copies[1]->TakeName(), 0);
  for (auto& copy : copies) copy.reset();

  EXPECT_EQ(ReadWholeFile(tree_.Path("dst/new.txt")), CountingBytes(3 * kMiB));
  EXPECT_EQ(ReadWholeFile(tree_.Path("dst/newer.txt")), "fresh");
  for (const char* name : {"new.txt", "newer.txt"}) {
    const timespec want = ModificationTime(tree_.Path("src/") + name);
    const timespec got = ModificationTime(tree_.Path("dst/") + name);
    EXPECT_EQ(got.tv_sec, want.tv_sec) << name;
    EXPECT_EQ(got.tv_nsec, want.tv_nsec) << name;
  }
  EXPECT_FALSE(PathExists(tree_.Path("dst/dropped.txt")));
  EXPECT_EQ(CountHiddenEntries(tree_.Path("dst")), 0);
}

}  // namespace
}  // namespace platform
