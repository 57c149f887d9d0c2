// The windows from the keyboard: Tab walks the controls in their designed order, Enter in either
// field starts a run when Start is enabled, Escape closes the report and the folder window, and
// no caption carries a mnemonic, so Alt and a letter press nothing.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include "tests/temp_tree.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/Vireon3.h"

namespace {

// The object names focus visits from start, pressing key once for each name after the first.
QStringList FocusWalk(QWidget* window, QWidget* start, Qt::Key key, int steps) {
  window->activateWindow();
  if (!QTest::qWaitForWindowActive(window)) return {QStringLiteral("window not active")};
  start->setFocus(Qt::TabFocusReason);
  QStringList seen;
  for (int i = 0; i < steps; ++i) {
    QWidget* focus = QApplication::focusWidget();
    seen << (focus != nullptr ? focus->objectName() : QStringLiteral("(none)"));
    QTest::keyClick(focus != nullptr ? focus : window, key,
                    key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
  }
  return seen;
}

QStringList Names(std::initializer_list<const char*> names) {
  QStringList list;
  for (const char* name : names) list << QString::fromLatin1(name);
  return list;
}

}  // namespace

class KeyboardTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { windows_ = std::make_unique<Windows>(); }
  void cleanup() { windows_.reset(); }

  void mainWindowTabOrder_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("Tab") << int(Qt::Key_Tab)
                         << Names({"Edit1", "Edit2", "Button1", "Button2", "Button4", "Edit1"});
    QTest::newRow("Shift+Tab") << int(Qt::Key_Backtab)
                               << Names({"Edit1", "Button4", "Button2", "Button1", "Edit2",
                                         "Edit1"});
  }

  void mainWindowTabOrder() {
    QFETCH(int, key);
    QFETCH(QStringList, order);
    TempTree tree;
    TForm1* w = windows_->main();
    // Start takes focus only while it is enabled.
    QTest::keyClicks(w->Edit1, QString::fromStdString(tree.MakeFolder("src") + "/"));
    QTest::keyClicks(w->Edit2, QString::fromStdString(tree.MakeFolder("dst") + "/"));
    QVERIFY(w->Button4->isEnabled());
    QCOMPARE(FocusWalk(w, w->Edit1, Qt::Key(key), order.size()), order);
  }

  void folderWindowTabOrder_data() {
    QTest::addColumn<int>("tag");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("destination") << 1
                                 << Names({"Button1", "Button2", "DriveComboBox1",
                                           "DirectoryListBox1", "Edit1", "Button3", "Button1"});
    // "Make Folder" is hidden for the source, and Tab passes over it.
    QTest::newRow("source") << 0
                            << Names({"Button1", "Button2", "DriveComboBox1",
                                      "DirectoryListBox1", "Edit1", "Button1"});
  }

  void folderWindowTabOrder() {
    QFETCH(int, tag);
    QFETCH(QStringList, order);
    Form3->Tag = tag;
    Form3->show();
    QVERIFY(QTest::qWaitForWindowExposed(Form3));
    QCOMPARE(FocusWalk(Form3, Form3->Button1, Qt::Key_Tab, order.size()), order);
    Form3->hide();
  }

  void enterInAFieldStartsARun_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("start_enabled");
    for (const char* field : {"Edit1", "Edit2"}) {
      QTest::addRow("Return in %s", field) << field << int(Qt::Key_Return) << true;
      QTest::addRow("keypad Enter in %s", field) << field << int(Qt::Key_Enter) << true;
      QTest::addRow("Return in %s, Start disabled", field) << field << int(Qt::Key_Return) << false;
    }
  }

  void enterInAFieldStartsARun() {
    QFETCH(QString, field);
    QFETCH(int, key);
    QFETCH(bool, start_enabled);
    TempTree tree;
    tree.WriteFile("src/a.txt", "copied by Enter");
    // Without the destination folder Start stays disabled.
    if (start_enabled) tree.MakeFolder("dst");
    TForm1* w = windows_->main();
    QTest::keyClicks(w->Edit1, QString::fromStdString(tree.Path("src/")));
    QTest::keyClicks(w->Edit2, QString::fromStdString(tree.Path("dst/")));
    QCOMPARE(w->Button4->isEnabled(), start_enabled);

    bool reported = false;
    auto answer = AnswerModal(&reported);
    // The run, report included, happens inside the key press.
    QTest::keyClick(w->findChild<QLineEdit*>(field), Qt::Key(key));
    QCOMPARE(reported, start_enabled);
    QCOMPARE(PathExists(tree.Path("dst/a.txt")), start_enabled);
    QVERIFY(w->Panel3->isVisible());
  }

  void escapeCloses_data() {
    QTest::addColumn<QString>("window");
    QTest::newRow("report") << "Form2";
    QTest::newRow("folder window") << "Form3";
  }

  void escapeCloses() {
    QFETCH(QString, window);
    QDialog* dialog = window == QLatin1String("Form2") ? static_cast<QDialog*>(Form2)
                                                         : static_cast<QDialog*>(Form3);
    bool pressed = false;
    // Pressed into the dialog itself, again until it has closed: on a loaded machine the
    // application's focus can still be on the main window when the dialog first comes up.
    auto escape = Repeat([&] {
      if (QApplication::activeModalWidget() != dialog) return false;
      pressed = true;
      QTest::keyClick(dialog->focusWidget() != nullptr ? dialog->focusWidget()
                                                       : static_cast<QWidget*>(dialog),
                      Qt::Key_Escape);
      return false;
    });
    const int result = dialog->exec();
    QVERIFY(pressed);
    QVERIFY(!dialog->isVisible());
    if (dialog == Form3) QCOMPARE(result, TForm3::kResultCancel);
  }

  void noMnemonics_data() {
    QTest::addColumn<QString>("window");
    QTest::newRow("main window") << "Form1";
    QTest::newRow("report") << "Form2";
    QTest::newRow("folder window") << "Form3";
  }

  void noMnemonics() {
    QFETCH(QString, window);
    QWidget* top = nullptr;
    for (QWidget* candidate : QApplication::topLevelWidgets()) {
      if (candidate->objectName() == window) top = candidate;
    }
    QVERIFY(top != nullptr);
    int captions = 0;
    for (QAbstractButton* button : top->findChildren<QAbstractButton*>()) {
      QVERIFY2(QKeySequence::mnemonic(button->text()).isEmpty(), qPrintable(button->text()));
      QVERIFY2(button->shortcut().isEmpty(), qPrintable(button->text()));
      ++captions;
    }
    for (QLabel* label : top->findChildren<QLabel*>()) {
      QVERIFY2(!label->text().contains(QLatin1Char('&')), qPrintable(label->text()));
      ++captions;
    }
    QVERIFY(captions > 0);
  }

  void altAndALetterPressNothing_data() {
    QTest::addColumn<int>("letter");
    // The first letters of "Folder", "Start Copy", "Src", "dst".
    QTest::newRow("Alt+F") << int(Qt::Key_F);
    QTest::newRow("Alt+S") << int(Qt::Key_S);
    QTest::newRow("Alt+D") << int(Qt::Key_D);
  }

  void altAndALetterPressNothing() {
    QFETCH(int, letter);
    TempTree tree;
    TForm1* w = windows_->main();
    QTest::keyClicks(w->Edit1, QString::fromStdString(tree.MakeFolder("src") + "/"));
    QTest::keyClicks(w->Edit2, QString::fromStdString(tree.MakeFolder("dst") + "/"));
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    w->Edit1->setFocus();
    QSignalSpy folder1(w->Button1, &QPushButton::pressed);
    QSignalSpy folder2(w->Button2, &QPushButton::pressed);
    QSignalSpy start(w->Button4, &QPushButton::pressed);
    bool answered = false;
    auto answer = AnswerModal(&answered);  // whatever a wrong press would open
    QTest::keyClick(w->Edit1, Qt::Key(letter), Qt::AltModifier);
    QCOMPARE(folder1.count() + folder2.count() + start.count(), 0);
    QVERIFY(!answered);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->Edit1));
  }

 private:
  std::unique_ptr<Windows> windows_;
};

VIREON_TEST_MAIN(KeyboardTest)
#include "keyboard_test.moc"
