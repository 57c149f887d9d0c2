// One whole run of the engine from one folder to another, as the program makes it, with rows and
// a message pump that show nothing. The fault suite starts it as a separate process so that it
// can be killed in the middle of a run, measured, or run under a system-call filter.
//
//   fault_driver [--named-temporary] [--external]
//                [--refuse chmod|times|link-descriptor|link-descriptor-eperm] [--slots N]
//                [--open-files N] SOURCE/ DEST/
//
// --external takes the destination for a drive that may be pulled out, whatever it is.
//
// Prints "held: <row text>" for every copy that held on an error (it is answered Cancel) and a
// last line "copied C passed P found F failed X peak_rss_kib R", the report's figures. Exits 0
// when nothing held, 3 when something did, 2 on bad arguments, 77 when the asked-for filter
// cannot be installed here.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/copy_worker.h"
#include "engine/message_pump.h"
#include "engine/run.h"
#include "engine/run_figures.h"
#include "engine/run_state.h"
#include "engine/unseen_row.h"
#include "engine/worker_end_wait.h"
#include "platform/copy_file.h"
#include "platform/drives.h"
#include "platform/folders.h"
#include "platform/threads.h"

namespace {

// Answers Cancel to each hold once, the way a user dismissing every error would.
class QuietPump : public MessagePump {
 public:
  explicit QuietPump(UnseenRow* rows) : rows_(rows) {}

  void ProcessMessages() override {
    for (int n = 1; n <= kSlotTotal; ++n) {
      const int holds = rows_[n - 1].Holds();
      if (holds > answered_[n - 1]) {
        answered_[n - 1] = holds;
        held_texts.push_back(rows_[n - 1].Text());
        AnswerSlot(n, 2);
      }
    }
  }

  void WaitForMessages(uint32_t timeout_ms) override {
    worker_ends.Wait(timeout_ms);
    ProcessMessages();
  }

  std::vector<std::string> held_texts;
  WorkerEndWait worker_ends;  // woken by the pool as a worker ends

 private:
  UnseenRow* rows_;
  int answered_[kSlotTotal] = {};
};

// The filter's first steps: calls of another architecture are let through, and the call's
// number is loaded for what follows.
std::vector<sock_filter> FilterStart() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr uint32_t kArch = 0;
#endif
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  return program;
}

bool InstallFilter(std::vector<sock_filter>& program) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  return false;
#endif
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Makes linkat refuse to name a descriptor itself with error: ENOENT, as kernels before 6.10 do
// for a caller without CAP_DAC_READ_SEARCH, or what a sandbox may say instead.
bool RefuseDescriptorLinks(int error) {
  std::vector<sock_filter> program = FilterStart();
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1));
  const uint32_t refused = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
  program.push_back(BPF_STMT(BPF_RET | BPF_K, refused));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return InstallFilter(program);
}

// Makes the listed system calls fail with EPERM for this process and every thread it starts
// later, as a file system that keeps no permission bits or no times would.
bool RefuseSystemCalls(const std::vector<long>& calls) {
  std::vector<sock_filter> program = FilterStart();
  for (const long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return InstallFilter(program);
}

std::vector<long> CallsFor(const std::string& what) {
  if (what == "chmod") {
    return {
#ifdef __NR_chmod
        __NR_chmod,
#endif
        __NR_fchmod, __NR_fchmodat,
        452,  // fchmodat2, newer than some headers
    };
  }
  if (what == "times") {
    return {
#ifdef __NR_utime
        __NR_utime,
#endif
#ifdef __NR_utimes
        __NR_utimes,
#endif
#ifdef __NR_futimesat
        __NR_futimesat,
#endif
        __NR_utimensat,
    };
  }
  return {};
}

// The most memory this process has had resident, in KiB. The memory map's own high-water mark
// counts from exec; the rusage figure would also count the parent's pages from before it.
long PeakRssKib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fault_driver [--named-temporary] [--external] "
               "[--refuse chmod|times|link-descriptor|link-descriptor-eperm] [--slots N] "
               "[--open-files N] SOURCE/ DEST/\n");
  return 2;
}

// The platform's copy, by paths, with the hidden named temporary made even where the file system
// offers an unnamed one.
int NamedTemporaryCopy(const std::string& source, const std::string& dest,
                       platform::ProgressRoutine progress, void* data,
                       const std::atomic<int32_t>* cancel, const platform::CopyOptions& options) {
  platform::CopyOptions named = options;
  named.named_temporary = true;
  return platform::CopyFileWithProgress(source, dest, progress, data, cancel, named);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> folders;
  std::string refuse;
  int slots = 6;
  bool external = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--named-temporary") {
      SetCopyFunction(&NamedTemporaryCopy);
    } else if (arg == "--external") {
      external = true;
    } else if (arg == "--refuse" && i + 1 < argc) {
      refuse = argv[++i];
    } else if (arg == "--slots" && i + 1 < argc) {
      slots = std::atoi(argv[++i]);
    } else if (arg == "--open-files" && i + 1 < argc) {
      // The most descriptors the run may have open at once, as a desktop session's usual limit.
      const rlim_t most = std::strtoul(argv[++i], nullptr, 10);
      const rlimit limit{most, most};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return Usage();
    } else {
      folders.push_back(arg);
    }
  }
  if (folders.size() != 2 || slots < 1 || slots > kSlotTotal) return Usage();
  if (!refuse.empty()) {
    const std::vector<long> calls = CallsFor(refuse);
    const bool links = refuse == "link-descriptor" || refuse == "link-descriptor-eperm";
    if (calls.empty() && !links) return Usage();
    const bool installed = !links ? RefuseSystemCalls(calls)
                                  : RefuseDescriptorLinks(refuse == "link-descriptor" ? ENOENT
                                                                                      : EPERM);
    if (!installed) {
      std::fprintf(stderr, "cannot install a system-call filter: %s\n", std::strerror(errno));
      return 77;
    }
  }

  static UnseenRow rows[kSlotTotal];
  static QuietPump pump(rows);
  for (int n = 1; n <= kSlotTotal; ++n) Slot(n).View = &rows[n - 1];
  RunState.SlotCount = slots;
  RunState.WalkEnabled = true;
  RunState.Pump = &pump;
  platform::SetThreadEndListener(&WorkerEndWait::Ended, &pump.worker_ends);

  const std::string& source = folders[0];
  const std::string& dest = folders[1];
  BeginRun(source, dest, external || platform::IsExternalDrive(dest));
  WalkRun();
  WaitForCopies();
  EndRun(&platform::FlushFileSystem);
  for (platform::ThreadHandle& handle : RunState.ThreadHandles) {
    platform::CloseThreadHandle(handle);
    handle = nullptr;
  }
  platform::JoinAllThreads();
  platform::SetThreadEndListener(nullptr, nullptr);
  RunState.Pump = nullptr;

  for (const std::string& text : pump.held_texts) std::printf("held: %s\n", text.c_str());
  const uint64_t found = FilesFound(RunState.TotalCount.load(), RunState.WalkCount);
  std::printf("copied %llu passed %llu found %llu failed %lld peak_rss_kib %ld\n",
              static_cast<unsigned long long>(RunState.CopyCount),
              static_cast<unsigned long long>(RunState.PassCount),
              static_cast<unsigned long long>(found),
              static_cast<long long>(FilesLeft(found, RunState.CopyCount, RunState.PassCount)),
              PeakRssKib());
  return pump.held_texts.empty() ? 0 : 3;
}
