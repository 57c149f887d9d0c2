// The command line's copy: `vireon --copy [--retry N] SOURCE DEST` runs the window's run without
// a window or a display, for scripts, cron and ssh. No Qt.
#pragma once

#include <string>
#include <vector>

// Exit statuses.
constexpr int kExitCopied = 0;        // every file copied or passed over
constexpr int kExitSomeFailed = 1;    // some files failed, or the drive could not be written out
constexpr int kExitUsage = 2;         // a usage error, or a folder that cannot be used
constexpr int kExitInterrupted = 130;  // SIGINT
constexpr int kExitTerminated = 143;   // SIGTERM

// What `vireon --help` prints.
extern const char kUsageText[];

// Runs the copy the words after "--copy" ask for; returns the exit status. Progress goes to
// standard error when it is a terminal; the report's figures to standard output at the end, and
// each file that failed, with the system's text, to standard error.
int RunCopyCommand(const std::vector<std::string>& words);
