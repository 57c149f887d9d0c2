// Times one whole run through the real main window, offscreen: fills both folder fields, clicks
// Start and closes the report as soon as it appears.
//   run_window [--external] SOURCE DEST
// --external takes the destination for a drive that may be pulled out, whatever it is.
// Prints one line of figures:
//   run_s     from the click on Start to the report window appearing
//   cpu_s     the whole process's CPU seconds, start-up included
//   run_cpu_s the process's CPU seconds during the run
//   ui_cpu_s  the user-interface thread's CPU seconds during the run
//   peak_kib  the process's peak resident size
//   copied, passed, found   the run's own counts
//   rate      the rate the report shows, display megabytes per second
//   live_rate the median of the live rates shown once a second had gone by since the first copy
//             (0 when the run was shorter), with live_min and live_max
#include <sys/resource.h>

#include <QEvent>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "engine/run_state.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/Vireon3.h"
#include "ui/vireon_application.h"
#include "ui/window_look.h"

namespace {

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

long PeakResidentKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Notes the moment the report window appears and closes it at once.
class ReportCloser : public QObject {
 public:
  explicit ReportCloser(QDialog* report) : report_(report) { report->installEventFilter(this); }

  std::chrono::steady_clock::time_point shown_at;
  double run_cpu_at_report = 0;
  double ui_cpu_at_report = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == report_ && event->type() == QEvent::Show) {
      shown_at = std::chrono::steady_clock::now();
      run_cpu_at_report = ProcessCpuSeconds();
      ui_cpu_at_report = ThreadCpuSeconds();
      QTimer::singleShot(0, report_, &QDialog::accept);
    }
    return false;
  }

 private:
  QDialog* report_;
};

// Notes the live rate as the window shows it, every tick, once the copies have run a second.
class RateWatcher : public QObject {
 public:
  RateWatcher() { timer_.callOnTimeout([this] { Look(); }); timer_.start(200); }

  std::vector<double> rates;

 private:
  void Look() {
    if (RunState.FirstCopyTime == 0 || RunState.TransferRate == 0) return;
    if (platform::TickMs() - RunState.FirstCopyTime < 1000) return;
    rates.push_back(RunState.TransferRate);
  }

  QTimer timer_;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool external = argc == 4 && std::string(argv[1]) == "--external";
  if (external) {
    ++argv;
    --argc;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [--external] SOURCE DEST\n", argv[0]);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  VireonApplication app(argc, argv);
  LoadWindowFonts();
  int status = 0;
  {
    TForm1 form1;
    Form1 = &form1;
    if (external) form1.IsExternalDrive = [](const std::string&) { return true; };
    TForm2 form2;
    Form2 = &form2;
    TForm3 form3;
    Form3 = &form3;
    ReportCloser closer(&form2);
    form1.show();
    form1.Edit1->setText(QFile::decodeName(argv[1]));
    form1.Edit2->setText(QFile::decodeName(argv[2]));

    QCoreApplication::processEvents();  // let the window come up as it would on a desktop
    if (!form1.Button4->isEnabled()) {
      std::fprintf(stderr, "Start is not enabled: both folders must exist and differ\n");
      status = 1;
    } else {
      const double cpu_before = ProcessCpuSeconds();
      const double ui_before = ThreadCpuSeconds();
      const auto clicked_at = std::chrono::steady_clock::now();
      RateWatcher watcher;
      form1.Button4->click();
      double live_min = 0;
      double live_max = 0;
      if (!watcher.rates.empty()) {
        const auto [low, high] = std::minmax_element(watcher.rates.begin(), watcher.rates.end());
        live_min = *low;
        live_max = *high;
      }
      std::printf(
          "run_s=%.4f cpu_s=%.4f run_cpu_s=%.4f ui_cpu_s=%.4f peak_kib=%ld copied=%llu "
          "passed=%llu found=%llu rate=%.2f live_rate=%.2f live_min=%.2f live_max=%.2f\n",
          std::chrono::duration<double>(closer.shown_at - clicked_at).count(),
          closer.run_cpu_at_report, closer.run_cpu_at_report - cpu_before,
          closer.ui_cpu_at_report - ui_before, PeakResidentKib(),
          static_cast<unsigned long long>(RunState.CopyCount.load()),
          static_cast<unsigned long long>(RunState.PassCount),
          static_cast<unsigned long long>(RunState.TotalCount.load()), RunState.TransferRate,
          Median(watcher.rates), live_min, live_max);
    }
    // The run is over: the windows go without a close request, which would wait out Stop's
    // settling time for nothing.
    RunState.WalkEnabled = false;
    Form1 = nullptr;
    Form2 = nullptr;
    Form3 = nullptr;
  }
  platform::JoinAllThreads();
  return status;
}
