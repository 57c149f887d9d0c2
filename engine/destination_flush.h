// The end of a run onto a drive that may be pulled out: its file system is written out before
// the run's end time is taken, so that the time and the rate include it and the report comes
// only once the drive holds everything. User-interface thread.
#pragma once

#include <string>

// Writes out the file system of a folder; 0 or an errno value.
using FlushFunction = int (*)(const std::string& folder);

// Flushes the file system of RunState.ScanDestination with flush on a thread of its own, letting
// the window handle its messages meanwhile. Returns once the flush has ended, with its result:
// each copy's data reached the drive before the file took its name, so an error here concerns
// what no copy waited for (times, folders), and the user should hear of it before unplugging.
int FlushDestination(FlushFunction flush);
