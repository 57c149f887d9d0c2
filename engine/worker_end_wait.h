// The sleep of a pump that has no window (the command line, the fault driver): it ends when a
// worker thread has ended, which the pool tells through its end listener, or when the time is
// up. Safe on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class WorkerEndWait {
 public:
  // Sleeps until a worker has ended since the last wait, or timeout_ms pass.
  void Wait(uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return ends_ > 0; });
    ends_ = 0;
  }

  // The listener to give platform::SetThreadEndListener, with the object as its argument.
  static void Ended(void* self) {
    auto* wait = static_cast<WorkerEndWait*>(self);
    const std::lock_guard lock(wait->mutex_);
    ++wait->ends_;
    wait->woken_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  int ends_ = 0;
};
