// A copy slot's row: what the engine asks of it, from the user-interface thread and from a
// worker thread, and how its path line fits a long path.
#include <QFrame>
#include <QProgressBar>
#include <QPushButton>
#include <thread>

#include "tests/ui/qt_test_helpers.h"
#include "ui/path_label.h"
#include "ui/slot_row.h"
#include "ui/window_look.h"

// Counts the queued calls delivered to the object it watches.
class MetaCallCounter : public QObject {
 public:
  // Incremented once for each MetaCall event, the event type Qt uses to deliver a queued
  // invocation, so it counts deliveries rather than postings.
  int calls = 0;
  // Returns false so that every event still reaches the watched row; the filter only counts and
  // never swallows anything.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MetaCall) ++calls;
    return false;
  }
};

class SlotRowTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    // A panel of 466 by 107 matches Panel1 in the main window's run view, so the row gets the same
    // room it has in the program.
    panel_ = std::make_unique<QWidget>();
    panel_->resize(466, 107);
    DressWindow(panel_.get());
    row_ = new SlotRow(2, panel_.get());
    panel_->show();
    // Visibility checks and label widths only mean something once the panel is on screen, because
    // isVisible needs every ancestor to be shown.
    QVERIFY(QTest::qWaitForWindowExposed(panel_.get()));
  }
  // The row is a child of the panel, so resetting the panel deletes the row as well; row_ stays
  // stale until the next init assigns it again.
  void cleanup() { panel_.reset(); }

  void startsHiddenAtItsDesignPosition() {
    QVERIFY(!row_->TextShown() && !row_->BarShown() && !row_->ButtonsShown());
    // 60 is the bar position the row reports before anything sets it, and the bar widget starts at
    // the same value.
    QCOMPARE(row_->BarPosition(), 60);
    QVERIFY(row_->Label()->isHidden() && row_->Bar()->isHidden());
    QVERIFY(row_->ButtonPanel()->isHidden());
  }

  void userThreadChangesShowAtOnce() {
    // On the user-interface thread each setter changes its widget at once, so no event processing
    // is needed before the checks below.
    row_->SetText("/src/a/b.bin");
    row_->ShowText(true);
    row_->ShowBar(true);
    row_->SetBarPosition(45);
    row_->ShowButtons(true);
    QCOMPARE(row_->Label()->Text(), QStringLiteral("/src/a/b.bin"));
    QVERIFY(row_->Label()->isVisible() && row_->Bar()->isVisible());
    QVERIFY(row_->ButtonPanel()->isVisible() && row_->RetryButton()->isVisible());
    QCOMPARE(row_->Bar()->value(), 45);
    // The three show flags are independent: hiding the buttons and the bar leaves the label as it
    // was.
    row_->ShowButtons(false);
    row_->ShowBar(false);
    QVERIFY(row_->ButtonPanel()->isHidden() && row_->Bar()->isHidden());
    QVERIFY(row_->Label()->isVisible());
  }

  void workerChangesArriveOnTheUserThread() {
    std::thread worker([this] {
      row_->SetText("/src/first");
      row_->ShowText(true);
      row_->ShowBar(true);
      row_->SetBarPosition(30);
      row_->SetText("/src/second");
      row_->SetBarPosition(95);
      row_->ShowButtons(true);
    });
    // The worker is joined before any reads, so all of its calls have returned when the checks
    // run.
    worker.join();
    // The worker reads back what it asked for at once...
    QVERIFY(row_->TextShown() && row_->BarShown() && row_->ButtonsShown());
    QCOMPARE(row_->BarPosition(), 95);
    // ...while the widgets wait for the user-interface thread.
    QVERIFY(row_->Label()->isHidden() && row_->Bar()->isHidden());
    QCOMPARE(row_->Label()->Text(), QString());
    QCOMPARE(row_->Bar()->value(), 60);

    // A single pass of event processing applies everything the worker asked for. Only the last
    // text reaches the label, and "/src/first" is never shown.
    QCoreApplication::processEvents();
    QCOMPARE(row_->Label()->Text(), QStringLiteral("/src/second"));
    QVERIFY(row_->Label()->isVisible() && row_->Bar()->isVisible());
    QVERIFY(row_->ButtonPanel()->isVisible());
    // Past the bar's end of 90 it simply stands full.
    QCOMPARE(row_->Bar()->value(), 90);
  }

  void workerChangesCollapseIntoOneApply() {
    std::thread worker([this] {
      for (int position = 0; position <= 90; ++position) row_->SetBarPosition(position);
      row_->ShowBar(true);
    });
    worker.join();
    // The filter goes on only after the join, so it counts deliveries on this thread and not the
    // worker's postings.
    MetaCallCounter counter;
    row_->installEventFilter(&counter);
    QCoreApplication::processEvents();
    row_->removeEventFilter(&counter);
    // The worker made 92 calls, 91 positions and one ShowBar, and they arrive as exactly one
    // queued call.
    QCOMPARE(counter.calls, 1);
    QCOMPARE(row_->Bar()->value(), 90);
    QVERIFY(row_->Bar()->isVisible());
  }

  void nativeBytesShownAsText() {
    // SetText takes the path as native bytes; the label must show the same text that
    // QString::fromUtf8 makes from those bytes.
    row_->SetText("/src/caf\xc3\xa9/\xe6\x97\xa5.txt");
    QCOMPARE(row_->Label()->Text(), QString::fromUtf8("/src/caf\xc3\xa9/\xe6\x97\xa5.txt"));
  }

  void pathLineFitsItsWidth_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("elided");
    QTest::newRow("short") << "/home/user/notes.txt" << false;
    // The long path is 11 + 40 + 1 + 40 + 1 + 40 + 15 = 148 characters, and the test expects it to
    // be elided in the row's label.
    QTest::newRow("long") << "/home/user/" + QString(40, 'x') + "/" + QString(40, 'y') +
                                 "/" + QString(40, 'z') + "/final-name.bin"
                          << true;
  }

  void pathLineFitsItsWidth() {
    QFETCH(QString, path);
    QFETCH(bool, elided);
    PathLabel* label = row_->Label();
    label->SetText(path);
    const QString shown = label->ShownText();
    // Text keeps the full path; only ShownText is shortened to fit.
    QCOMPARE(label->Text(), path);
    QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->width());
    QCOMPARE(shown != path, elided);
    if (elided) {
      // The ellipsis U+2026 goes in the middle, so the head "/home/" and the file name at the tail
      // both stay readable.
      QVERIFY(shown.contains(QChar(0x2026)));
      QVERIFY(shown.startsWith(QStringLiteral("/home/")));
      QVERIFY(shown.endsWith(QStringLiteral("final-name.bin")));
    }
  }

 private:
  std::unique_ptr<QWidget> panel_;
  SlotRow* row_ = nullptr;
};

VIREON_TEST_MAIN(SlotRowTest)
#include "slot_row_test.moc"
