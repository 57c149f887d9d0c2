// Thread handles: start a function with one integer argument, ask whether it has ended and
// what it returned, wait for several, release the handle. Each start gives a new handle; the
// function may run on a thread that an earlier function used. Handles are used on one thread
// (the user-interface thread); the functions run elsewhere.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint32_t kStillActive = 259;

struct ThreadRecord;
using ThreadHandle = ThreadRecord*;  // null means no thread
using ThreadEntry = uint32_t (*)(int argument);

// Starts entry(argument) on a thread; null when no thread can be had.
ThreadHandle StartThread(ThreadEntry entry, int argument);

// kStillActive while the function runs, its result once it has returned; false for null.
bool GetThreadExitCode(ThreadHandle handle, uint32_t* code);

// Releases the handle; the function goes on running. Null is ignored.
void CloseThreadHandle(ThreadHandle handle);

enum class WaitResult { kAllEnded, kTimeout, kFailed };

// Waits up to timeout_ms for every function to return. kFailed at once when any handle is null.
WaitResult WaitForAllThreads(const ThreadHandle* handles, int count, uint32_t timeout_ms);

// How many handles have been started and not yet closed; shows a leak in tests.
int OpenThreadHandleCount();

// Asks for a higher scheduling priority for the thread (a nice value two lower, as a batch
// thread); a refusal is ignored. The pool thread that runs the function keeps it for the
// functions it runs later.
void RaiseThreadPriority(ThreadHandle handle);

// Called on the ending thread, after its result is visible through GetThreadExitCode, so that a
// waiting user-interface thread can wake. Set before any thread starts; null for none.
using ThreadEndListener = void (*)(void* context);
void SetThreadEndListener(ThreadEndListener listener, void* context);

// Blocks until every function started so far has returned, then stops the idle threads. The
// process calls this before its shared data goes away.
void JoinAllThreads();

// The threads the pool has now, running a function or idle. An idle thread ends by itself
// after kPoolIdleLimitS seconds without work.
constexpr int kPoolIdleLimitS = 10;
int PoolThreadCount();

}  // namespace platform
