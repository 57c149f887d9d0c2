#include "app/copy_command.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/copy_worker.h"
#include "engine/message_pump.h"
#include "engine/run.h"
#include "engine/run_figures.h"
#include "engine/run_state.h"
#include "engine/unseen_row.h"
#include "engine/worker_end_wait.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/error_text.h"
#include "platform/folders.h"
#include "platform/path_parts.h"
#include "platform/threads.h"

const char kUsageText[] =
    "usage: vireon [SOURCE DEST]\n"
    "       vireon --copy [--retry N] SOURCE DEST\n"
    "\n"
    "Without --copy, opens the window, with the two folders filled in when given.\n"
    "\n"
    "--copy copies every file of SOURCE that is missing in DEST or newer than its copy there,\n"
    "six at once, without a window. DEST is made if missing. A copy that fails is tried again\n"
    "N times (default 2) after a short pause, then counted under Fail. At the end the report's\n"
    "figures go to standard output and each file that failed to standard error.\n"
    "Exit status: 0 all copied or up to date, 1 some failed, 2 usage or unusable folder,\n"
    "130 or 143 stopped by SIGINT or SIGTERM.\n"
    "\n"
    "  --help     show this and exit\n"
    "  --version  show the version and exit\n";

namespace {

// How long a failed copy waits before it is tried again.
constexpr uint32_t kRetryPauseMs = 500;
// The progress line is written at most this often.
constexpr uint32_t kProgressEveryMs = 200;

std::atomic<int> g_signal{0};

// The first SIGINT or SIGTERM stops the run as Stop does; a second one ends the process at
// once, as it would have without us (copies under way leave no file under their real names).
extern "C" void OnStopSignal(int signal_number) {
  g_signal.store(signal_number);
  signal(signal_number, SIG_DFL);
}

// The command line's pump: it answers each held copy as its --retry says, turns a signal into a
// stop, and writes the progress line.
class ConsolePump : public MessagePump {
 public:
  ConsolePump(UnseenRow* rows, int retries, bool progress)
      : rows_(rows), retries_(retries), progress_(progress) {}

  void ProcessMessages() override {
    if (g_signal.load() != 0 && RunState.CancelFlag.load() == 0) RunState.CancelFlag.store(1);
    const uint32_t now = platform::TickMs();
    for (int n = 1; n <= kSlotTotal; ++n) Answer(n, now);
    if (progress_ && now - last_progress_ >= kProgressEveryMs) {
      last_progress_ = now;
      WriteProgress(now);
    }
  }

  void WaitForMessages(uint32_t timeout_ms) override {
    worker_ends.Wait(std::min(timeout_ms, kProgressEveryMs));
    ProcessMessages();
  }

  // Clears the progress line, so that what follows starts on a line of its own.
  void EndProgress() {
    if (progress_) std::fputs("\r\033[K", stderr);
  }

  std::vector<std::string> failures;  // "path: the system's text", in the order given up
  WorkerEndWait worker_ends;           // woken by the pool as a worker ends

 private:
  struct Held {
    int seen = 0;          // holds of the row answered or scheduled
    std::string key;       // what held last: the file, or a folder's row text
    int tries = 0;         // holds of that same file in a row
    uint32_t retry_at = 0;  // tick at which to answer ReTry; 0 for none pending
  };

  void Answer(int n, uint32_t now) {
    Held& held = held_[n - 1];
    if (held.retry_at != 0) {
      if (static_cast<int32_t>(now - held.retry_at) < 0) return;
      held.retry_at = 0;
      AnswerSlot(n, 1);
      return;
    }
    const int holds = rows_[n - 1].Holds();
    if (holds <= held.seen) return;
    held.seen = holds;
    const std::string text = rows_[n - 1].Text();
    // A row that holds with no worker is the walk's, for a source folder it cannot read; its
    // text names the folder.
    const COPY_DATA& slot = Slot(n);
    const bool file = slot.WorkerAlive.load();
    const std::string key = file ? slot.Source : text;
    held.tries = key == held.key ? held.tries + 1 : 1;
    held.key = key;
    if (held.tries <= retries_ && RunState.CancelFlag.load() == 0) {
      held.retry_at = now + kRetryPauseMs;
      if (held.retry_at == 0) held.retry_at = 1;
      return;
    }
    const std::string name = platform::NamePart(slot.Source);
    if (file && text.compare(0, name.size() + 1, name + " ") == 0) {
      failures.push_back(slot.Source + ": " + text.substr(name.size() + 1));
    } else {
      failures.push_back(text);
    }
    held.key.clear();
    AnswerSlot(n, 2);
  }

  void WriteProgress(uint32_t now) {
    const uint64_t found = RunState.TotalCount.load();
    const uint64_t waiting = RunState.WaitingCount.load();
    const uint64_t done =
        FilesDone(CopiesDone(RunState.CopyCount.load(), waiting), RunState.PassCount);
    std::string line = std::to_string(done) + " of " + std::to_string(found) + " files";
    if (waiting != 0) line += " (" + std::to_string(waiting) + " waiting for the drive)";
    if (const auto percent = OverallPercent(done, found)) {
      line += ", " + std::to_string(*percent) + "%";
    }
    if (RunState.FirstCopyTime != 0) {
      if (const auto rate =
              LiveRate(RunState.ProgressBytes.load(), now - RunState.FirstCopyTime)) {
        char text[32];
        std::snprintf(text, sizeof text, ", %.2f MB/s", *rate);
        line += text;
      }
    }
    line += ", " +
            std::to_string(RemainingMegabytes(RunState.TotalBytes.load(),
                                              RunState.ProgressBytes.load(), RunState.PassBytes)) +
            " MB left";
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
  }

  UnseenRow* rows_;
  const int retries_;
  const bool progress_;
  uint32_t last_progress_ = 0;
  Held held_[kSlotTotal];
};

int Usage(const std::string& problem) {
  std::fprintf(stderr, "vireon: %s\n%s", problem.c_str(),
               "Try 'vireon --help' for more information.\n");
  return kExitUsage;
}

int Unusable(const std::string& folder, const std::string& why) {
  std::fprintf(stderr, "vireon: %s: %s\n", folder.c_str(), why.c_str());
  return kExitUsage;
}

// Where path is or would be, links resolved: a path that does not exist yet is its nearest
// existing folder's resolved path with the rest of path after it.
std::string ResolvedOrPlanned(const std::string& path) {
  std::string at = path;
  std::string rest;
  for (;;) {
    const std::string resolved = platform::ResolvedPath(at.empty() ? "." : at);
    if (!resolved.empty()) return rest.empty() ? resolved : platform::JoinPath(resolved, rest);
    const size_t end = at.find_last_not_of('/');
    if (end == std::string::npos) return {};
    const size_t slash = at.find_last_of('/', end);
    const std::string name = at.substr(slash == std::string::npos ? 0 : slash + 1,
                                       end - (slash == std::string::npos ? 0 : slash + 1) + 1);
    if (name == "." || name == "..") return {};
    rest = rest.empty() ? name : name + "/" + rest;
    at = slash == std::string::npos ? std::string() : at.substr(0, slash == 0 ? 1 : slash);
  }
}

// Whether inner is outer or lies below it; both resolved.
bool Within(const std::string& inner, const std::string& outer) {
  return inner == outer ||
         (inner.compare(0, outer.size(), outer) == 0 &&
          (outer == "/" || (inner.size() > outer.size() && inner[outer.size()] == '/')));
}

// A folder named on the command line as the run wants it: ending in '/'.
std::string AsFolder(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

int RunCopyCommand(const std::vector<std::string>& words) {
  int retries = 2;
  std::vector<std::string> folders;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--retry") {
      if (i + 1 >= words.size()) return Usage("--retry needs a number");
      const std::string& value = words[++i];
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 0 || n > 1000) {
        return Usage("--retry needs a number from 0 to 1000, not '" + value + "'");
      }
      retries = static_cast<int>(n);
    } else if (word == "--") {
      folders.insert(folders.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    } else if (word.size() > 1 && word[0] == '-') {
      return Usage("unknown option " + word);
    } else {
      folders.push_back(word);
    }
  }
  if (folders.size() != 2) return Usage("--copy needs a source and a destination folder");
  const std::string& source = folders[0];
  const std::string& dest = folders[1];

  struct stat st;
  if (stat(source.c_str(), &st) != 0) return Unusable(source, platform::ErrorText(errno));
  if (!S_ISDIR(st.st_mode)) return Unusable(source, "not a folder");
  const std::string source_resolved = platform::ResolvedPath(source);
  if (source_resolved.empty()) return Unusable(source, platform::ErrorText(errno));
  const std::string dest_resolved = ResolvedOrPlanned(dest);
  if (dest_resolved.empty()) return Unusable(dest, "cannot be found or made");
  if (Within(dest_resolved, source_resolved)) {
    return Unusable(dest, "the destination is the source or lies inside it");
  }
  if (stat(dest.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Unusable(dest, "not a folder");
  } else {
    platform::MakeFolders(dest);
    if (stat(dest.c_str(), &st) != 0) return Unusable(dest, platform::ErrorText(errno));
  }

  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  static UnseenRow rows[kSlotTotal];
  static ConsolePump pump(rows, retries, isatty(STDERR_FILENO) == 1);
  for (int n = 1; n <= kSlotTotal; ++n) Slot(n).View = &rows[n - 1];
  RunState.SlotCount = 6;
  RunState.WalkEnabled = true;
  RunState.Pump = &pump;
  platform::SetThreadEndListener(&WorkerEndWait::Ended, &pump.worker_ends);

  const std::string dest_folder = AsFolder(dest);
  BeginRun(AsFolder(source), dest_folder, platform::IsExternalDrive(dest_folder));
  WalkRun();
  WaitForCopies();
  const int flush_error = EndRun(&platform::FlushFileSystem);
  pump.EndProgress();

  const std::array<std::string, kEndFigureCount> figures = EndFigures();
  for (int i = 0; i < kEndFigureCount; ++i) {
    std::printf("%s: %s%s%s\n", kEndFigureCaptions[i], figures[i].c_str(),
                kEndFigureUnits[i] != nullptr ? " " : "",
                kEndFigureUnits[i] != nullptr ? kEndFigureUnits[i] : "");
  }
  std::fflush(stdout);
  for (const std::string& failure : pump.failures) std::fprintf(stderr, "%s\n", failure.c_str());
  if (flush_error != 0) {
    std::fprintf(stderr, "vireon: %s: the drive could not be written out: %s\n",
                 dest.c_str(), platform::ErrorText(flush_error).c_str());
  }

  platform::JoinAllThreads();
  platform::SetThreadEndListener(nullptr, nullptr);
  RunState.Pump = nullptr;

  if (g_signal.load() == SIGINT) return kExitInterrupted;
  if (g_signal.load() == SIGTERM) return kExitTerminated;
  return pump.failures.empty() && flush_error == 0 ? kExitCopied : kExitSomeFailed;
}
