// A run's overall progress on the desktop's dock or panel: the progress of the program's launcher
// entry, sent as the com.canonical.Unity.LauncherEntry signal that docks and task managers
// (Ubuntu's dock, Dash to Dock, Plasma's task manager and others) listen for on the session bus.
// A signal is sent and never waited for: where nothing listens it goes unheard, and where there
// is no session bus nothing is sent. User-interface thread only.
#pragma once

class LauncherProgress {
 public:
  // A run begins: from now on Show puts its percent on the entry.
  void Begin();
  // Shows percent, held to 0..100, unless the entry shows that already or no run goes on (the
  // status tick goes on in the idle window after a run).
  void Show(int percent);
  // The run has ended: takes the progress off the entry.
  void Hide();

 private:
  bool running_ = false;
  int shown_ = -1;  // the percent the entry shows; -1 while it shows none
};
