// Every slot held on an error at once, then Stop: the run ends and takes its threads with it.
#include <dirent.h>

#include <cerrno>

#include "engine/copy_worker.h"
#include "engine/run_state.h"
#include "platform/error_text.h"
#include "platform/threads.h"
#include "tests/faults/fault_support.h"

namespace {

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) count += e->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

using HeldWorkersTest = RunTest;

TEST_F(HeldWorkersTest, SixHeldCopiesThenStopLeaveNoThreadBehind) {
  // One thread started and joined first: a sanitizer's runtime starts its own helper thread
  // with the process's first thread, and that one stays.
  platform::ThreadHandle warm_up = platform::StartThread([](int) -> uint32_t { return 0; }, 0);
  platform::WaitForAllThreads(&warm_up, 1, 60'000);
  platform::CloseThreadHandle(warm_up);
  platform::JoinAllThreads();
  const int threads_before = ThreadCount();
  const int handles_before = platform::OpenThreadHandleCount();
  const std::string src = tree.MakeFolder("src") + "/";
  const std::string dst = tree.Path("dst/");
  for (int i = 0; i < 10; ++i) {
    tree.WriteFile("src/f" + std::to_string(i), "x");
    tree.MakeFolder("dst/f" + std::to_string(i));  // in the way: every copy holds
  }
  Answerer answers(window, [](int, const std::string&) { return 0; });
  window.on_pump = [&] {
    answers.Poll();
    if (answers.Unanswered() == 6) RunState.CancelFlag.store(1);
  };

  RunOnce(src, dst);

  ASSERT_EQ(answers.texts.size(), 6u);
  for (const std::string& text : answers.texts)
    EXPECT_EQ(text, text.substr(0, text.find(' ')) + " " + platform::ErrorText(EISDIR));
  // Cancelled when the stopped run ended: none of them counts as copied.
  EXPECT_EQ(RunState.CopyCount.load(), 0u);
  EXPECT_EQ(RunState.CopyBytes.load(), 0u);
  EXPECT_FALSE(AnyWorkerAlive());
  for (int n = 1; n <= 6; ++n) {
    EXPECT_FALSE(Slot(n).Held.load()) << n;
    EXPECT_FALSE(window.row(n).ButtonsShown()) << n;
  }

  // Stop lets go of every handle; nothing may remain of the run afterwards.
  for (platform::ThreadHandle& handle : RunState.ThreadHandles) {
    platform::CloseThreadHandle(handle);
    handle = nullptr;
  }
  EXPECT_EQ(platform::OpenThreadHandleCount(), handles_before);
  platform::JoinAllThreads();
  EXPECT_EQ(ThreadCount(), threads_before);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(IsFolder(dst + "f" + std::to_string(i)));
  EXPECT_EQ(HiddenEntries(dst), std::vector<std::string>{});
}

}  // namespace
