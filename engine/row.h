// One copy slot's row in the window: its text, its progress bar and its panel with the ReTry and
// Cancel buttons. The window implements it; tests record it.
//
// Threads: any method may be called on the user-interface thread or on the slot's worker thread.
// Changes asked for on a worker thread reach the screen on the user-interface thread, in the order
// asked. The queries answer with the state last asked for, whichever thread asked.
#pragma once

#include <string>

class Row {
 public:
  virtual ~Row() = default;

  virtual void SetText(const std::string& text) = 0;  // native path bytes or a message
  virtual void ShowText(bool shown) = 0;
  virtual bool TextShown() const = 0;
  virtual void ShowBar(bool shown) = 0;
  virtual bool BarShown() const = 0;
  virtual void SetBarPosition(int position) = 0;
  virtual int BarPosition() const = 0;
  virtual void ShowButtons(bool shown) = 0;
};
