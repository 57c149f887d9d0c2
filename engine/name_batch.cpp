#include "engine/name_batch.h"

#include <atomic>
#include <utility>

#include "engine/run_state.h"

namespace {

std::mutex failed_mutex;
std::vector<FailedCopy> failed_copies;  // under failed_mutex
std::atomic<bool> any_failed{false};

void AddFailedCopy(FailedCopy failed) {
  const std::lock_guard lock(failed_mutex);
  failed_copies.push_back(std::move(failed));
  any_failed.store(true);
}

}  // namespace

NameBatch::~NameBatch() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool NameBatch::Full() const {
  return filling_.size() >= kBatchFiles || filling_bytes_ >= kBatchBytes;
}

void NameBatch::Add(WaitingCopy copy) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread(&NameBatch::Run, this);
  // A full batch waits for the one before it; the drive is that far behind.
  changed_.wait(lock, [this] { return !(Full() && flushing_); });
  RunState.WaitingCount.fetch_add(1);
  if (filling_.empty()) first_added_ = std::chrono::steady_clock::now();
  filling_bytes_ += copy.size;
  filling_.push_back(std::move(copy));
  // The batch's thread sets its clock by the first copy, and flushes a full batch at once.
  if (filling_.size() == 1 || Full()) changed_.notify_all();
}

void NameBatch::Finish() {
  {
    const std::lock_guard lock(mutex_);
    finish_ = true;
  }
  changed_.notify_all();
}

bool NameBatch::Idle() {
  const std::lock_guard lock(mutex_);
  return filling_.empty() && !flushing_;
}

void NameBatch::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!(Full() || (!filling_.empty() && (finish_ || ending_)))) {
      if (filling_.empty()) {
        // Asked for with nothing waiting, a flush has nothing to do.
        finish_ = false;
        if (ending_) return;
        changed_.wait(lock);
        continue;
      }
      const auto due = first_added_ + std::chrono::milliseconds(kBatchAgeMs);
      if (changed_.wait_until(lock, due) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= due) {
        break;
      }
    }
    std::vector<WaitingCopy> batch;
    batch.swap(filling_);
    filling_bytes_ = 0;
    flushing_ = true;
    lock.unlock();
    changed_.notify_all();
    FlushAndName(batch);
    batch.clear();
    lock.lock();
    flushing_ = false;
    changed_.notify_all();
  }
}

void NameBatch::FlushAndName(std::vector<WaitingCopy>& batch) {
  std::vector<platform::WrittenCopy*> written;
  written.reserve(batch.size());
  for (const WaitingCopy& copy : batch) written.push_back(copy.written.get());
  std::vector<int> errors;
  platform::FlushWrittenCopies(written, &errors);
  for (size_t i = 0; i < batch.size(); ++i) {
    WaitingCopy& copy = batch[i];
    const int error = errors[i] != 0 ? errors[i] : copy.written->TakeName();
    // Closed now, and a temporary that took no name removed.
    copy.written.reset();
    const auto bytes = static_cast<uint64_t>(copy.size);
    if (error == 0) {
      RunState.ProgressBytes.fetch_add(bytes, std::memory_order_relaxed);
    } else {
      // Not copied: out of the figures before it leaves the waiting ones, so that the files
      // done never count it.
      RunState.CopyCount.fetch_sub(1, std::memory_order_relaxed);
      RunState.CopyBytes.fetch_sub(bytes, std::memory_order_relaxed);
      AddFailedCopy({std::move(copy.source), std::move(copy.dest), copy.size, copy.options, error});
    }
    RunState.WaitingCount.fetch_sub(1);
  }
}

bool AnyFailedCopy() { return any_failed.load(); }

std::vector<FailedCopy> TakeFailedCopies() {
  const std::lock_guard lock(failed_mutex);
  any_failed.store(false);
  return std::exchange(failed_copies, {});
}

void ResetFailedCopies() { (void)TakeFailedCopies(); }
