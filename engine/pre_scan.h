// The pre-scan: counts the files and bytes of the source tree on its own thread while the walk
// runs, into TotalCount and TotalBytes. Ends early on a stop.
#pragma once

#include <cstdint>
#include <string>

// Thread entry: counts the folder part of RunState.ScanSource. The argument is not used.
uint32_t PreScanThread(int unused);

// Adds the files of folder and of every folder below it.
void CountFolder(const std::string& folder);
