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
    if (shown) holds_.fetch_add(1);
  }

  // The holds so far: looked at on every pump, so it takes no lock and copies nothing.
  int Holds() const { return holds_.load(); }

  // The text the row shows.
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;  // text_
  std::string text_;
  // Counted after the text of the hold was set, on the same thread: whoever sees the count sees
  // that text.
  std::atomic<int> holds_{0};
  std::atomic<bool> text_shown_{false};
  std::atomic<bool> bar_shown_{false};
  std::atomic<int> position_{0};
};
