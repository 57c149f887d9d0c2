/*
 * Gives engine tests a window whose rows keep their state under a mutex and log every change, so
 * tests can read what the engine showed while workers are still writing. FakeWindow points each
 * slot's view at a row and makes itself the run's pump. It also registers WorkerEnded, which
 * raises a wake count that WaitForMessages sleeps on. SettleRunState ends workers, releases
 * handles and empties slots, both before a window binds its rows and before it lets them go.
 */
#include "tests/engine/fake_window.h"

#include "engine/copy_worker.h"
#include "engine/run_state.h"
#include "platform/threads.h"

// Takes no lock of its own: every caller already holds mutex_.
void FakeRow::Record(std::string change) { log_.push_back(std::move(change)); }

void FakeRow::SetText(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
  Record("text:" + text);
}

void FakeRow::ShowText(bool shown) {
  std::lock_guard lock(mutex_);
  text_shown_ = shown;
  Record(std::string("show_text:") + (shown ? "1" : "0"));
}

bool FakeRow::TextShown() const {
  std::lock_guard lock(mutex_);
  return text_shown_;
}

void FakeRow::ShowBar(bool shown) {
  std::lock_guard lock(mutex_);
  bar_shown_ = shown;
  Record(std::string("bar:") + (shown ? "1" : "0"));
}

bool FakeRow::BarShown() const {
  std::lock_guard lock(mutex_);
  return bar_shown_;
}

void FakeRow::SetBarPosition(int position) {
  std::lock_guard lock(mutex_);
  position_ = position;
  Record("pos:" + std::to_string(position));
}

int FakeRow::BarPosition() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void FakeRow::ShowButtons(bool shown) {
  std::lock_guard lock(mutex_);
  buttons_shown_ = shown;
  Record(std::string("buttons:") + (shown ? "1" : "0"));
}

std::vector<std::string> FakeRow::Log() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a test can walk it while workers keep logging.
  return log_;
}

std::string FakeRow::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool FakeRow::ButtonsShown() const {
  std::lock_guard lock(mutex_);
  return buttons_shown_;
}

void FakeRow::Reset() {
  std::lock_guard lock(mutex_);
  log_.clear();
  text_.clear();
  text_shown_ = bar_shown_ = buttons_shown_ = false;
  position_ = 0;
}

FakeWindow::FakeWindow() {
  SettleRunState();
  // Slot numbers start at 1, so slot n shows in rows_[n - 1].
  for (int n = 1; n <= kSlotTotal; ++n) Slot(n).View = &rows_[n - 1];
  RunState.SlotCount = 6;
  RunState.WalkEnabled = true;
  RunState.Pump = this;
  ResetRun();
  platform::SetThreadEndListener(&FakeWindow::WorkerEnded, this);
}

FakeWindow::~FakeWindow() {
  // Runs while this is still the pump, so held workers are ended and joined before the listener
  // and the row views pointing into this window are removed.
  SettleRunState();
  platform::JoinAllThreads();
  platform::SetThreadEndListener(nullptr, nullptr);
  RunState.Pump = nullptr;
  for (COPY_DATA& slot : RunState.Slots) slot.View = nullptr;
}

void FakeWindow::ProcessMessages() {
  ++pumps;
  if (on_pump) on_pump();
}

void FakeWindow::WaitForMessages(uint32_t timeout_ms) {
  ++waits;
  {
    std::unique_lock lock(mutex_);
    // Returns at once if a worker ended since the last wait; resetting to 0 folds several ends
    // into one wake. A timeout still pumps.
    woken_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return wakes_ > 0; });
    wakes_ = 0;
  }
  ProcessMessages();
}

void FakeWindow::WorkerEnded(void* self) {
  auto* window = static_cast<FakeWindow*>(self);
  std::lock_guard lock(window->mutex_);
  ++window->wakes_;
  window->woken_.notify_all();
}

void SettleRunState() {
  // Workers are ended only when a pump is set.
  if (RunState.Pump != nullptr) {
    EndAllWorkers();
  }
  for (int n = 1; n <= kSlotTotal; ++n) {
    platform::CloseThreadHandle(RunState.ThreadHandles[n - 1]);
    RunState.ThreadHandles[n - 1] = nullptr;
    COPY_DATA& slot = Slot(n);
    slot.Source.clear();
    slot.Dest.clear();
    slot.Size = 0;
    slot.Percent = 0;
    slot.Decision.store(0);
  }
  if (RunState.PreScanHandle != nullptr) {
    // Waits up to 10,000 ms for the pre-scan thread before closing its handle.
    platform::WaitForAllThreads(&RunState.PreScanHandle, 1, 10'000);
    platform::CloseThreadHandle(RunState.PreScanHandle);
    RunState.PreScanHandle = nullptr;
  }
  RunState.CurrentFile.clear();
  RunState.ScanSource.clear();
  RunState.ScanDestination.clear();
}
