// One copy slot's row on the main window: a path line, a progress bar and a raised panel with a
// "ReTry" and a "Cancel" button, built inside the window's row panel.
//
// Threads: the Row methods may be called on any thread. What was asked last is kept in a mirror
// under a mutex, and the queries answer from it at once. A change asked on the user-interface
// thread reaches the widgets at once; one asked on a worker thread marks the row dirty and posts
// a single queued apply, so a copy that reports after every chunk cannot flood the event queue.
// The widget accessors and Refresh are for the user-interface thread only.
#pragma once

#include <QObject>
#include <mutex>
#include <string>

#include "engine/row.h"

class PathLabel;
class QFrame;
class QProgressBar;
class QPushButton;
class QWidget;

class SlotRow : public QObject, public Row {
 public:
  static constexpr int kBarMaximum = 90;        // a bar at 90 already reads as full
  static constexpr int kBarDesignPosition = 60;  // where a bar stands before any copy moves it

  // Builds row n (1 to 12) inside parent, which lays the rows 16 pixels apart.
  SlotRow(int n, QWidget* parent);

  void SetText(const std::string& text) override;  // shown through QFile::decodeName
  void ShowText(bool shown) override;               // the path line
  bool TextShown() const override;                  // as last asked
  void ShowBar(bool shown) override;                // the progress bar
  bool BarShown() const override;                   // as last asked
  void SetBarPosition(int position) override;       // past 90 the bar stands full
  int BarPosition() const override;                 // as last asked, unclamped
  void ShowButtons(bool shown) override;            // the ReTry/Cancel panel

  // Whether the button panel was last asked to show.
  bool ButtonsShown() const;

  PathLabel* Label() const { return label_; }             // L_n
  QProgressBar* Bar() const { return bar_; }              // ProgressBarn
  QFrame* ButtonPanel() const { return panel_; }          // Panel(n+3)
  QPushButton* RetryButton() const { return retry_; }     // Button(2n+3)
  QPushButton* CancelButton() const { return cancel_; }   // Button(2n+4)

  // Repaints the path line and the bar now rather than at the next paint.
  void Refresh();

 private:
  struct Asked {
    std::string text;
    bool text_shown = false;
    bool bar_shown = false;
    int bar_position = kBarDesignPosition;
    bool buttons_shown = false;
  };

  // Runs change on the mirror, then brings the widgets in step now or through a queued apply.
  template <typename Change>
  void Ask(Change change);

  // Brings the widgets in step with the mirror, touching only what differs.
  void Apply();

  PathLabel* label_;
  QProgressBar* bar_;
  QFrame* panel_;
  QPushButton* retry_;
  QPushButton* cancel_;

  mutable std::mutex mutex_;
  Asked asked_;                // guarded by mutex_
  bool apply_posted_ = false;  // guarded by mutex_
  std::string shown_text_;     // user-interface thread only: the bytes the label was given
};
