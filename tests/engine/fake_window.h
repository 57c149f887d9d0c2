// A window for engine tests: rows that record what they were asked to do, and a message pump
// that counts its calls, runs a test's hook on each, and sleeps in WaitForMessages until a
// worker ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/message_pump.h"
#include "engine/row.h"

class FakeRow : public Row {
 public:
  void SetText(const std::string& text) override;
  void ShowText(bool shown) override;
  bool TextShown() const override;
  void ShowBar(bool shown) override;
  bool BarShown() const override;
  void SetBarPosition(int position) override;
  int BarPosition() const override;
  void ShowButtons(bool shown) override;

  // Every change asked for, in order: "text:<t>", "show_text:0|1", "bar:0|1", "pos:<n>",
  // "buttons:0|1".
  std::vector<std::string> Log() const;
  std::string Text() const;
  bool ButtonsShown() const;
  // Puts the row back to its hidden, empty state and clears the log.
  void Reset();

 private:
  void Record(std::string change);

  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::string text_;
  bool text_shown_ = false;
  bool bar_shown_ = false;
  int position_ = 0;
  bool buttons_shown_ = false;
};

class FakeWindow : public MessagePump {
 public:
  // Binds the twelve slots to rows, sets six slots in use and this as the pump, and listens
  // for ended workers.
  FakeWindow();
  ~FakeWindow() override;

  void ProcessMessages() override;
  void WaitForMessages(uint32_t timeout_ms) override;

  FakeRow& row(int n) { return rows_[n - 1]; }

  // Runs on the user-interface thread at each pump, as a click or a tick would.
  std::function<void()> on_pump;
  int pumps = 0;
  int waits = 0;

 private:
  static void WorkerEnded(void* self);

  FakeRow rows_[12];
  std::mutex mutex_;
  std::condition_variable woken_;
  int wakes_ = 0;
};

// Lets every worker end (answering Cancel to held ones), releases their handles and clears
// every slot, so the next test starts from a quiet run state.
void SettleRunState();
