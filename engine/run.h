// A run's phases, from the reset of its figures to its end figures, in the order every face of
// the program goes through them: the window's Start, the command line and the tests.
//
//   BeginRun     No pre-scan of an earlier run is left to add to this one's figures; the figures
//                are reset, the source and destination taken, whether the destination may be
//                pulled out decided, the pre-scan started and the run's begin time taken.
//   WalkRun      The walk: every file compared and passed over or handed to a worker; returns
//                when the walk is through or stopped, and no copy waits in a batch for its
//                drive's flush (each is named, or held as a failed copy). Workers may still be
//                copying large files, or hold failed ones.
//   (waiting)    The caller waits for the workers with its pump running, as it alone knows how
//                (the window reaps them at its tick; WaitForCopies is the plain way).
//   EndRun       A stopped run's held copies are given up and its workers waited for; the
//                pre-scan is waited for, so that the files found are final; the staging folders
//                go; a drive that may be pulled out is flushed; the end time and the final rate
//                are taken. Returns the flush's error, which the caller tells the user.
//
// All on the user-interface thread (the thread that owns RunState.Pump), one run at a time.
// The figures are RunState's; run_figures.h works them out.
#pragma once

#include <array>
#include <string>

#include "engine/destination_flush.h"

// source and dest are folders ending in '/'. external: the destination is a drive that may be
// pulled out.
void BeginRun(const std::string& source, const std::string& dest, bool external);

void WalkRun();

// Lets the pump handle messages until no worker of the run is left, or the run is stopped.
void WaitForCopies();

int EndRun(FlushFunction flush);

// The report's nine figures, from the top: their captions, units (null for a bare count), and
// the figures of the run that EndRun ended.
constexpr int kEndFigureCount = 9;
constexpr std::array<const char*, kEndFigureCount> kEndFigureCaptions = {
    "Total Files", "Trans Files", "Pass", "Copy", "Fail",
    "Total Size", "Trans Size", "Total Times", "Trans Rate"};
constexpr std::array<const char*, kEndFigureCount> kEndFigureUnits = {
    nullptr, nullptr, nullptr, nullptr, nullptr, "Mbytes", "Mbytes", "Sec", "Mbytes/Sec"};
std::array<std::string, kEndFigureCount> EndFigures();
