// The status tick of the main window: five times a second it brings the run view up to date and
// reaps the threads that have ended.
#include <QLabel>
#include <QProgressBar>
#include <QFile>
#include <QTimer>
#include <algorithm>

#include "engine/run_figures.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "ui/Vireon1.h"
#include "ui/path_label.h"
#include "ui/text_format.h"

namespace {

// Whether the thread behind handle has returned; false for a running thread and for null.
bool HasEnded(platform::ThreadHandle handle) {
  uint32_t code = 0;
  return platform::GetThreadExitCode(handle, &code) && code != platform::kStillActive;
}

}  // namespace

void TForm1::Timer1Timer() {
  Timer1->stop();
  if (RunState.CancelFlag.load() != 0) return;

  if (RunState.FirstCopyTime != 0) {
    const uint32_t now = platform::TickMs();
    RunState.RunEndTime = now;
    if (const auto rate = LiveRate(RunState.ProgressBytes.load(), now - RunState.FirstCopyTime)) {
      RunState.TransferRate = *rate;
    }
  }

  if (HasEnded(RunState.PreScanHandle)) {
    platform::CloseThreadHandle(RunState.PreScanHandle);
    RunState.PreScanHandle = nullptr;
  }

  for (int k = 1; k <= RunState.SlotCount; ++k) {
    platform::ThreadHandle& handle = RunState.ThreadHandles[k - 1];
    if (HasEnded(handle)) {
      platform::CloseThreadHandle(handle);
      handle = nullptr;
    }
    // A row that holds with no worker is the walk's, for a folder it cannot read.
    if (handle == nullptr && !Slot(k).Held.load()) {
      Slot(k).View->ShowText(false);
      Slot(k).View->ShowBar(false);
    }
  }

  // Once the walk is through, what keeps the run going is the drive taking the copies that wait
  // for its flush.
  const uint64_t waiting = RunState.WaitingCount.load();
  if (RunState.Settling && waiting != 0) {
    Label3->SetText(Format("Writing %lu files out to the drive", static_cast<unsigned long>(waiting)));
  } else {
    Label3->SetText(QFile::decodeName(QByteArray::fromStdString(RunState.CurrentFile)));
  }

  const uint64_t total = RunState.TotalCount.load();
  const uint64_t done = FilesDone(CopiesDone(RunState.CopyCount.load(), waiting), RunState.PassCount);
  Label4->setText(Format("%lu", static_cast<unsigned long>(done)) + QStringLiteral(" / ") +
                  Format("%lu", static_cast<unsigned long>(total)));

  if (const auto percent = OverallPercent(done, total)) {
    RunState.OverallPercent = *percent;
    Launcher.Show(RunState.OverallPercent);
    // Above 100 the bar simply stands full.
    const int position = std::clamp(*percent, OverallBar->minimum(), OverallBar->maximum());
    if (OverallBar->value() != position) OverallBar->setValue(position);
    if (RunState.TransferRate != 0) Label5->setText(Format("%.2lf Mb/Sec", RunState.TransferRate));
    const uint64_t left = RemainingMegabytes(RunState.TotalBytes.load(), RunState.ProgressBytes.load(),
                                             RunState.PassBytes);
    Label9->setText(Format("%ld MB", static_cast<long>(left)));
  }

  Timer1->start();
}
