// `vireon --copy` as a script runs it: a process of its own with no display variable set, its
// exit status, what it prints on each stream, and the folders it leaves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_tree.h"
#include "tests/testfs/test_fs.h"

namespace {

// Given as the modification time of every source file; the first test checks that each copy
// carries the same seconds.
constexpr time_t kTime = 1'700'000'000;

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// The running child and the read ends of its two pipes; all three stay -1 when the pipes cannot be
// made.
struct Process {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the program with words, without DISPLAY, WAYLAND_DISPLAY or a Qt platform to use.
Process Start(const std::vector<std::string>& words) {
  int out[2];
  int err[2];
  // With O_CLOEXEC, only the dup2 copies on descriptors 1 and 2 survive execv, so the program
  // holds no second write end and no stray read end.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // So the run sees no display, as it would under a script.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    std::vector<char*> argv{const_cast<char*>(VIREON_BINARY)};
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(VIREON_BINARY, argv.data());
    // Reached only when execv fails, and 127 then comes back as the status; _exit leaves alone the
    // atexit handlers and stdio buffers that fork copied from the test.
    _exit(127);
  }
  // The parent keeps only the read ends; were it to keep a write end, read would never see that
  // stream end and Finish would block.
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

// Reads both streams to their end and reaps the process.
Outcome Finish(const Process& process) {
  Outcome outcome;
  // Both streams are polled together, so a child filling one pipe while the test blocks reading
  // the other cannot stall both processes.
  pollfd fds[2] = {{process.out, POLLIN, 0}, {process.err, POLLIN, 0}};
  std::string* into[2] = {&outcome.out, &outcome.err};
  int open_streams = 2;
  while (open_streams > 0) {
    // A timeout of -1 waits without limit; the loop ends when both streams have reached their end,
    // or when poll fails.
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll also skips; revents covers POLLHUP as well as
      // POLLIN, and either leads to a read.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  waitpid(process.pid, &status, 0);
  // A run ended by SIGINT gives 128 + 2 = 130, the same number as a program that exits with 130
  // itself.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

Outcome Vireon(const std::vector<std::string>& words) { return Finish(Start(words)); }

// The line of the figures that begins with caption, e.g. "Copy: 3".
std::string Figure(const std::string& out, const std::string& caption) {
  // Matched as a prefix that includes the colon and space, so "Copy" finds "Copy: 3" and no longer
  // caption that begins with the same word; an absent caption gives "(no Copy)", which a failing
  // EXPECT_EQ prints.
  const std::string start = caption + ": ";
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line =
        out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(start, 0) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "(no " + caption + ")";
}

class CommandLineTest : public ::testing::Test {
 protected:
  // Three files at depths zero, one and two below src, each holding its own name and stamped with
  // kTime.
  CommandLineTest() : src(tree.MakeFolder("src")) {
    for (const char* name : {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}) {
      tree.WriteFile(std::string("src/") + name, std::string("content of ") + name);
      tree.SetTime(std::string("src/") + name, kTime);
    }
  }

  TempTree tree;
  std::string src;
};

TEST_F(CommandLineTest, CopiesATreeAndARerunCopiesNothingAgain) {
  const std::string dst = tree.Path("new/dst");  // made, with its parent
  const Outcome first = Vireon({"--copy", src, dst});
  EXPECT_EQ(first.status, 0) << first.err;
  // Not a terminal: no progress line.
  EXPECT_EQ(first.err, "");
  // Each caption is searched for from where the previous one was found, so the figures must appear
  // in this order.
  const char* const captions[] = {"Total Files", "Trans Files", "Pass", "Copy", "Fail",
                                  "Total Size", "Trans Size", "Total Times", "Trans Rate"};
  size_t at = 0;
  for (const char* caption : captions) {
    const size_t found = first.out.find(std::string(caption) + ": ", at);
    ASSERT_NE(found, std::string::npos) << caption << " missing or out of order:\n" << first.out;
    at = found;
  }
  EXPECT_EQ(Figure(first.out, "Copy"), "Copy: 3");
  EXPECT_EQ(Figure(first.out, "Fail"), "Fail: 0");
  // The three small files come to less than one whole megabyte, which the figure shows as 0.
  EXPECT_EQ(Figure(first.out, "Total Size"), "Total Size: 0 Mbytes");
  for (const char* name : {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}) {
    EXPECT_EQ(ReadWholeFile(dst + "/" + name), std::string("content of ") + name);
    EXPECT_EQ(ModificationTime(dst + "/" + name).tv_sec, kTime);
  }

  // Trailing slashes on both folders name the same folders; the rerun finds all three copies in
  // place and copies none.
  const Outcome again = Vireon({"--copy", src + "/", dst + "/"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Figure(again.out, "Copy"), "Copy: 0");
  EXPECT_EQ(Figure(again.out, "Pass"), "Pass: 3");
  EXPECT_EQ(Figure(again.out, "Total Files"), "Total Files: 3");
}

// A file that cannot be copied is tried again, then given up and listed; the others arrive.
TEST_F(CommandLineTest, AFileThatFailsIsListedAndTheRunGoesOn) {
  tree.WriteFile("src/clash.txt", "a file where the destination has a folder");
  const std::string dst = tree.MakeFolder("dst");
  tree.WriteFile("dst/clash.txt/inside", "the folder's own");
  const Outcome outcome = Vireon({"--copy", "--retry", "1", src, dst});
  // Exit status 1: the run finished, but a file failed; the other three still count as copied.
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(Figure(outcome.out, "Copy"), "Copy: 3");
  EXPECT_EQ(Figure(outcome.out, "Fail"), "Fail: 1");
  const std::string listed = src + "/clash.txt: ";
  // The only line on standard error starts with the source path and a colon, and goes on with the
  // system's text for the failure.
  EXPECT_EQ(outcome.err.rfind(listed, 0), 0u) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_GT(outcome.err.size(), listed.size() + 1) << "no system text: " << outcome.err;
  EXPECT_EQ(ReadWholeFile(dst + "/clash.txt/inside"), "the folder's own");
  EXPECT_EQ(ReadWholeFile(dst + "/sub/deeper/c.txt"), "content of sub/deeper/c.txt");
}

TEST_F(CommandLineTest, UsageErrorsAndUnusableFoldersSayWhatIsWrong) {
  const std::string file = tree.WriteFile("plain.txt", "not a folder");
  const std::string dst = tree.Path("dst");
  const struct {
    const char* what;
    std::vector<std::string> words;
    std::string message;  // a piece of the one line that names the fault
  } cases[] = {
      {"no folders", {"--copy"}, "needs a source and a destination"},
      {"one folder", {"--copy", src}, "needs a source and a destination"},
      {"three folders", {"--copy", src, dst, dst}, "needs a source and a destination"},
      {"missing source", {"--copy", tree.Path("nowhere"), dst}, "No such file or directory"},
      {"a file as the source", {"--copy", file, dst}, "not a folder"},
      {"a file as the destination", {"--copy", src, file}, "not a folder"},
      {"the source itself", {"--copy", src, src + "/"}, "inside it"},
      {"inside the source", {"--copy", src, src + "/sub/new"}, "inside it"},
      {"an unknown option", {"--copy", "--fast", src, dst}, "unknown option --fast"},
      {"a bad retry count", {"--copy", "--retry", "many", src, dst}, "--retry"},
      {"an unknown option of the window", {"--nonsense"}, "unknown option --nonsense"},
  };
  // Whatever the fault, a refused run exits 2, prints nothing on standard output, and its message
  // on standard error starts with the program's name and a colon.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = Vireon(c.words);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("vireon: ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  // Nothing was made for a refused run.
  EXPECT_FALSE(PathExists(src + "/sub/new"));
  // dst was only named, never made, so none of the refused runs may have created it.
  EXPECT_FALSE(PathExists(dst));
}

TEST_F(CommandLineTest, HelpAndVersionGoToStandardOutput) {
  const Outcome help = Vireon({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("vireon --copy [--retry N] SOURCE DEST"), std::string::npos);
  const Outcome version = Vireon({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("vireon ", 0), 0u) << version.out;
}

// SIGINT in the middle of large files onto a slow drive: the run stops as Stop does, prints its
// figures and exits 130; whatever stands under a real name is whole, and a rerun completes.
TEST_F(CommandLineTest, AnInterruptStopsTheRunAndARerunCompletesIt) {
  // Needs a FUSE mount; where none can be made, the test is skipped with the reason.
  const std::string why = TestFs::WhyNoFuse();
  if (!why.empty()) GTEST_SKIP() << why;
  // Four files of 24 MiB through a drive that passes 32 MiB a second take about three seconds,
  // long enough to interrupt the run in the middle.
  constexpr int64_t kSize = 24 << 20;
  for (int i = 0; i < 4; ++i) {
    tree.WriteSizedFile("big/f" + std::to_string(i) + ".bin", kSize, 10 + i);
  }
  TestFsOptions options;
  options.bandwidth_bytes = 32 << 20;
  options.log = tree.Path("requests.log");
  // The drive serves backing under slow at the set bandwidth and logs each request, which the test
  // reads to see when writing has begun.
  TestFs drive(tree.Path("backing"), tree.Path("slow"), options);
  ASSERT_TRUE(drive.ok()) << drive.why_not();
  const std::string dst = drive.mount() + "/dst";

  // Whether the copy of file at the drive holds the source's bytes.
  auto whole = [&](const std::string& name) {
    // name begins with a slash; the copy is read from the backing folder, below the mount.
    return ReadWholeFile(tree.Path("backing/dst") + name) == ReadWholeFile(tree.Path("big") + name);
  };

  // Started without Finish, so the test can watch the drive while the run goes on.
  const Process run = Start({"--copy", tree.Path("big"), dst});
  ASSERT_GT(run.pid, 0);
  // Once some data has arrived, and before it all could have.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool writing = false;
  // Polls the request log every 20 ms for a first WRITE, for up to 30 seconds.
  while (!writing && std::chrono::steady_clock::now() < give_up) {
    for (const TestFsRequest& r : drive.Requests()) writing |= r.kind == "WRITE";
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Sent even when no write was seen, so the child is still reaped; the ASSERT on writing comes
  // after Finish.
  kill(run.pid, SIGINT);
  const Outcome stopped = Finish(run);
  ASSERT_TRUE(writing);
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  EXPECT_NE(Figure(stopped.out, "Copy"), "(no Copy)") << stopped.out;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "/f" + std::to_string(i) + ".bin";
    struct stat st;
    // A file that is not under its real name is not checked; one that is must match the source
    // byte for byte.
    if (stat((tree.Path("backing/dst") + name).c_str(), &st) != 0) continue;
    EXPECT_TRUE(whole(name)) << name << " stands under its name not whole";
  }

  // A second run over the same folders must bring every file to its full content.
  const Outcome rerun = Vireon({"--copy", tree.Path("big"), dst});
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "/f" + std::to_string(i) + ".bin";
    EXPECT_TRUE(whole(name)) << name;
  }
}

}  // namespace
