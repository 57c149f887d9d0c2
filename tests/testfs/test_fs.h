// TestFs mounts vireon_testfs (tests/testfs/vireon_testfs.cpp), a pass-through FUSE file system,
// on a folder over a backing folder for the life of the object, so that a test or benchmark can
// copy onto a drive that logs every request the kernel makes, answers late, moves data slowly,
// lets the kernel cache names and attributes like a network share, flushes like a USB stick, or
// fails fsync for a name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TestFsOptions {
  int64_t latency_us = 0;       // waited before answering each request
  int64_t bandwidth_bytes = 0;  // file data per second, reads and writes together; 0: no limit
  // Added to every fsync of a file or folder, which are then served one at a time, as by a
  // stick's controller.
  int64_t flush_cost_ms = 0;
  double cache_s = 0;           // entry and attribute timeout the kernel is given
  bool readdirplus = false;     // listings carry attributes the kernel can cache
  bool rename_within_folders = false;  // a rename or link into another folder fails with EXDEV
  bool refuse_noreplace = false;  // a rename with RENAME_NOREPLACE fails with EINVAL (sshfs, NFS)
  bool refuse_links = false;      // a hard link fails with EPERM (exFAT, FAT)
  std::string log;              // file the requests are appended to; empty: none
  std::string counts;           // file the request counts go to at the end; empty: output()
  std::string fail_fsync_name;  // fsync of an open file whose name contains this fails (EIO)
  std::string fail_flush_name;  // the flush at a close of a file whose name contains this fails
  std::string fail_lookup_name;  // a lookup of a name that contains this fails (EIO)
  // Byte strings looked for in written data: the log line of a WRITE holding watch[k] carries
  // the word "saw=k".
  std::vector<std::string> watch;
  std::vector<std::string> extra_arguments;  // given to vireon_testfs as they are (-o ..., -d)
};

// One line of the log: KIND [PATH [-> TARGET]] [WORD...] [!ERROR], unescaped.
struct TestFsRequest {
  std::string kind;                // LOOKUP, CREATE, WRITE, FSYNC, RENAME, ...
  std::string path;                // relative to the mount, beginning with '/'; may be empty
  std::string target;              // RENAME, LINK, SYMLINK, COPY_FILE_RANGE: the other path
  std::vector<std::string> words;  // e.g. "datasync", "noreplace", "mode", an attribute name
  std::string error;               // the errno name it failed with ("EIO"); empty when it did not
  bool Has(const std::string& word) const;
};

// A file system that does not go until Stop() or the destructor, which unmount it (fusermount3
// -u, or lazily where still busy) and wait for its process. Like a mount from MountPoint or
// Drive, it must go before the temporary tree that holds its folders. Its process is ended if
// the thread that made the object ends first, so make it on the thread that uses it.
class TestFs {
 public:
  // Empty where vireon_testfs can be mounted here, as far as can be told without trying: it was
  // built, this is root and /dev/fuse is there. Else why not, for the test to skip with.
  static std::string WhyNoFuse();

  // Makes both folders if missing, starts vireon_testfs and returns once the mount is there.
  TestFs(const std::string& backing, const std::string& mount, const TestFsOptions& options = {});
  ~TestFs();
  TestFs(const TestFs&) = delete;
  TestFs& operator=(const TestFs&) = delete;

  // Empty when mounted; else why it is not.
  const std::string& why_not() const { return why_not_; }
  bool ok() const { return why_not_.empty(); }
  const std::string& mount() const { return mount_; }
  const std::string& backing() const { return backing_; }

  // Unmounts and waits for the process; true when it ended by itself with status 0. Does
  // nothing the second time.
  bool Stop();
  // What the process printed; complete once it has stopped.
  std::string output() const;

  // The log's requests from the index `from` on (its size is a mark to take the next ones from);
  // none without a log.
  std::vector<TestFsRequest> Requests(size_t from = 0) const;
  // The number of requests of each kind; stops the file system first, since it tells them at
  // its end.
  std::map<std::string, uint64_t> Counts();

 private:
  std::string backing_;
  std::string mount_;
  TestFsOptions options_;
  std::string why_not_;
  pid_t pid_ = -1;
  int output_fd_ = -1;
  int watch_fd_ = -1;  // the watched strings, for the process to read
  bool stopped_ok_ = false;
};

// Parses one log line; false when it is not one.
bool ParseTestFsLine(const std::string& line, TestFsRequest* request);
