// The fault suite's entry: the mounts its cases make stay inside a mount namespace of its own
// where it may have one, so that even a crashed case leaves nothing mounted on the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  // Before any thread exists, which unsharing the mount table requires.
  if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  // Up-to-date checks compare local-time stamps; one zone keeps them the same everywhere.
  setenv("TZ", "UTC", 1);
  tzset();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
