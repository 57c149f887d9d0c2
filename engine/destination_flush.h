// The end of a run onto a drive that may be pulled out: its file system is written out before
// the run's end time is taken, so that the time and the rate include it and the report comes
// only once the drive holds everything. User-interface thread.
#pragma once

// Flushes the file system of RunState.ScanDestination on a thread of its own, letting the
// window handle its messages meanwhile. Returns once the flush has ended.
void FlushDestination();
