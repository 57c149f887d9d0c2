// A row nobody sees, for runs without a window (the command line, the fault driver): it keeps
// only its state, never a log that would grow with the tree, and counts its holds, so that
// whoever pumps the run's messages can answer them. Safe on any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "engine/row.h"

class UnseenRow : public Row {
 public:
  void SetText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    text_ = text;
  }
  void ShowText(bool shown) override { text_shown_.store(shown); }
  bool TextShown() const override { return text_shown_.load(); }
  void ShowBar(bool shown) override { bar_shown_.store(shown); }
  bool BarShown() const override { return bar_shown_.load(); }
  void SetBarPosition(int position) override { position_.store(position); }
  int BarPosition() const override { return position_.load(); }
  void ShowButtons(bool shown) override {
    std::lock_guard lock(mutex_);
    if (shown) ++holds_;
  }

  // The holds so far, and the text the row shows.
  int Holds(std::string* text) const {
    std::lock_guard lock(mutex_);
    *text = text_;
    return holds_;
  }

 private:
  mutable std::mutex mutex_;  // text_ and holds_
  std::string text_;
  int holds_ = 0;
  std::atomic<bool> text_shown_{false};
  std::atomic<bool> bar_shown_{false};
  std::atomic<int> position_{0};
};
