// The worker that copies one slot's file, and the progress routine that keeps its row current.
// CopyThread runs on its own thread; CopyProgress runs inside its copy call, on the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/copy_file.h"

// Copies Source to Dest of slot n. A copy stopped by the run's stop (CancelFlag) is tried again
// silently, at most three times in the worker's life; any other failure, ECANCELED from a file
// system included, shows the file's name and the system's text in the row
// with ReTry and Cancel, and waits for the answer in the slot's Decision. A file whose copy is
// given up (stopped, or cancelled after a failure) is taken back out of CopyCount and CopyBytes
// before the thread ends. Returns 0.
uint32_t CopyThread(int n);

// Keeps the slot's Percent and its row's text and bar in step with the copy. lpData points at
// the worker's slot number. Returns platform::kProgressContinue.
uint32_t CopyProgress(int64_t TotalFileSize, int64_t TotalBytesTransferred, int64_t StreamSize,
                      int64_t StreamBytesTransferred, uint32_t dwStreamNumber,
                      uint32_t dwCallbackReason, int hSourceFile, int hDestinationFile,
                      void* lpData);

// Stores a ReTry (1) or Cancel (2) answer in slot n and wakes its worker.
void AnswerSlot(int n, int32_t decision);

// Answers Cancel for every worker that waits for an answer. User-interface thread.
void CancelHeldWorkers();

// Whether any slot still has a living worker, handle or not.
bool AnyWorkerAlive();

// Answers Cancel for every held worker and lets the window handle its messages, sleeping between
// them, until no worker is left, handle or not. User-interface thread; used when a stopped run
// ends and when the window closes, so that no worker outlives its run.
void EndAllWorkers();

// The copy service the workers call: a test's wrapper around the platform's, given the options
// the destination decided, or null for the platform's own, which then finds the file by name in
// the slot's open folders when it has them.
using CopyFunction = int (*)(const std::string& source, const std::string& dest,
                             platform::ProgressRoutine progress, void* data,
                             const std::atomic<int32_t>* cancel,
                             const platform::CopyOptions& options);
void SetCopyFunction(CopyFunction copy);
