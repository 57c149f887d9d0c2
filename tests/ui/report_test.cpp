// The report window: its frame, the nine lines, the figures the fill writes from the run state,
// its place over the main window, and closing it.
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "engine/run_state.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/window_look.h"

namespace {

// The caption label of the report that reads text.
QLabel* Caption(QWidget* report, const QString& text) {
  // Only unnamed labels count: the named labels L_1 to L_9 hold figures, so a figure whose text
  // equals a caption is never taken for it. The first match in findChildren order is returned, or
  // null when none matches.
  for (QLabel* label : report->findChildren<QLabel*>()) {
    if (label->text() == text && label->objectName().isEmpty()) return label;
  }
  return nullptr;
}

}  // namespace

// Each test slot gets fresh windows from init, and cleanup drops them.
class ReportTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { windows_ = std::make_unique<Windows>(); }
  void cleanup() { windows_.reset(); }

  void frame() {
    TForm2* report = windows_->report();
    QCOMPARE(report->windowTitle(), QStringLiteral("Status Form"));
    // Masking keeps only the window type bits, so hints such as the close button do not affect the
    // comparison with Qt::Tool.
    QCOMPARE(report->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    QVERIFY(report->windowFlags() & Qt::WindowCloseButtonHint);
    QCOMPARE(report->size(), QSize(321, 257));
    QCOMPARE(report->minimumSize(), report->maximumSize());
    // The report stays hidden until something shows it.
    QVERIFY(!report->isVisible());
    auto* panel = report->findChild<QFrame*>(QStringLiteral("Panel1"));
    QVERIFY(panel);
    QCOMPARE(panel->geometry(), QRect(8, 11, 306, 196));
    QCOMPARE(panel->frameShadow(), QFrame::Sunken);
    auto* ok = report->findChild<QPushButton*>(QStringLiteral("Button1"));
    QVERIFY(ok);
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    QCOMPARE(ok->geometry(), QRect(121, 220, 75, 25));
    // Tahoma at 11 pixels; a stand-in sans is never larger.
    if (UsingTahoma()) {
      QCOMPARE(report->font().pixelSize(), 11);
    } else {
      QVERIFY(report->font().pixelSize() <= 11);
    }
    QCOMPARE(report->palette().color(QPalette::WindowText), QColor(Qt::blue));
  }

  // The rows follow the order in which the lines are shown, not the label numbers: L_7 to L_9 sit
  // between Trans Files and Total Size.
  void lines_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("caption_left");
    QTest::addColumn<int>("top");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("unit");
    QTest::newRow("Total Files") << "Total Files" << 32 << 8 << "L_1" << "";
    QTest::newRow("Trans Files") << "Trans Files" << 32 << 27 << "L_2" << "";
    QTest::newRow("Pass") << "Pass" << 58 << 46 << "L_7" << "";
    QTest::newRow("Copy") << "Copy" << 55 << 64 << "L_8" << "";
    QTest::newRow("Fail") << "Fail" << 55 << 83 << "L_9" << "";
    QTest::newRow("Total Size") << "Total Size" << 32 << 111 << "L_3" << "Mbytes";
    QTest::newRow("Trans Size") << "Trans Size" << 32 << 131 << "L_4" << "Mbytes";
    QTest::newRow("Total Times") << "Total Times" << 32 << 150 << "L_5" << "Sec";
    QTest::newRow("Trans Rate") << "Trans Rate" << 32 << 170 << "L_6" << "Mbytes/Sec";
  }

  // Every value label starts at x 121 and is 96 wide and right-aligned, so each figure ends at
  // 217, and the unit stands at 223 on the same top. When several labels match, the unit search
  // keeps the last one in findChildren order.
  void lines() {
    QFETCH(QString, caption);
    QFETCH(int, caption_left);
    QFETCH(int, top);
    QFETCH(QString, value);
    QFETCH(QString, unit);
    TForm2* report = windows_->report();
    QLabel* caption_label = Caption(report, caption);
    QVERIFY(caption_label);
    QCOMPARE(caption_label->pos(), QPoint(caption_left, top));
    auto* value_label = report->findChild<QLabel*>(value);
    QVERIFY(value_label);
    QCOMPARE(value_label->parentWidget()->objectName(), QStringLiteral("Panel1"));
    QCOMPARE(value_label->geometry(), QRect(121, top, 96, 13));
    QVERIFY(value_label->alignment() & Qt::AlignRight);
    if (!unit.isEmpty()) {
      QLabel* unit_label = nullptr;
      for (QLabel* label : report->findChildren<QLabel*>()) {
        if (label->text() == unit && label->y() == top) unit_label = label;
      }
      QVERIFY(unit_label);
      QCOMPARE(unit_label->x(), 223);
    }
  }

  // From the ordinary run: 30,720,000 bytes show as 30 and 20,480,000 as 20, so a megabyte here is
  // 1,024,000 bytes. Ticks 1000 to 4000 show as 3 seconds, and the rate is shown with two
  // decimals. Fail is 10 - 4 - 6 = 0.
  void fill_data() {
    QTest::addColumn<quint64>("total_count");
    QTest::addColumn<quint64>("total_bytes");
    QTest::addColumn<quint64>("copy_count");
    QTest::addColumn<quint64>("copy_bytes");
    QTest::addColumn<quint64>("pass_count");
    QTest::addColumn<quint64>("walk_count");
    QTest::addColumn<uint>("begin");
    QTest::addColumn<uint>("end");
    QTest::addColumn<double>("rate");
    // L_1 .. L_9 in order.
    QTest::addColumn<QStringList>("figures");
    QTest::addColumn<quint64>("copy_bytes_after");
    QTest::newRow("ordinary run")
        << 10ull << 30'720'000ull << 6ull << 20'480'000ull << 4ull << 10ull << 1000u << 4000u
        << 12.0 << QStringList{"10", "10", "30", "20", "3", "12.00", "4", "6", "0"}
        << 20'480'000ull;
    // 1,023,999 bytes shows as 0, so sizes are cut off, not rounded; likewise 999 ticks shows as 0
    // seconds.
    QTest::newRow("one byte short of a megabyte")
        << 1ull << 1'023'999ull << 1ull << 1'023'999ull << 0ull << 1ull << 0u << 999u << 0.0
        << QStringList{"1", "1", "0", "0", "0", "0.00", "0", "1", "0"} << 1'023'999ull;
    // Copied bytes of 5,120,000 above a total of 1,024,000 show as 0, and CopyBytes reads 0 after
    // the fill, so the fill clears copied bytes that exceed the total.
    QTest::newRow("copied above found")
        << 3ull << 1'024'000ull << 3ull << 5'120'000ull << 0ull << 3ull << 0u << 1999u << 2.0
        << QStringList{"3", "3", "1", "0", "1", "2.00", "0", "3", "0"} << 0ull;
    // The files not reached count as not copied.
    QTest::newRow("stopped before the end")
        << 100ull << 102'400'000ull << 6ull << 61'440'000ull << 14ull << 20ull << 50u << 2050u
        << 30.0 << QStringList{"100", "20", "100", "60", "2", "30.00", "14", "6", "80"}
        << 61'440'000ull;
    // A stopped pre-scan had counted 2 where the walk came to 5, one of them given up: the files
    // found are at least those, and "Fail" counts the one.
    QTest::newRow("pre-scan stopped behind the walk")
        << 2ull << 0ull << 3ull << 0ull << 1ull << 5ull << 0u << 10u << 0.0
        << QStringList{"5", "4", "0", "0", "0", "0.00", "1", "3", "1"} << 0ull;
    // From 0xFFFFF000 to 0x00000F00 is 0x1F00 = 7936 ticks across the 32-bit wrap, which shows as
    // 7 seconds.
    QTest::newRow("tick wrapped")
        << 0ull << 0ull << 0ull << 0ull << 0ull << 0ull << 0xFFFFF000u << 0x00000F00u << 0.0
        << QStringList{"0", "0", "0", "0", "7", "0.00", "0", "0", "0"} << 0ull;
  }

  // ResetRun comes first, so any field not set here starts from its reset value. CopyBytes is
  // checked after Fill because the fill can change it.
  void fill() {
    QFETCH(quint64, total_count);
    QFETCH(quint64, total_bytes);
    QFETCH(quint64, copy_count);
    QFETCH(quint64, copy_bytes);
    QFETCH(quint64, pass_count);
    QFETCH(quint64, walk_count);
    QFETCH(uint, begin);
    QFETCH(uint, end);
    QFETCH(double, rate);
    QFETCH(QStringList, figures);
    QFETCH(quint64, copy_bytes_after);
    ResetRun();
    RunState.TotalCount = total_count;
    RunState.TotalBytes = total_bytes;
    RunState.CopyCount = copy_count;
    RunState.CopyBytes = copy_bytes;
    RunState.PassCount = pass_count;
    RunState.WalkCount = walk_count;
    RunState.RunBeginTime = begin;
    RunState.RunEndTime = end;
    RunState.TransferRate = rate;
    TForm2* report = windows_->report();
    report->Fill();
    QStringList shown;
    for (int n = 1; n <= 9; ++n) {
      shown << report->findChild<QLabel*>(QStringLiteral("L_%1").arg(n))->text();
    }
    QCOMPARE(shown, figures);
    QCOMPARE(RunState.CopyBytes, copy_bytes_after);
  }

  // The main window is first moved to a known place. The report's frame must then be centred on
  // the main window's frame, with each half width and half height rounded down before subtracting.
  void centredOverTheMainWindow() {
    TForm1* main = windows_->main();
    TForm2* report = windows_->report();
    main->move(37, 211);
    report->PlaceOver(main);
    const QRect over = main->frameGeometry();
    const QRect own = report->frameGeometry();
    QCOMPARE(own.left(), over.left() + over.width() / 2 - own.width() / 2);
    QCOMPARE(own.top(), over.top() + over.height() / 2 - own.height() / 2);
  }

  // The answerer must be running before exec, because exec holds the thread. Its timer fires
  // inside exec's own loop, notes that the report is the visible modal, and clicks OK, which ends
  // exec and hides the report.
  void okEndsTheModalShowing() {
    TForm2* report = windows_->report();
    bool answered = false;
    bool was_visible = false;
    auto answer = AnswerModal(&answered, [&](QWidget* modal) {
      was_visible = modal == report && report->isVisible();
    });
    report->exec();
    QVERIFY(answered);
    QVERIFY(was_visible);
    QVERIFY(!report->isVisible());
  }

 private:
  std::unique_ptr<Windows> windows_;
};

VIREON_TEST_MAIN(ReportTest)
#include "report_test.moc"
