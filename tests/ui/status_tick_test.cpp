// The status tick: the running figures it shows from the run state, the live rate, its stop
// after a Stop, and the reaping of threads that have ended.
#include <QLabel>
#include <QProgressBar>
#include <atomic>

#include "engine/run_state.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/path_label.h"
#include "ui/slot_row.h"

namespace {

// Blocks WaitForRelease until the test stores true and notifies; the test clears it before
// starting threads.
std::atomic<bool> released{false};

uint32_t ReturnAtOnce(int) { return 0; }

// Keeps its thread running until released, so the tick sees one worker that is still alive.
uint32_t WaitForRelease(int) {
  released.wait(false);
  return 0;
}

}  // namespace

class StatusTickTest : public QObject {
  Q_OBJECT

 private slots:
  // Each test gets fresh windows; main() gives the TForm1 whose tick is driven by hand.
  void init() { windows_ = std::make_unique<Windows>(); }
  void cleanup() { windows_.reset(); }

  void statusTick_data() {
    QTest::addColumn<quint64>("total_count");
    QTest::addColumn<quint64>("total_bytes");
    QTest::addColumn<quint64>("copy_count");
    QTest::addColumn<quint64>("progress_bytes");  // reported by the copies' progress so far
    QTest::addColumn<quint64>("pass_count");
    QTest::addColumn<quint64>("pass_bytes");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("files");
    QTest::addColumn<QString>("rate_text");
    QTest::addColumn<QString>("remain");
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("bar");
    // Before the pre-scan finds a file only the file line and the counts change.
    QTest::newRow("nothing found yet") << 0ull << 0ull << 0ull << 0ull << 0ull << 0ull << 3.5
                                       << "0 / 0" << "before" << "before" << 0 << 7;
    // Files done are CopyCount plus PassCount, 10 + 2 = 12 of 340. The percent follows files, 12 *
    // 100 / 340 = 3. The remaining bytes are 10,240,005 − 2,048,000 − 1,024,000 = 7,168,005, which
    // is shown as "7 MB".
    QTest::newRow("12 of 340") << 340ull << 10'240'005ull << 10ull << 2'048'000ull << 2ull
                               << 1'024'000ull << 12.5 << "12 / 340" << "12.50 Mb/Sec" << "7 MB"
                               << 3 << 3;
    // A rate of 0 leaves Label5 as it was. Two of four files gives 50 percent, and 4,096,000 −
    // 1,024,000 leaves 3,072,000, which is "3 MB".
    QTest::newRow("a rate of 0 keeps its text")
        << 4ull << 4'096'000ull << 1ull << 1'024'000ull << 1ull << 0ull << 0.0 << "2 / 4"
        << "before" << "3 MB" << 50 << 50;
    // The progress exceeds the bytes found, so the remaining amount stands at 0 MB instead of
    // going negative.
    QTest::newRow("handled bytes above found") << 2ull << 1000ull << 1ull << 5'000'000ull << 0ull
                                               << 0ull << 1.0 << "1 / 2" << "1.00 Mb/Sec"
                                               << "0 MB" << 50 << 50;
    // Four done of two found gives a percent of 200, while the bar stops at its maximum of 100.
    QTest::newRow("done above found") << 2ull << 0ull << 3ull << 0ull << 1ull << 0ull << 0.25
                                      << "4 / 2" << "0.25 Mb/Sec" << "0 MB" << 200 << 100;
  }

  void statusTick() {
    QFETCH(quint64, total_count);
    QFETCH(quint64, total_bytes);
    QFETCH(quint64, copy_count);
    QFETCH(quint64, progress_bytes);
    QFETCH(quint64, pass_count);
    QFETCH(quint64, pass_bytes);
    QFETCH(double, rate);
    QFETCH(QString, files);
    QFETCH(QString, rate_text);
    QFETCH(QString, remain);
    QFETCH(int, percent);
    QFETCH(int, bar);
    TForm1* w = windows_->main();
    // RunState is global and shared by all tests, so each test row starts from a reset.
    ResetRun();
    RunState.TotalCount = total_count;
    RunState.TotalBytes = total_bytes;
    RunState.CopyCount = copy_count;
    // Whole files counted at dispatch; the amount left follows the progress instead.
    RunState.CopyBytes = progress_bytes + 100 * 1'024'000ull;
    RunState.ProgressBytes = progress_bytes;
    RunState.PassCount = pass_count;
    RunState.PassBytes = pass_bytes;
    RunState.TransferRate = rate;
    RunState.CurrentFile = "/data/\xc3\xbc" "ber/file.bin";
    // These presets show which figures the tick leaves untouched, such as the rate text for a rate
    // of 0 and the bar when nothing has been found.
    w->Label5->setText(QStringLiteral("before"));
    w->Label9->setText(QStringLiteral("before"));
    w->ProgressBar13->setValue(7);

    w->Timer1Timer();

    QCOMPARE(w->Label3->Text(), QString::fromUtf8("/data/\xc3\xbc" "ber/file.bin"));
    QCOMPARE(w->Label4->text(), files);
    QCOMPARE(w->Label5->text(), rate_text);
    QCOMPARE(w->Label9->text(), remain);
    QCOMPARE(RunState.OverallPercent, percent);
    QCOMPARE(w->ProgressBar13->value(), bar);
    // While no stop is requested the tick keeps its timer running. The timer is stopped here so it
    // cannot fire during later tests.
    QVERIFY(w->Timer1->isActive());
    w->Timer1->stop();
  }

  // Copies written and waiting for their batch's flush are not done yet; once the walk is
  // through, the file line says what the run waits for.
  void waitingCopies_data() {
    QTest::addColumn<bool>("settling");
    QTest::addColumn<quint64>("waiting");
    QTest::addColumn<QString>("files");
    QTest::addColumn<QString>("file_line");
    const QString path = QString::fromUtf8("/data/\xc3\xbc" "ber/file.bin");
    // Files done are copy plus pass minus waiting: 10 + 2 − 7 = 5. The path line is replaced only
    // while Settling is set and some copies are still waiting.
    QTest::newRow("walking, none waiting") << false << 0ull << "12 / 40" << path;
    QTest::newRow("walking, 7 waiting") << false << 7ull << "5 / 40" << path;
    QTest::newRow("walk through, 7 waiting")
        << true << 7ull << "5 / 40" << "Writing 7 files out to the drive";
    QTest::newRow("walk through, none waiting") << true << 0ull << "12 / 40" << path;
  }

  void waitingCopies() {
    QFETCH(bool, settling);
    QFETCH(quint64, waiting);
    QFETCH(QString, files);
    QFETCH(QString, file_line);
    TForm1* w = windows_->main();
    ResetRun();
    RunState.TotalCount = 40;
    RunState.CopyCount = 10;
    RunState.PassCount = 2;
    RunState.WaitingCount = waiting;
    RunState.Settling = settling;
    RunState.CurrentFile = "/data/\xc3\xbc" "ber/file.bin";

    w->Timer1Timer();
    w->Timer1->stop();
    // Settling lives in the global run state, so it is cleared for the tests that follow.
    RunState.Settling = false;

    QCOMPARE(w->Label4->text(), files);
    QCOMPARE(w->Label3->Text(), file_line);
  }

  void liveRate() {
    TForm1* w = windows_->main();
    ResetRun();
    RunState.TotalCount = 1;
    // A large file has just been handed over, and a fifth of it copied so far: the rate is that
    // of the bytes copied, not of the whole file.
    RunState.CopyBytes = 250 * 1'024'000ull;
    RunState.ProgressBytes = 50 * 1'024'000ull;
    // The start time is 2000 ms before now; TickMs is unsigned, so the subtraction wraps in the
    // same way as the tick's own arithmetic. A start of 0 is replaced by 1.
    uint32_t first = platform::TickMs() - 2000;
    RunState.FirstCopyTime = first == 0 ? 1 : first;
    w->Timer1Timer();
    w->Timer1->stop();
    const uint32_t interval = RunState.RunEndTime - RunState.FirstCopyTime;
    QVERIFY(interval >= 2000);
    // With an interval of exactly 2000 ms this gives 51,200,000 / 2000 / 1024 = 25.0. Basing the
    // rate on CopyBytes would have given 125.
    QCOMPARE(RunState.TransferRate, double(RunState.ProgressBytes) / interval / 1024.0);
    QCOMPARE(w->Label5->text(), QString::asprintf("%.2f Mb/Sec", RunState.TransferRate));
  }

  void tickAfterStopChangesNothing() {
    TForm1* w = windows_->main();
    ResetRun();
    RunState.TotalCount = 5;
    // With a stop requested the tick stops its timer and changes no figure; the flag is cleared
    // afterwards because it is global.
    RunState.CancelFlag = 1;
    w->Label4->setText(QStringLiteral("before"));
    w->Timer1->start();
    w->Timer1Timer();
    QVERIFY(!w->Timer1->isActive());
    QCOMPARE(w->Label4->text(), QStringLiteral("before"));
    RunState.CancelFlag = 0;
  }

  void tickReapsEndedThreads() {
    TForm1* w = windows_->main();
    ResetRun();
    released = false;
    platform::ThreadHandle ended = platform::StartThread(&ReturnAtOnce, 0);
    platform::ThreadHandle scan = platform::StartThread(&ReturnAtOnce, 0);
    platform::ThreadHandle running = platform::StartThread(&WaitForRelease, 0);
    QVERIFY(ended && scan && running);
    // The two short threads must have ended before the tick runs, so that it finds them finished
    // and not still active.
    QVERIFY(WaitUntil([&] {
      uint32_t a = 0, b = 0;
      return platform::GetThreadExitCode(ended, &a) && a == 0 &&
             platform::GetThreadExitCode(scan, &b) && b == 0;
    }));
    RunState.ThreadHandles[0] = ended;
    RunState.ThreadHandles[1] = running;
    RunState.PreScanHandle = scan;
    for (int k = 1; k <= 3; ++k) {
      Slot(k).View->ShowText(true);
      Slot(k).View->ShowBar(true);
      w->Rows[k - 1]->ShowButtons(true);
    }

    w->Timer1Timer();
    w->Timer1->stop();

    // Handles of ended threads are taken out of the run state; the slot whose thread is still
    // running keeps its handle.
    QCOMPARE(RunState.ThreadHandles[0], nullptr);
    QCOMPARE(RunState.ThreadHandles[1], running);
    QCOMPARE(RunState.PreScanHandle, nullptr);
    // Rows 1 and 3 have no live worker, so the tick hides their text and bar; row 2 keeps both.
    QVERIFY(!Slot(1).View->TextShown() && !Slot(1).View->BarShown());
    QVERIFY(Slot(2).View->TextShown() && Slot(2).View->BarShown());
    QVERIFY(!Slot(3).View->TextShown() && !Slot(3).View->BarShown());
    // The tick leaves every button panel to the workers.
    for (int k = 1; k <= 3; ++k) QVERIFY(w->Rows[k - 1]->ButtonsShown());

    // The blocked thread is released, awaited and closed, and its slot is emptied, so no running
    // thread or open handle is left in the shared run state.
    released = true;
    released.notify_all();
    QVERIFY(WaitUntil([&] {
      uint32_t code = 0;
      return platform::GetThreadExitCode(running, &code) && code != platform::kStillActive;
    }));
    platform::CloseThreadHandle(running);
    RunState.ThreadHandles[1] = nullptr;
  }

 private:
  std::unique_ptr<Windows> windows_;
};

VIREON_TEST_MAIN(StatusTickTest)
#include "status_tick_test.moc"
