// Vireon's entry point. It links no Qt, so that the command line's copy (--copy), --help and
// --version start as fast as cp does and need no display; the window is a program of its own,
// vireon-window, which this one becomes (execv) for anything else.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/copy_command.h"

namespace {

// The folder this program was started from.
std::string OwnFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string own(path, static_cast<size_t>(n));
  return own.substr(0, own.rfind('/'));
}

// The window program: beside this one in a build, else where the package installs it, found
// from this one's folder.
std::string WindowProgram() {
  const std::string own = OwnFolder();
  const std::string beside = own + "/vireon-window";
  if (access(beside.c_str(), X_OK) == 0) return beside;
  return own + "/" VIREON_WINDOW_FROM_BIN;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (!words.empty() && words[0] == "--copy") {
    return RunCopyCommand(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h")) {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  if (!words.empty() && words[0] == "--version") {
    std::printf("vireon %s\n", VIREON_VERSION);
    return 0;
  }
  // A word of ours that is not known is refused here, before any window; single-dash words are
  // Qt's own (-platform, -style) and go to the window.
  for (const std::string& word : words) {
    if (word.rfind("--", 0) == 0) {
      std::fprintf(stderr,
                   "vireon: unknown option %s\nTry 'vireon --help' for more information.\n",
                   word.c_str());
      return kExitUsage;
    }
  }
  const std::string window = WindowProgram();
  argv[0] = const_cast<char*>(window.c_str());
  execv(window.c_str(), argv);
  std::fprintf(stderr, "vireon: cannot start %s: %s\n", window.c_str(), std::strerror(errno));
  return 127;
}
