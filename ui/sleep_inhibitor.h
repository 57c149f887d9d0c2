// Keeps a laptop from suspending in the middle of a copy: a logind "sleep" inhibitor lock, taken
// over the system bus when a run starts and let go when it ends. Where there is no system bus or
// no logind, nothing happens and nothing is said. User-interface thread.
#pragma once

#include <QDBusUnixFileDescriptor>

class SleepInhibitor {
 public:
  // Asks logind for a lock that blocks sleep; a refusal or a missing service leaves none held.
  void Take();
  // Lets go of the lock, if one is held.
  void Release();
  bool held() const { return lock_.isValid(); }

 private:
  QDBusUnixFileDescriptor lock_;
};
