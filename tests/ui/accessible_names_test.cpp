// What a screen reader or a UI automation tool finds in the windows: every control has a name,
// the fields are named by their captions "Src" and "dst", buttons by their captions, the rows
// by their number with the path they copy as the description, and figures by their captions.
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/Vireon3.h"
#include "ui/path_label.h"
#include "ui/slot_row.h"

namespace {

QWidget* Find(const QString& window, const QString& name) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == window) return top->findChild<QWidget*>(name);
  }
  return nullptr;
}

// The name and description a screen reader gets for widget.
QString Said(QWidget* widget, QAccessible::Text kind) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face != nullptr ? face->text(kind) : QStringLiteral("(no interface)");
}

}  // namespace

class AccessibleNamesTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { windows_ = std::make_unique<Windows>(); }
  void cleanup() { windows_.reset(); }

  void named_data() {
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    auto row = [](const char* window, const char* control, const char* name) {
      QTest::addRow("%s %s", window, control) << QString::fromLatin1(window)
                                              << QString::fromLatin1(control)
                                              << QString::fromLatin1(name);
    };
    row("Form1", "Edit1", "Src");
    row("Form1", "Edit2", "dst");
    row("Form1", "Button1", "Folder");
    row("Form1", "Button2", "Folder");
    row("Form1", "Button4", "Start Copy (created newly and  changed)");
    row("Form1", "Button3", "Stop Copy");
    row("Form1", "Label4", "File");
    row("Form1", "Label5", "Rate");
    row("Form1", "Label9", "Remain");
    row("Form1", "Label3", "Current file");
    row("Form1", "ProgressBar13", "Overall progress");
    row("Form1", "L_1", "Copy row 1");
    row("Form1", "L_6", "Copy row 6");
    row("Form1", "ProgressBar6", "Copy row 6");
    row("Form1", "Button5", "ReTry");
    row("Form1", "Button16", "Cancel");
    row("Form2", "L_1", "Total Files");
    row("Form2", "L_2", "Trans Files");
    row("Form2", "L_7", "Pass");
    row("Form2", "L_8", "Copy");
    row("Form2", "L_9", "Fail");
    row("Form2", "L_3", "Total Size");
    row("Form2", "L_4", "Trans Size");
    row("Form2", "L_5", "Total Times");
    row("Form2", "L_6", "Trans Rate");
    row("Form2", "Button1", "OK");
    row("Form3", "Button1", "Cancel");
    row("Form3", "Button2", "OK");
    row("Form3", "Button3", "Make Folder");
  }

  void named() {
    QFETCH(QString, window);
    QFETCH(QString, control);
    QFETCH(QString, name);
    QWidget* widget = Find(window, control);
    QVERIFY(widget != nullptr);
    QCOMPARE(widget->accessibleName(), name);
    QCOMPARE(Said(widget, QAccessible::Name), name);
  }

  // The buttons of a row say which row they answer for.
  void rowButtonsSayTheirRow() {
    TForm1* w = windows_->main();
    for (int n = 1; n <= kSlotTotal; ++n) {
      const QString row = QStringLiteral("Copy row %1").arg(n);
      QCOMPARE(Said(w->Rows[n - 1]->RetryButton(), QAccessible::Description), row);
      QCOMPARE(Said(w->Rows[n - 1]->CancelButton(), QAccessible::Description), row);
    }
  }

  // A row's path line is described by the whole path it copies, even where it shows it elided.
  void rowDescribedByItsPath() {
    TForm1* w = windows_->main();
    const std::string path = "/home/someone/" + std::string(200, 'x') + "/holiday.raw";
    w->Rows[3]->SetText(path);
    QCOMPARE(Said(w->Rows[3]->Label(), QAccessible::Description), QString::fromStdString(path));
    QCOMPARE(Said(w->Rows[3]->Label(), QAccessible::Name), QStringLiteral("Copy row 4"));
    w->Rows[3]->SetText("/elsewhere/next.raw");
    QCOMPARE(Said(w->Rows[3]->Label(), QAccessible::Description),
             QStringLiteral("/elsewhere/next.raw"));
  }

  // The report's size, time and rate figures carry their units.
  void reportUnits_data() {
    QTest::addColumn<QString>("figure");
    QTest::addColumn<QString>("unit");
    QTest::newRow("Total Size") << "L_3" << "Mbytes";
    QTest::newRow("Trans Size") << "L_4" << "Mbytes";
    QTest::newRow("Total Times") << "L_5" << "Sec";
    QTest::newRow("Trans Rate") << "L_6" << "Mbytes/Sec";
    QTest::newRow("Total Files") << "L_1" << "";
  }

  void reportUnits() {
    QFETCH(QString, figure);
    QFETCH(QString, unit);
    QCOMPARE(Said(Find(QStringLiteral("Form2"), figure), QAccessible::Description), unit);
  }

  // Nothing a user can reach by Tab or see is left nameless.
  void everyControlNamed_data() {
    QTest::addColumn<QString>("window");
    QTest::newRow("main window") << "Form1";
    QTest::newRow("report") << "Form2";
    QTest::newRow("folder window") << "Form3";
  }

  void everyControlNamed() {
    QFETCH(QString, window);
    QWidget* top = nullptr;
    for (QWidget* candidate : QApplication::topLevelWidgets()) {
      if (candidate->objectName() == window) top = candidate;
    }
    QVERIFY(top != nullptr);
    int checked = 0;
    for (QWidget* widget : top->findChildren<QWidget*>()) {
      const bool takes_focus = widget->focusPolicy() & Qt::TabFocus;
      const bool has_text = qobject_cast<QLabel*>(widget) != nullptr;
      if (!takes_focus && !has_text) continue;
      if (widget->parentWidget() != nullptr && widget->parentWidget()->inherits("QComboBox")) {
        continue;  // the combo box's own popup parts
      }
      QVERIFY2(!Said(widget, QAccessible::Name).isEmpty(), qPrintable(widget->objectName()));
      ++checked;
    }
    QVERIFY(checked > 0);
  }

 private:
  std::unique_ptr<Windows> windows_;
};

VIREON_TEST_MAIN(AccessibleNamesTest)
#include "accessible_names_test.moc"
