// The main window's two "Folder" buttons, both ways: the system's folder dialog (major version 6
// and above) and the folder window (below 6). What comes back into the field, what cancel
// leaves, where each picker opens, and that the process's current directory survives a pick.
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <optional>
#include <string>

#include "platform/clock.h"
#include "tests/temp_tree.h"
#include "tests/ui/folder_driving.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/Vireon3.h"
#include "ui/folder_list.h"

namespace {

QString Shown(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// A folder path well past 300 characters over several levels, under root.
std::string LongFolder(const std::string& root) {
  std::string path = root;
  for (char level = 'a'; level <= 'e'; ++level) path += "/" + std::string(70, level);
  return path;
}

void AddWays() { QTest::addColumn<bool>("legacy"); }

}  // namespace

class FolderPickTest : public QObject {
  Q_OBJECT

 private:
  // The three windows as the program makes them, on a system of the chosen age, with the folder
  // window created while the current directory is the tree's "start" folder.
  TForm1* Open(bool legacy) {
    platform::SetOsMajorVersionForTesting(legacy ? 5u : 10u);
    tree_ = std::make_unique<TempTree>();
    tree_->MakeFolder("start");
    EnterDirectory(tree_->Path("start"));
    windows_ = std::make_unique<Windows>();
    return windows_->main();
  }

  // Clicks Sender's "Folder" button with act answering the picker, and answers any error box.
  void ClickFolder(QPushButton* button, std::function<void(QWidget*)> act) {
    auto picker = OnPicker(std::move(act));
    auto boxes = AnswerBoxes(&boxes_);
    Click(button);
  }

  std::unique_ptr<TempTree> tree_;
  std::unique_ptr<Windows> windows_;
  std::string first_directory_ = CurrentDirectory();
  BoxLog boxes_;

 private slots:
  void cleanup() {
    windows_.reset();
    EnterDirectory(first_directory_);
    tree_.reset();
    platform::SetOsMajorVersionForTesting(std::nullopt);
    boxes_ = BoxLog{};
  }

  void wayFollowsTheSystemVersion_data() {
    AddWays();
    QTest::newRow("major 5") << true;
    QTest::newRow("major 10") << false;
  }
  void wayFollowsTheSystemVersion() {
    QFETCH(bool, legacy);
    TForm1* w = Open(legacy);
    QCOMPARE(w->LegacyOs, legacy);
    bool folder_window = false, dialog = false;
    ClickFolder(w->Button1, [&](QWidget* picker) {
      folder_window = picker == Form3;
      dialog = qobject_cast<QFileDialog*>(picker) != nullptr;
      CancelPicker(picker);
    });
    QCOMPARE(folder_window, legacy);
    QCOMPARE(dialog, !legacy);
  }

  // `vireon SOURCE DEST` opens the window with the fields filled: relative folders from the
  // working folder, each ending in one slash, and Start ready; nothing is started.
  void foldersNamedOnTheCommandLineFillTheFields() {
    TForm1* w = Open(false);
    tree_->MakeFolder("start/photos");
    tree_->MakeFolder("backup");
    w->PutFoldersNamed("photos", "../backup/");
    QCOMPARE(w->Edit1->text(), Shown(tree_->Path("start/photos") + "/"));
    QCOMPARE(w->Edit2->text(), Shown(tree_->Path("backup") + "/"));
    QVERIFY(w->Button4->isEnabled());
    QVERIFY(w->Panel3->isVisible());
    QVERIFY(!w->Panel2->isVisible());
    // A folder that is not there stays as named, and Start stays off.
    w->PutFoldersNamed("photos", "nowhere");
    QCOMPARE(w->Edit2->text(), QStringLiteral("nowhere/"));
    QVERIFY(!w->Button4->isEnabled());
  }

  void pickedFolderEndsInOneSlash_data() {
    AddWays();
    QTest::addColumn<QString>("relative");  // under the tree; "/" alone is the root itself
    QTest::addColumn<bool>("source");
    for (bool legacy : {false, true}) {
      const char* way = legacy ? "window" : "dialog";
      QTest::addRow("%s: nested source", way) << legacy << "one/two" << true;
      QTest::addRow("%s: nested destination", way) << legacy << "one/two" << false;
      QTest::addRow("%s: root", way) << legacy << "/" << false;
      QTest::addRow("%s: long path", way) << legacy << "long" << true;
    }
  }
  void pickedFolderEndsInOneSlash() {
    QFETCH(bool, legacy);
    QFETCH(QString, relative);
    QFETCH(bool, source);
    TForm1* w = Open(legacy);
    std::string folder;
    if (relative == QLatin1String("/")) {
      folder = "/";
    } else if (relative == QLatin1String("long")) {
      folder = tree_->MakeFolder(LongFolder("long"));
      QVERIFY(folder.size() > 300);
    } else {
      folder = tree_->MakeFolder(relative.toStdString());
    }
    const std::string expected = folder == "/" ? folder : folder + "/";
    QLineEdit* edit = source ? w->Edit1 : w->Edit2;
    QLineEdit* other = source ? w->Edit2 : w->Edit1;
    other->setText(Shown(tree_->root()));

    ClickFolder(source ? w->Button1 : w->Button2,
                [&](QWidget* picker) { PickFolder(picker, folder); });

    QCOMPARE(edit->text(), Shown(expected));
    QCOMPARE(other->text(), Shown(tree_->root()));
    // The change ran the start rule: two different existing folders enable Start.
    QVERIFY(w->Button4->isEnabled());
    QCOMPARE(boxes_.count, 0);
  }

  void blanksAroundTheResult_data() {
    AddWays();
    QTest::addColumn<QString>("expected");  // relative to the tree
    QTest::newRow("dialog trims") << false << "pick/";
    QTest::newRow("window keeps") << true << "pick  /";
  }
  void blanksAroundTheResult() {
    QFETCH(bool, legacy);
    QFETCH(QString, expected);
    TForm1* w = Open(legacy);
    const std::string blank_named = tree_->MakeFolder("pick  ");
    ClickFolder(w->Button2, [&](QWidget* picker) { PickFolder(picker, blank_named); });
    QCOMPARE(w->Edit2->text(), Shown(tree_->root() + "/") + expected);
  }

  void cancelLeavesTheField_data() {
    AddWays();
    QTest::addColumn<QString>("text");
    for (bool legacy : {false, true}) {
      const char* way = legacy ? "window" : "dialog";
      QTest::addRow("%s: empty", way) << legacy << "";
      QTest::addRow("%s: folder", way) << legacy << "one/";
      QTest::addRow("%s: trailing blank", way) << legacy << "one/ ";
    }
  }
  void cancelLeavesTheField() {
    QFETCH(bool, legacy);
    QFETCH(QString, text);
    TForm1* w = Open(legacy);
    tree_->MakeFolder("one/two");
    const QString before = text.isEmpty() ? text : Shown(tree_->root() + "/") + text;
    w->Edit1->setText(before);
    QSignalSpy changes(w->Edit1, &QLineEdit::textChanged);
    bool shown = false, wandered = !legacy;
    ClickFolder(w->Button1, [&](QWidget* picker) {
      shown = true;
      // Wander off first, so that cancel has something to throw away.
      if (auto* window = qobject_cast<TForm3*>(picker)) {
        wandered = BrowseTo(window->DirectoryListBox1, tree_->Path("one/two"));
      }
      CancelPicker(picker);
    });
    QVERIFY(shown);
    QVERIFY(wandered);
    QCOMPARE(w->Edit1->text(), before);
    QCOMPARE(changes.count(), 0);
  }

  void currentDirectoryOutlivesThePick_data() {
    AddWays();
    QTest::newRow("dialog") << false;
    QTest::newRow("window") << true;
  }
  void currentDirectoryOutlivesThePick() {
    QFETCH(bool, legacy);
    TForm1* w = Open(legacy);
    const std::string target = tree_->MakeFolder("elsewhere/deeper");
    const std::string here = tree_->MakeFolder("here");
    EnterDirectory(here);
    std::string during;
    ClickFolder(w->Button2, [&](QWidget* picker) {
      if (auto* window = qobject_cast<TForm3*>(picker)) {
        BrowseTo(window->DirectoryListBox1, target);
        during = CurrentDirectory();
      }
      PickFolder(picker, target);
    });
    QCOMPARE(w->Edit2->text(), Shown(target + "/"));
    if (legacy) QCOMPARE(during, target);  // the window did move it, for a while
    QCOMPARE(CurrentDirectory(), here);
  }

  void opensWhereTheFieldPoints_data() {
    AddWays();
    QTest::addColumn<QString>("text");    // under the tree
    QTest::addColumn<QString>("opened");  // under the tree
    for (bool legacy : {false, true}) {
      const char* way = legacy ? "window" : "dialog";
      QTest::addRow("%s: with final slash", way) << legacy << "one/two/" << "one/two";
      QTest::addRow("%s: without final slash", way) << legacy << "one/two" << "one";
    }
  }
  void opensWhereTheFieldPoints() {
    QFETCH(bool, legacy);
    QFETCH(QString, text);
    QFETCH(QString, opened);
    TForm1* w = Open(legacy);
    tree_->MakeFolder("one/two/three");
    w->Edit2->setText(Shown(tree_->root() + "/") + text);
    QString where, field;
    ClickFolder(w->Button2, [&](QWidget* picker) {
      if (auto* window = qobject_cast<TForm3*>(picker)) {
        where = Shown(window->DirectoryListBox1->Directory());
        field = window->Edit1->text();
      } else if (auto* dialog = qobject_cast<QFileDialog*>(picker)) {
        where = dialog->directory().absolutePath();
        field = where;
      }
      CancelPicker(picker);
    });
    QCOMPARE(where, Shown(tree_->Path(opened.toStdString())));
    QCOMPARE(field, where);
  }

  void emptyFieldReopensWhereTheLastPickEnded_data() {
    AddWays();
    QTest::newRow("dialog") << false;
    QTest::newRow("window") << true;
  }
  void emptyFieldReopensWhereTheLastPickEnded() {
    QFETCH(bool, legacy);
    TForm1* w = Open(legacy);
    const std::string first = tree_->MakeFolder("first/inner");
    ClickFolder(w->Button1, [&](QWidget* picker) { PickFolder(picker, first); });
    QCOMPARE(w->Edit1->text(), Shown(first + "/"));

    // The other button, with nothing in its field: the same picker, where it was left.
    QString where, name;
    ClickFolder(w->Button2, [&](QWidget* picker) {
      if (auto* window = qobject_cast<TForm3*>(picker)) {
        where = Shown(window->DirectoryListBox1->Directory());
        name = where;
      } else if (auto* dialog = qobject_cast<QFileDialog*>(picker)) {
        // The last pick is preselected: its folder open, its name in the name field.
        where = dialog->directory().absolutePath() + QStringLiteral("/") +
                dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
        name = dialog->selectedFiles().value(0);
      }
      CancelPicker(picker);
    });
    QCOMPARE(where, Shown(first));
    QCOMPARE(name, Shown(first));
    QVERIFY(w->Edit2->text().isEmpty());
  }

  void makeFolderOnlyForTheDestination_data() {
    QTest::addColumn<bool>("destination");
    QTest::newRow("source") << false;
    QTest::newRow("destination") << true;
  }
  void makeFolderOnlyForTheDestination() {
    QFETCH(bool, destination);
    TForm1* w = Open(true);
    std::optional<bool> shown;
    int tag = -1;
    // Asked the other way round first, so that the button's state is set anew each time.
    ClickFolder(destination ? w->Button1 : w->Button2, &CancelPicker);
    ClickFolder(destination ? w->Button2 : w->Button1, [&](QWidget* picker) {
      shown = Form3->findChild<QPushButton*>(QStringLiteral("Button3"))->isVisible();
      tag = Form3->Tag;
      CancelPicker(picker);
    });
    QVERIFY(shown.has_value());
    QCOMPARE(*shown, destination);
    QCOMPARE(tag, destination ? 1 : 0);
  }

  void typedPathCountsOnlyWhenMade_data() {
    QTest::addColumn<bool>("make");
    QTest::newRow("typed only") << false;
    QTest::newRow("made") << true;
  }
  void typedPathCountsOnlyWhenMade() {
    QFETCH(bool, make);
    TForm1* w = Open(true);
    const std::string typed = tree_->Path("new/deep/folder");
    ClickFolder(w->Button2, [&](QWidget* picker) {
      auto* window = qobject_cast<TForm3*>(picker);
      if (window == nullptr) return CancelPicker(picker);
      window->Edit1->selectAll();
      QTest::keyClicks(window->Edit1, Shown(typed));
      if (make) Click(window->Button3);
      Click(window->Button2);
    });
    const std::string expected = make ? typed : tree_->Path("start");
    QCOMPARE(w->Edit2->text(), Shown(expected + "/"));
    QCOMPARE(IsFolder(typed), make);
  }

  void folderThatCannotBeEntered() {
    TForm1* w = Open(true);
    const QString missing = Shown(tree_->Path("gone/sub/"));
    w->Edit1->setText(missing);
    const std::string here = CurrentDirectory();
    QSignalSpy changes(w->Edit1, &QLineEdit::textChanged);
    bool shown = false;
    ClickFolder(w->Button1, [&](QWidget* picker) {
      shown = true;
      CancelPicker(picker);
    });
    QVERIFY(!shown);
    QCOMPARE(boxes_.count, 1);
    QVERIFY(boxes_.critical);
    QCOMPARE(boxes_.caption, QString::fromLatin1(VireonApplication::kTitle));
    QVERIFY(boxes_.text.contains(Shown(tree_->Path("gone/sub"))));
    QCOMPARE(w->Edit1->text(), missing);
    QCOMPARE(changes.count(), 0);
    QCOMPARE(CurrentDirectory(), here);
  }
};

VIREON_TEST_MAIN(FolderPickTest)
#include "folder_pick_test.moc"
