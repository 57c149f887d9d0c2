/*
 * Sets up and tears down the program's three windows the way the entry point does, and gives tests
 * ways to act while the thread is held: timers that fire inside any event loop, a modal answerer
 * built on them, and a wait that keeps handling events. SlowCopies installs PausingCopy as the
 * copy function. PausingCopy wraps the caller's progress routine and data in a Forward record, so
 * PausingProgress can sleep after each finished chunk and then hand every callback on unchanged.
 * PrivateBus runs a separate dbus-daemon process and keeps the address it prints.
 */
#include "tests/ui/qt_test_helpers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/copy_worker.h"
#include "engine/run_state.h"
#include "platform/copy_file.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/Vireon3.h"

namespace {

// The test thread sets this, and the copy threads read it, so it is atomic; it is read again on
// every chunk, so a later SlowCopies value takes effect on the next chunk.
std::atomic<int> chunk_pause_ms{0};

// The copy's own progress routine and data, handed on after the pause.
struct Forward {
  platform::ProgressRoutine routine;
  void* data;
};

// Sleeps only on chunk-finished callbacks. It passes every callback, with the copy's own data, to
// the real routine and returns that routine's answer, so a stop or cancel from it still reaches
// the copy.
uint32_t PausingProgress(int64_t total_size, int64_t total_done, int64_t stream_size,
                         int64_t stream_done, uint32_t stream, uint32_t reason, int source,
                         int dest, void* data) {
  if (reason == platform::kCallbackChunkFinished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(chunk_pause_ms.load()));
  }
  const auto* forward = static_cast<const Forward*>(data);
  return forward->routine(total_size, total_done, stream_size, stream_done, stream, reason,
                          source, dest, forward->data);
}

// forward is a local of this call, so the data pointer handed to the copy points into this frame
// only while CopyFileWithProgress runs.
int PausingCopy(const std::string& source, const std::string& dest,
                platform::ProgressRoutine progress, void* data,
                const std::atomic<int32_t>* cancel, const platform::CopyOptions& options) {
  Forward forward{progress, data};
  return platform::CopyFileWithProgress(source, dest, &PausingProgress, &forward, cancel,
                                        options);
}

}  // namespace

SlowCopies::SlowCopies(int pause_ms) {
  chunk_pause_ms = pause_ms;
  SetCopyFunction(&PausingCopy);
}

SlowCopies::~SlowCopies() { SetCopyFunction(nullptr); }

// Each global is set right after its form is made and before the next form is created. Only the
// main window is shown. A window that is never exposed gives a warning and does not fail the test,
// so the test's own checks decide.
Windows::Windows() {
  form1_ = std::make_unique<TForm1>();
  Form1 = form1_.get();
  form2_ = std::make_unique<TForm2>();
  Form2 = form2_.get();
  form3_ = std::make_unique<TForm3>();
  Form3 = form3_.get();
  form1_->show();
  if (!QTest::qWaitForWindowExposed(form1_.get())) qWarning("main window not exposed");
}

// The forms go in the reverse order of their making.
Windows::~Windows() {
  form3_.reset();
  form2_.reset();
  form1_.reset();
  Form3 = nullptr;
  Form2 = nullptr;
  // An answer left in a slot with no worker to take it would reach the next test's worker.
  for (int n = 1; n <= kSlotTotal; ++n) Slot(n).Decision.store(0);
}

// The caller owns the timer. raw is the connection's context, so destroying the timer also drops
// the lambda. step runs only when some event loop turns, for example inside a dialog's exec, and
// the timer stops itself the first time step returns true.
std::unique_ptr<QTimer> Repeat(std::function<bool()> step, int interval_ms) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(interval_ms);
  QTimer* raw = timer.get();
  QObject::connect(raw, &QTimer::timeout, raw, [raw, step = std::move(step)] {
    if (step()) raw->stop();
  });
  timer->start();
  return timer;
}

// Each tick looks for the active modal window and does nothing until one is visible. A QMessageBox
// is answered with its Ok button; any other modal with a push button named Button1; and a modal
// with neither is closed. Returning true stops the timer after the first answer.
std::unique_ptr<QTimer> AnswerModal(bool* answered, std::function<void(QWidget*)> read) {
  *answered = false;
  return Repeat([answered, read = std::move(read)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return false;
    if (read) read(modal);
    QAbstractButton* ok = nullptr;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      ok = box->button(QMessageBox::Ok);
    } else {
      ok = modal->findChild<QPushButton*>(QStringLiteral("Button1"));
    }
    *answered = true;
    if (ok != nullptr) {
      Click(ok);
    } else {
      modal->close();
    }
    return true;
  });
}

// done is checked before each wait, so a condition that already holds returns at once. Between
// checks, qWait(10) handles events. The timeout is tested only after a failed check, so a false
// return always follows a false done().
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QTest::qWait(10);
  }
  return true;
}

void Click(QWidget* button) { QTest::mouseClick(button, Qt::LeftButton); }

// Nothing is done for a process that has already ended; otherwise the daemon is killed and given
// up to 5 seconds to finish.
PrivateBus::~PrivateBus() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.kill();
  process_.waitForFinished(5000);
}

// --print-address makes the daemon write its bus address as its first line of output. Starting and
// the first output each get up to 5 seconds, and any failure, or an empty line, gives false.
bool PrivateBus::Start() {
  process_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"),
                                                 QStringLiteral("--nofork"),
                                                 QStringLiteral("--print-address")});
  if (!process_.waitForStarted(5000) || !process_.waitForReadyRead(5000)) return false;
  address_ = QString::fromUtf8(process_.readLine()).trimmed();
  return !address_.isEmpty();
}
