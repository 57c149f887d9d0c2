// Word of a run's end for someone who is not looking at the window: one notification through the
// desktop's notification server (org.freedesktop.Notifications on the session bus) with what the
// report counts. The call is sent and its answer never awaited, so a slow or missing server
// cannot hold up the report; where there is no session bus nothing is sent. User-interface
// thread only.
#pragma once

#include <cstdint>

struct RunOutcome {
  bool stopped = false;  // ended by Stop rather than by running out of files
  uint64_t copied = 0;   // the report's "Copy"
  uint64_t passed = 0;   // the report's "Pass"
  int64_t failed = 0;    // the report's "Fail"
};

// The outcome of the run that has just ended, read from the run state as the report reads it.
RunOutcome EndedRunOutcome();

// Tells the desktop how the run ended.
void NotifyRunEnded(const RunOutcome& outcome);
