// Run control of the main window: Start drives a whole run on the user-interface thread, Stop
// asks every part of it to end, and closing the window stops a run and ends the walk.
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <string>

#include "engine/copy_worker.h"
#include "engine/run.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/threads.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/folder_field.h"
#include "ui/run_notification.h"
#include "ui/slot_row.h"
#include "ui/vireon_application.h"

namespace {

constexpr uint32_t kWorkerWaitMs = 300;
constexpr uint32_t kSettlingMs = 2000;

// A field's folder as native bytes ending in "/". A typed folder without it would otherwise make
// the mask select the folder's namesakes in its parent.
std::string FolderText(const QLineEdit* edit) {
  std::string text = FolderBytes(edit).toStdString();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// Whether the worker behind every handle of the slots in use has ended.
bool EveryWorkerEnded() {
  for (int k = 0; k < RunState.SlotCount; ++k) {
    uint32_t code = 0;
    if (platform::GetThreadExitCode(RunState.ThreadHandles[k], &code) &&
        code == platform::kStillActive) {
      return false;
    }
  }
  return true;
}

bool AnyHandleSet() {
  for (int k = 0; k < RunState.SlotCount; ++k) {
    if (RunState.ThreadHandles[k] != nullptr) return true;
  }
  return false;
}

// Closes every worker handle of the slots in use; the workers themselves go on.
void LetGoOfWorkers() {
  for (;;) {
    int closed = 0;
    for (int k = 0; k < RunState.SlotCount; ++k) {
      if (RunState.ThreadHandles[k] == nullptr) continue;
      platform::CloseThreadHandle(RunState.ThreadHandles[k]);
      RunState.ThreadHandles[k] = nullptr;
      ++closed;
    }
    // With every handle cleared this fails at once, so the loop makes one more pass at most.
    const platform::WaitResult waited =
        platform::WaitForAllThreads(RunState.ThreadHandles.data(), RunState.SlotCount,
                                    kWorkerWaitMs);
    if (waited != platform::WaitResult::kTimeout && closed == 0) return;
  }
}

}  // namespace

void TForm1::Button4Click() {
  const std::string source = FolderText(Edit1);
  const std::string dest = FolderText(Edit2);
  BeginRun(source, dest, IsExternalDrive(dest));
  SleepLock.Take();
  Launcher.Begin();
  Timer1->start();
  ShowRunView();
  ProcessMessages();

  WalkRun();
  WaitForWorkers();
  const int flush_error = EndRun(FlushDrive);

  SleepLock.Release();
  Launcher.Hide();
  // Someone looking at another window hears of the end from the desktop; a window closed during
  // the run was closed on purpose and wants no word.
  if (RunState.WalkEnabled && !isActiveWindow()) NotifyRunEnded(EndedRunOutcome());

  for (int k = 1; k <= RunState.SlotCount; ++k) {
    Slot(k).View->ShowText(false);
    Slot(k).View->ShowBar(false);
    Rows[k - 1]->Refresh();
  }
  ShowIdleView();
  ProcessMessages();

  // A window closed during the run has ended the walk; the application quits as this returns.
  if (!RunState.WalkEnabled || Form2 == nullptr) return;
  if (flush_error != 0) ShowFlushError(flush_error);
  Form2->Fill();
  Form2->PlaceOver(this);
  Form2->exec();
}

void TForm1::ShowFlushError(int error) {
  QMessageBox box(QMessageBox::Warning, QString::fromLatin1(VireonApplication::kTitle),
                  QStringLiteral("The drive could not be written out at the end of the copy, so "
                                 "some of what was copied may not be on it yet. Check the "
                                 "copies before you unplug it."),
                  QMessageBox::Ok, this);
  box.setObjectName(QStringLiteral("FlushError"));
  box.setInformativeText(QString::fromLocal8Bit(platform::ErrorText(error)));
  box.exec();
}

void TForm1::WaitForWorkers() {
  // Ended workers are reaped by the tick, and Stop lets go of all of them; a worker's end, a
  // tick or a click wakes the wait. Once the last worker has ended, the tick runs at once
  // instead of at its time: the run is over, and waiting for it would only delay the report.
  ProcessMessages();
  while (AnyHandleSet()) {
    if (RunState.CancelFlag.load() == 0 && EveryWorkerEnded()) {
      Timer1Timer();
    } else {
      WaitForMessages(kWorkerWaitMs);
    }
  }
}

void TForm1::Button3Click() {
  RunState.CancelFlag.store(1);
  ProcessMessages();
  LetGoOfWorkers();

  if (Button3->property("Tag").toInt() != 0) {
    Button3->setProperty("Tag", 0);
    return;
  }

  // Lets the cancelled copies wind down while the window stays live.
  const uint32_t start = platform::TickMs();
  for (;;) {
    const uint32_t elapsed = platform::TickMs() - start;
    if (elapsed >= kSettlingMs) break;
    WaitForMessages(kSettlingMs - elapsed);
  }
  Button3->setProperty("Tag", 1);
  Button3Click();
}

void TForm1::FormClose() {
  if (RunState.CancelFlag.load() == 0) Button3Click();
  EndAllWorkers();
  RunState.WalkEnabled = false;
}
