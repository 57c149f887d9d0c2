// The main window when idle: its frame and look, where every control stands, the binding of the
// copy slots, the start rule, and the rows' ReTry and Cancel.
#include <QFile>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include "engine/run_state.h"
#include "platform/clock.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/path_label.h"
#include "ui/slot_row.h"
#include "ui/window_look.h"

namespace {

// Looks the name up recursively among window's descendants and casts the result to T, so a control
// nested inside panels is still found. The result is null when no child has that name and type.
template <typename T = QWidget>
T* Named(QWidget* window, const QString& name) {
  return window->findChild<T*>(name);
}

}  // namespace

// init makes fresh windows for each test slot and cleanup drops them, so globals and slot answers
// left by one test never reach the next.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { windows_ = std::make_unique<Windows>(); }
  void cleanup() { windows_.reset(); }

  void frameAndLook() {
    TForm1* w = windows_->main();
    QCOMPARE(w->windowTitle(), QStringLiteral("Vireon - Ruvo - Ferrolane Ver.3.7.0"));
    QVERIFY(w->windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(!(w->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    // 85 is the idle height: only Panel3 shows, at y 2 with height 81, which ends at 83.
    QCOMPARE(w->size(), QSize(482, 85));
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QVERIFY(!w->windowIcon().isNull());

    // Tahoma at 11 pixels; a stand-in sans is never larger.
    if (UsingTahoma()) {
      QCOMPARE(w->font().pixelSize(), 11);
    } else {
      QVERIFY(w->font().pixelSize() <= 11);
    }
    QVERIFY(w->font().styleStrategy() & QFont::NoAntialias);
    // The family is compared only where this font file exists, because QFontInfo reports whatever
    // family the font database actually matched.
    if (QFile::exists(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"))) {
      QCOMPARE(QFontInfo(w->font()).family(), QStringLiteral("Tahoma"));
    }
    QCOMPARE(Named(w, "Label1")->palette().color(QPalette::WindowText), QColor(Qt::blue));
    QCOMPARE(Named(w, "Edit1")->palette().color(QPalette::Text), QColor(Qt::blue));
    QWidget* start = Named(w, "Button4");
    QVERIFY(start->font().bold());
    QCOMPARE(start->palette().color(QPalette::ButtonText), QColor(Qt::black));
    QWidget* stop = Named(w, "Button3");
    QVERIFY(stop->font().bold());
    QCOMPARE(stop->palette().color(QPalette::ButtonText), QColor(Qt::blue));
  }

  // The frame's centre, title bar included, must lie within one pixel of the centre of the
  // screen's available area on both axes; the slack allows for integer halving of odd sizes.
  void centredOnScreen() {
    TForm1* w = windows_->main();
    const QPoint screen_centre = w->screen()->availableGeometry().center();
    QVERIFY(qAbs(w->frameGeometry().center().x() - screen_centre.x()) <= 1);
    QVERIFY(qAbs(w->frameGeometry().center().y() - screen_centre.y()) <= 1);
  }

  // Panel3 holds the idle fields and Start. Panel2 holds the run view and stays hidden while idle,
  // so each of its children is expected not to be visible, even one that was never hidden itself.
  void controlsInPlace_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("place");  // a width of -1: the control sizes itself to its text
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("shown_when_idle");
    auto row = [](const char* name, const char* parent, QRect place, const char* text,
                  bool shown) {
      QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(parent) << place
                          << QString::fromLatin1(text) << shown;
    };
    row("Panel3", "Form1", {1, 2, 480, 81}, "", true);
    row("Label1", "Panel3", {8, 9, -1, -1}, "Src", true);
    row("Label2", "Panel3", {8, 33, -1, -1}, "dst", true);
    row("Edit1", "Panel3", {26, 6, 410, 21}, "", true);
    row("Edit2", "Panel3", {26, 30, 410, 21}, "", true);
    row("Button1", "Panel3", {435, 6, 39, 21}, "Folder", true);
    row("Button2", "Panel3", {435, 30, 39, 21}, "Folder", true);
    // The caption is compared exactly, double blank included.
    row("Button4", "Panel3", {26, 53, 448, 25}, "Start Copy (created newly and  changed)", true);
    row("Panel2", "Form1", {1, 2, 480, 183}, "", false);
    row("Bevel1", "Panel2", {8, 6, 466, 18}, "", false);
    row("Label3", "Panel2", {12, 9, 454, 13}, "", false);
    row("Panel1", "Panel2", {8, 28, 466, 107}, "", false);
    row("Label6", "Panel2", {8, 139, -1, -1}, "File", false);
    row("Label7", "Panel2", {8, 151, -1, -1}, "Rate", false);
    row("Label8", "Panel2", {8, 163, -1, -1}, "Remain", false);
    row("Label4", "Panel2", {32, 139, 113, 13}, "", false);
    row("Label5", "Panel2", {32, 151, 113, 13}, "", false);
    row("Label9", "Panel2", {32, 163, 113, 13}, "", false);
    row("ProgressBar13", "Panel2", {151, 139, 323, 13}, "", false);
    row("Button3", "Panel2", {151, 153, 323, 25}, "Stop Copy", false);
  }

  // The position is always checked, and the size only when the width is not -1. For example,
  // Label1 at {8, 9, -1, -1} has only its corner (8,9) checked, while its size follows its text
  // and font. Captions are read only from labels and push buttons, so a frame's empty text column
  // is never compared.
  void controlsInPlace() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    QFETCH(bool, shown_when_idle);
    TForm1* w = windows_->main();
    QWidget* control = Named(w, name);
    QVERIFY2(control != nullptr, qPrintable(name));
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->pos(), place.topLeft());
    if (place.width() >= 0) QCOMPARE(control->size(), place.size());
    if (auto* label = qobject_cast<QLabel*>(control)) QCOMPARE(label->text(), text);
    if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), text);
    QCOMPARE(control->isVisible(), shown_when_idle);
    // Whatever shows must fit inside the window's client area.
    if (shown_when_idle) QVERIFY(w->rect().contains(control->geometry()));
  }

  // While idle, Start stays disabled until the fields pass the start rule, the 200 ms timer is
  // stopped, the overall bar runs to 100, and Stop's Tag property holds 0.
  void idleState() {
    TForm1* w = windows_->main();
    QVERIFY(!Named(w, "Button4")->isEnabled());
    QVERIFY(!w->Timer1->isActive());
    QCOMPARE(w->Timer1->interval(), 200);
    QCOMPARE(Named<QProgressBar>(w, "ProgressBar13")->maximum(), 100);
    QCOMPARE(Named(w, "Button3")->property("Tag").toInt(), 0);
    QVERIFY(RunState.WalkEnabled);
  }

  void rowsInPlace_data() {
    QTest::addColumn<int>("n");
    for (int n = 1; n <= kSlotTotal; ++n) QTest::addRow("row %d", n) << n;
  }

  // Row n sits 16 pixels below the one before, starting at 8. Row 3, for example, has top 8 + 16*2
  // = 40: its path line is at (8,40), its bar at (383,40) and its panel one pixel higher at
  // (359,39). Panels are numbered from 4 and buttons come in pairs from 5, so row 3 has Panel6,
  // ReTry Button9 and Cancel Button10.
  void rowsInPlace() {
    QFETCH(int, n);
    TForm1* w = windows_->main();
    const int top = 8 + 16 * (n - 1);
    auto* label = Named<PathLabel>(w, QStringLiteral("L_%1").arg(n));
    auto* bar = Named<QProgressBar>(w, QStringLiteral("ProgressBar%1").arg(n));
    auto* panel = Named<QFrame>(w, QStringLiteral("Panel%1").arg(n + 3));
    auto* retry = Named<QPushButton>(w, QStringLiteral("Button%1").arg(2 * n + 3));
    auto* cancel = Named<QPushButton>(w, QStringLiteral("Button%1").arg(2 * n + 4));
    QVERIFY(label && bar && panel && retry && cancel);
    QCOMPARE(label->parentWidget()->objectName(), QStringLiteral("Panel1"));
    QCOMPARE(label->geometry(), QRect(8, top, 370, 13));
    QCOMPARE(bar->geometry(), QRect(383, top, 75, 13));
    QCOMPARE(bar->maximum(), 90);
    QCOMPARE(bar->value(), 60);
    // The panel runs from x 359 to 461, so it covers the end of the path line, which reaches 377,
    // and the whole bar, from 383 to 457.
    QCOMPARE(panel->geometry(), QRect(359, top - 1, 103, 16));
    QCOMPARE(panel->frameShadow(), QFrame::Raised);
    QCOMPARE(retry->parentWidget(), panel);
    QCOMPARE(retry->geometry(), QRect(4, 0, 48, 15));
    QCOMPARE(retry->text(), QStringLiteral("ReTry"));
    QCOMPARE(cancel->geometry(), QRect(52, 0, 48, 15));
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    // isHidden, unlike isVisible, is true only for a widget hidden on its own account, not for one
    // that merely sits inside a hidden panel.
    QVERIFY(label->isHidden() && bar->isHidden() && panel->isHidden());
    // The engine's slot n must hold, through its Row base, the very row object the window keeps at
    // index n-1.
    QCOMPARE(Slot(n).View, static_cast<Row*>(w->Rows[n - 1]));
    QCOMPARE(w->Rows[n - 1]->Label(), label);
  }

  void creationTakesRunState() {
    TForm1* w = windows_->main();
    QCOMPARE(RunState.SlotCount, 6);
    // The window itself becomes the run state's message pump when it is created.
    QCOMPARE(RunState.Pump, static_cast<MessagePump*>(w));
    QCOMPARE(w->OverallBar, Named<QProgressBar>(w, "ProgressBar13"));
  }

  void legacyOs_data() {
    QTest::addColumn<unsigned>("major");
    QTest::addColumn<bool>("legacy");
    QTest::newRow("5") << 5u << true;
    // 0 is what a failed version query gives, and it counts as legacy like 5.
    QTest::newRow("0, a failed query") << 0u << true;
    QTest::newRow("6") << 6u << false;
    QTest::newRow("10") << 10u << false;
  }

  // The override covers only the construction and is reset right after, so LegacyOs is decided in
  // the constructor and later windows see the real version.
  void legacyOs() {
    QFETCH(unsigned, major);
    QFETCH(bool, legacy);
    platform::SetOsMajorVersionForTesting(major);
    TForm1 window;
    platform::SetOsMajorVersionForTesting(std::nullopt);
    QCOMPARE(window.LegacyOs, legacy);
  }

  // '@' stands for the temporary root. Data and data both exist, so names that differ only in case
  // are two folders, while SRC does not exist. A final slash in one field makes the texts differ,
  // and in both fields makes them equal. The folder "blank " exists but "blank" does not, so
  // blanks are never trimmed.
  void startRule_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("two folders") << "@/src" << "@/dst" << true;
    QTest::newRow("same text") << "@/src" << "@/src" << false;
    QTest::newRow("two folders differing in case") << "@/Data" << "@/data" << true;
    QTest::newRow("case of a folder that is missing") << "@/src" << "@/SRC" << false;
    QTest::newRow("final / in one field") << "@/src" << "@/src/" << true;
    QTest::newRow("final / in both") << "@/src/" << "@/src/" << false;
    QTest::newRow("destination inside source") << "@/src" << "@/src/inner" << true;
    QTest::newRow("source missing") << "@/gone" << "@/dst" << false;
    QTest::newRow("destination missing") << "@/src" << "@/gone" << false;
    QTest::newRow("both empty") << "" << "" << false;
    QTest::newRow("source empty") << "" << "@/dst" << false;
    QTest::newRow("a file, not a folder") << "@/afile" << "@/dst" << false;
    QTest::newRow("trailing blank kept") << "@/blank " << "@/dst" << true;
    QTest::newRow("trailing blank left off") << "@/blank" << "@/dst" << false;
    QTest::newRow("leading blank") << " @/src" << "@/dst" << false;
  }

  // Start is first enabled with two real folders, so each row tests disabling as well as enabling.
  // keyClicks then types each character, so the rule sees every partial text, and the final state
  // must come from the last text alone.
  void startRule() {
    QFETCH(QString, source);
    QFETCH(QString, dest);
    QFETCH(bool, enabled);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QDir dir(root.path());
    for (const char* folder : {"src", "src/inner", "dst", "Data", "data", "blank "}) {
      QVERIFY(dir.mkpath(QLatin1String(folder)));
    }
    QFile file(dir.filePath(QStringLiteral("afile")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    TForm1* w = windows_->main();
    auto* edit1 = Named<QLineEdit>(w, "Edit1");
    auto* edit2 = Named<QLineEdit>(w, "Edit2");
    auto* start = Named(w, "Button4");
    // A rule that enabled Start on the way must disable it again for the final texts.
    edit1->setText(root.path() + "/src");
    edit2->setText(root.path() + "/dst");
    QVERIFY(start->isEnabled());
    edit1->clear();
    edit2->clear();
    // QString::replace changes source in place, so the comparison below uses the expanded path.
    QTest::keyClicks(edit1, source.replace('@', root.path()));
    QTest::keyClicks(edit2, dest.replace('@', root.path()));
    // The field keeps the typed text as is, blanks included.
    QCOMPARE(edit1->text(), source);
    QCOMPARE(start->isEnabled(), enabled);
  }

  void answerReachesItsSlot_data() {
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("retry");
    for (int n = 1; n <= kSlotTotal; ++n) {
      QTest::addRow("ReTry %d", n) << n << true;
      QTest::addRow("Cancel %d", n) << n << false;
    }
  }

  // ReTry of row n is Button 2n+3 and Cancel is 2n+4; for row 2 they are Button7 and Button8.
  // Clicking stores 1 for ReTry or 2 for Cancel in slot n's Decision, and every other slot must
  // stay at 0.
  void answerReachesItsSlot() {
    QFETCH(int, n);
    QFETCH(bool, retry);
    TForm1* w = windows_->main();
    // Panel3 is hidden, Panel2 shown and the row's buttons shown, so the button is visible before
    // it is clicked, as the check below requires.
    Named(w, "Panel3")->hide();
    Named(w, "Panel2")->show();
    w->Rows[n - 1]->ShowButtons(true);
    auto* button = Named<QPushButton>(w, QStringLiteral("Button%1").arg(2 * n + (retry ? 3 : 4)));
    QVERIFY(button->isVisible());
    Click(button);
    for (int k = 1; k <= kSlotTotal; ++k) {
      QCOMPARE(Slot(k).Decision.load(), k == n ? (retry ? 1 : 2) : 0);
    }
  }

 private:
  std::unique_ptr<Windows> windows_;
};

VIREON_TEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
