// The pre-scan: counts the files and bytes of the source tree on its own thread while the walk
// runs, into TotalCount and TotalBytes. Ends early on a stop.
#pragma once

#include <cstdint>
#include <string>

// Thread entry: counts the folder part of RunState.ScanSource. The argument is not used.
uint32_t PreScanThread(int unused);

// Adds the files of folder and of every folder below it.
void CountFolder(const std::string& folder);

// Lets the window handle its messages until the run's pre-scan (RunState.PreScanHandle) has
// ended, then lets go of its handle. User-interface thread. The run's totals are final only
// after this, and a new run's figures can be reset only once no pre-scan adds to them.
void WaitForPreScan();
