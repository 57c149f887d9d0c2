// The folder window "Select Folder" on its own: its frame, look and controls, the folder list
// and what a click, a double click or Enter does to it, the drive list, "Make Folder", and its
// answers.
#include <QComboBox>
#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <filesystem>
#include <string>

#include "tests/temp_tree.h"
#include "tests/ui/folder_driving.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/Vireon3.h"
#include "ui/folder_list.h"

namespace {

// Converts a std::string path the way QFile decodes file names, so comparisons match what the
// widgets display even for names that are not plain ASCII.
QString Shown(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// Collects, top row first, the folder that each list row stands for, as FolderList::FolderOf gives
// it; an empty list gives an empty result.
QStringList EntryFolders(FolderList* list) {
  QStringList folders;
  for (int i = 0; i < list->count(); ++i) folders << Shown(FolderList::FolderOf(list->item(i)));
  return folders;
}

// The visible text of each row in list order; with EntryFolders a test can check a row's label and
// its path separately.
QStringList EntryTexts(FolderList* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
  return texts;
}

}  // namespace

// Each slot runs between init and cleanup, so every test gets a new temporary tree and new
// windows, made while the tree's "start" folder is the current directory.
class FolderWindowTest : public QObject {
  Q_OBJECT

 private:
  // Form3 shown for the destination (Tag 1) or the source, without a modal loop.
  TForm3* ShowWindow(int tag = 1) {
    // The tag is set before showing; the pick tests use Tag 1 for the destination and 0 for the
    // source.
    Form3->Tag = tag;
    Form3->show();
    // A window that is not exposed only logs a warning, so the checks that follow decide whether
    // the test fails.
    if (!QTest::qWaitForWindowExposed(Form3)) qWarning("folder window not exposed");
    return Form3;
  }

  // Types text into the window's Edit1 in place of what it holds.
  static void Type(TForm3* w, const std::string& text) {
    // Selecting everything first makes the key clicks replace the whole field instead of inserting
    // at the cursor.
    w->Edit1->selectAll();
    QTest::keyClicks(w->Edit1, Shown(text));
  }

  std::unique_ptr<TempTree> tree_;
  std::unique_ptr<Windows> windows_;
  // Taken when the test object is built, before any init, so cleanup can return the process to
  // where the runner started.
  std::string first_directory_ = CurrentDirectory();
  // Absolute path of the tree's "start" folder, against which list, field and current directory
  // are compared.
  std::string start_;

 private slots:
  // The order matters: the windows are created only after the process has entered start_, and
  // startsInTheDirectoryOfItsCreation relies on that.
  void init() {
    tree_ = std::make_unique<TempTree>();
    start_ = tree_->MakeFolder("start");
    EnterDirectory(start_);
    windows_ = std::make_unique<Windows>();
  }
  // Windows go first, and the process leaves the tree before the tree is removed, so it never sits
  // in a folder being deleted.
  void cleanup() {
    windows_.reset();
    EnterDirectory(first_directory_);
    tree_.reset();
  }

  // The window has a fixed size (its minimum equals its maximum), no minimize or maximize buttons,
  // and the main window's font and background, with blue text in Edit1.
  void frameAndLook() {
    TForm3* w = ShowWindow();
    QCOMPARE(w->windowTitle(), QStringLiteral("Select Folder"));
    QCOMPARE(w->size(), QSize(392, 336));
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QVERIFY(!(w->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(w->font(), windows_->main()->font());
    QVERIFY(w->font().styleStrategy() & QFont::NoAntialias);
    QCOMPARE(w->findChild<QLineEdit*>(QStringLiteral("Edit1"))->palette().color(QPalette::Text),
             QColor(Qt::blue));
    QCOMPARE(w->palette().color(QPalette::Window),
             windows_->main()->palette().color(QPalette::Window));
    QVERIFY(!w->windowIcon().isNull());
  }

  // Places are in the window's own coordinates; text is checked only for push buttons, so the
  // other rows leave it empty. Label1 at x 400 lies past the 392-pixel width.
  void controlsInPlace_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");
    QTest::newRow("DriveComboBox1") << "DriveComboBox1" << QRect(16, 16, 361, 19) << "";
    QTest::newRow("DirectoryListBox1") << "DirectoryListBox1" << QRect(16, 41, 361, 224) << "";
    QTest::newRow("Edit1") << "Edit1" << QRect(16, 272, 361, 21) << "";
    QTest::newRow("Button3") << "Button3" << QRect(16, 303, 75, 25) << "Make Folder";
    QTest::newRow("Button1") << "Button1" << QRect(224, 303, 75, 25) << "Cancel";
    QTest::newRow("Button2") << "Button2" << QRect(302, 303, 75, 25) << "OK";
    QTest::newRow("Label1") << "Label1" << QRect(400, 167, 361, 26) << "";
  }
  void controlsInPlace() {
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    TForm3* w = ShowWindow();
    // Each control must be a direct child of the window, so its geometry is relative to the window
    // itself.
    QWidget* control = w->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    QCOMPARE(control->parentWidget(), static_cast<QWidget*>(w));
    QCOMPARE(control->geometry(), place);
    if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), text);
  }

  // The label lies wholly outside the window's rect, wraps its words, and shows the list's folder,
  // changing when the list enters a subfolder.
  void labelFollowsTheListOutsideTheWindow() {
    TForm3* w = ShowWindow();
    auto* label = w->findChild<QLabel*>(QStringLiteral("Label1"));
    QVERIFY(!w->rect().intersects(label->geometry()));
    QVERIFY(label->wordWrap());
    QCOMPARE(label->text(), Shown(start_));
    const std::string inner = tree_->MakeFolder("start/inner");
    // "inner" is made after the list was filled, so the list is re-read before its entry is looked
    // for.
    w->DirectoryListBox1->Update();
    DoubleClickEntry(w->DirectoryListBox1, inner);
    QCOMPARE(label->text(), Shown(inner));
  }

  // The list shows every folder from "/" down to start_, then its subfolders sorted without regard
  // to case ("Alpha", "alpha2", "beta", "gamma"); the dot folder and the file are left out.
  void listShowsTheChainThenSortedSubfolders() {
    for (const char* name : {"beta", "Alpha", "gamma", ".hidden", "alpha2"}) {
      tree_->MakeFolder(std::string("start/") + name);
    }
    tree_->WriteFile("start/file.txt", "not a folder");
    TForm3* w = ShowWindow();
    QStringList chain_folders;
    QStringList chain_texts{QStringLiteral("/")};
    std::string walked;
    // Splits start_ at each slash. For "/tmp/x/start": start 1 finds the slash at 4 and gives
    // "tmp"; start 5 gives "x"; start 7 finds none, std::min turns npos into 12 and gives "start";
    // start then passes the size and the loop ends.
    for (size_t start = 1; start <= start_.size(); ++start) {
      const size_t end = std::min(start_.find('/', start), start_.size());
      walked = start_.substr(0, end);
      chain_texts << Shown(start_.substr(start, end - start));
      start = end;
    }
    QStringList expected_texts = chain_texts;
    expected_texts << "Alpha" << "alpha2" << "beta" << "gamma";
    QCOMPARE(EntryTexts(w->DirectoryListBox1), expected_texts);
    QCOMPARE(EntryFolders(w->DirectoryListBox1).first(), QStringLiteral("/"));
    // The last entry of the chain is start_ itself, at index chain_texts.size() - 1.
    QCOMPARE(EntryFolders(w->DirectoryListBox1).at(chain_texts.size() - 1), Shown(start_));
    QCOMPARE(EntryFolders(w->DirectoryListBox1).last(), Shown(start_ + "/gamma"));
    // The list's own folder is the entry that stands selected.
    QCOMPARE(w->DirectoryListBox1->currentRow(), chain_texts.size() - 1);
  }

  // The current directory changes before showing, yet the list and Edit1 still hold start_.
  void startsInTheDirectoryOfItsCreation() {
    // The current directory moved after the window was made; the list did not.
    EnterDirectory(tree_->root());
    TForm3* w = ShowWindow();
    QCOMPARE(w->DirectoryListBox1->Directory(), start_);
    QCOMPARE(w->Edit1->text(), Shown(start_));
  }

  // A single click makes the row current but does not move the list, emit Changed or change the
  // current directory; Edit1 still drops the typed text.
  void singleClickOnlySelects() {
    const std::string inner = tree_->MakeFolder("start/inner");
    TForm3* w = ShowWindow();
    Type(w, tree_->root() + "/typed");
    QSignalSpy moves(w->DirectoryListBox1, &FolderList::Changed);
    QListWidgetItem* item = EntryFor(w->DirectoryListBox1, inner);
    QVERIFY(item != nullptr);
    // Item views take mouse events on their viewport, so the click goes to the centre of the row's
    // rectangle there.
    QTest::mouseClick(w->DirectoryListBox1->viewport(), Qt::LeftButton, Qt::NoModifier,
                      w->DirectoryListBox1->visualItemRect(item).center());
    QCoreApplication::processEvents();
    QCOMPARE(w->DirectoryListBox1->currentItem(), item);
    QCOMPARE(w->DirectoryListBox1->Directory(), start_);
    QCOMPARE(moves.count(), 0);
    // The click still told Edit1 to follow the list, whose folder is where it was.
    QCOMPARE(w->Edit1->text(), Shown(start_));
    QCOMPARE(CurrentDirectory(), start_);
  }

  void enteringAFolder_data() {
    QTest::addColumn<bool>("by_key");
    QTest::addColumn<QString>("target");  // "up" for the chain entry above, else a subfolder
    QTest::newRow("double click down") << false << "inner";
    QTest::newRow("double click up") << false << "up";
    QTest::newRow("enter down") << true << "inner";
    QTest::newRow("enter up") << true << "up";
  }
  void enteringAFolder() {
    QFETCH(bool, by_key);
    QFETCH(QString, target);
    tree_->MakeFolder("start/inner/deeper");
    // "up" means the tree root, the chain entry just above start_.
    const std::string folder =
        target == QLatin1String("up") ? tree_->root() : start_ + "/" + target.toStdString();
    TForm3* w = ShowWindow();
    QSignalSpy moves(w->DirectoryListBox1, &FolderList::Changed);
    if (by_key) {
      // Focus goes to the list so that Return is handled there; the window staying visible shows
      // that Return did not act as OK.
      w->DirectoryListBox1->setFocus();
      w->DirectoryListBox1->setCurrentItem(EntryFor(w->DirectoryListBox1, folder));
      QTest::keyClick(w->DirectoryListBox1, Qt::Key_Return);
    } else {
      DoubleClickEntry(w->DirectoryListBox1, folder);
    }
    QCOMPARE(w->DirectoryListBox1->Directory(), folder);
    QCOMPARE(moves.count(), 1);
    QCOMPARE(w->Edit1->text(), Shown(folder));
    QCOMPARE(CurrentDirectory(), folder);
    // The current row is the entered folder's own entry, whose text is the last path part:
    // "/tmp/x/start/inner" gives "inner".
    QCOMPARE(w->DirectoryListBox1->currentItem()->text(),
             Shown(folder.substr(folder.rfind('/') + 1)));
    QVERIFY(w->isVisible());
  }

  void vanishedFolderCannotBeEntered() {
    const std::string gone = tree_->MakeFolder("start/gone");
    TForm3* w = ShowWindow();
    QVERIFY(EntryFor(w->DirectoryListBox1, gone) != nullptr);
    // The folder is removed after the list was filled, so its stale entry is still there to
    // double-click.
    std::filesystem::remove(gone);
    BoxLog boxes;
    auto answer = AnswerBoxes(&boxes);
    DoubleClickEntry(w->DirectoryListBox1, gone);
    QCOMPARE(boxes.count, 1);
    QVERIFY(boxes.critical);
    QVERIFY(boxes.text.contains(Shown(gone)));
    QCOMPARE(w->DirectoryListBox1->Directory(), start_);
    QCOMPARE(w->Edit1->text(), Shown(start_));
    QCOMPARE(CurrentDirectory(), start_);
    QVERIFY(w->isVisible());
  }

  void drivesListTheMountedFileSystems() {
    TForm3* w = ShowWindow();
    auto* drives = w->findChild<QComboBox*>(QStringLiteral("DriveComboBox1"));
    const int root = drives->findText(QStringLiteral("/"));
    QVERIFY(root >= 0);
    // The test must first select some other entry and then come back to "/", which needs at least
    // two entries.
    if (drives->count() < 2) QSKIP("a single file system: no other drive to come back from");
    // The drive shown holds the list's folder.
    QVERIFY(Shown(start_).startsWith(drives->currentText()));
    drives->setFocus();
    // Picks an entry other than "/": index 1 when "/" is first, else 0; the loop then steps with
    // arrow keys, e.g. from 0 to a root at 2 by two presses of Down.
    drives->setCurrentIndex(root == 0 ? 1 % drives->count() : 0);
    while (drives->currentIndex() != root) {
      QTest::keyClick(drives, drives->currentIndex() < root ? Qt::Key_Down : Qt::Key_Up);
    }
    QCOMPARE(w->DirectoryListBox1->Directory(), std::string("/"));
    QCOMPARE(w->Edit1->text(), QStringLiteral("/"));
    QCOMPARE(CurrentDirectory(), std::string("/"));
  }

  // A relative name is resolved against the list's folder start_, not the tree root; "other" is
  // made beforehand for the existing case.
  void makeFolder_data() {
    QTest::addColumn<QString>("typed");     // under the tree, or relative to the list's folder
    QTest::addColumn<bool>("relative");
    QTest::addColumn<bool>("existed");
    QTest::newRow("new nested") << "start/a/b/c" << false << false;
    QTest::newRow("new nested, relative") << "a/b/c" << true << false;
    QTest::newRow("existing") << "other" << false << true;
  }
  void makeFolder() {
    QFETCH(QString, typed);
    QFETCH(bool, relative);
    QFETCH(bool, existed);
    const std::string absolute =
        relative ? start_ + "/" + typed.toStdString() : tree_->Path(typed.toStdString());
    if (existed) tree_->MakeFolder(typed.toStdString());
    TForm3* w = ShowWindow();
    QSignalSpy moves(w->DirectoryListBox1, &FolderList::Changed);
    Type(w, relative ? typed.toStdString() : absolute);
    // Kept as the field actually holds it after typing, so the existing case can check it was left
    // untouched.
    const QString typed_text = w->Edit1->text();
    Click(w->findChild<QPushButton*>(QStringLiteral("Button3")));
    QVERIFY(IsFolder(absolute));
    // An existing folder leaves list, field and signal alone; a new one, with all missing parents
    // made, is entered with one Changed and its absolute path in Edit1.
    if (existed) {
      QCOMPARE(w->DirectoryListBox1->Directory(), start_);
      QCOMPARE(w->Edit1->text(), typed_text);
      QCOMPARE(moves.count(), 0);
    } else {
      QCOMPARE(w->DirectoryListBox1->Directory(), absolute);
      QCOMPARE(w->Edit1->text(), Shown(absolute));
      QCOMPARE(moves.count(), 1);
    }
  }

  void makeFolderThatCannotBeMade() {
    // A file named "plain" stands where a folder would go, so "plain/sub" cannot be made.
    tree_->WriteFile("start/plain", "a file where a folder would go");
    TForm3* w = ShowWindow();
    BoxLog boxes;
    auto answer = AnswerBoxes(&boxes);
    Type(w, tree_->Path("start/plain/sub"));
    Click(w->findChild<QPushButton*>(QStringLiteral("Button3")));
    QCOMPARE(boxes.count, 1);
    QVERIFY(boxes.critical);
    QCOMPARE(boxes.caption, QString::fromLatin1(VireonApplication::kTitle));
    QCOMPARE(w->DirectoryListBox1->Directory(), start_);
    QCOMPARE(CurrentDirectory(), start_);
    QVERIFY(w->isVisible());
    // Still usable: a folder that can be made is made.
    Type(w, tree_->Path("start/fine"));
    Click(w->findChild<QPushButton*>(QStringLiteral("Button3")));
    QCOMPARE(w->DirectoryListBox1->Directory(), tree_->Path("start/fine"));
    // The count still being 1 shows the second, successful attempt raised no box.
    QCOMPARE(boxes.count, 1);
  }

  void emptyMakeFolderDoesNothing() {
    TForm3* w = ShowWindow();
    QSignalSpy moves(w->DirectoryListBox1, &FolderList::Changed);
    w->Edit1->clear();
    Click(w->findChild<QPushButton*>(QStringLiteral("Button3")));
    QCOMPARE(moves.count(), 0);
    QVERIFY(w->Edit1->text().isEmpty());
  }

  void answers_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    // Cancel and Escape both give 2, OK gives 1.
    QTest::newRow("OK") << "Button2" << 1;
    QTest::newRow("Cancel") << "Button1" << 2;
    QTest::newRow("Escape") << "" << 2;
  }
  void answers() {
    QFETCH(QString, how);
    QFETCH(int, result);
    // exec blocks until the window closes, so the answer is set up beforehand to run once the
    // window is shown.
    auto act = OnPicker([how](QWidget* picker) {
      if (how.isEmpty()) {
        QTest::keyClick(picker, Qt::Key_Escape);
      } else {
        Click(picker->findChild<QPushButton*>(how));
      }
    });
    QCOMPARE(Form3->exec(), result);
  }

  void firstShownCentredOnTheMainWindow() {
    TForm1* main = windows_->main();
    QPoint first;
    auto look = OnPicker([&](QWidget* picker) {
      first = picker->frameGeometry().center();
      CancelPicker(picker);
    });
    Form3->exec();
    // Within one pixel, allowing for rounding when centring.
    QVERIFY(qAbs(first.x() - main->frameGeometry().center().x()) <= 1);
    QVERIFY(qAbs(first.y() - main->frameGeometry().center().y()) <= 1);
    // Moved away, it opens where it was left.
    const QPoint left_at = Form3->pos() + QPoint(37, 23);
    Form3->move(left_at);
    QPoint second;
    auto look_again = OnPicker([&](QWidget* picker) {
      second = picker->pos();
      CancelPicker(picker);
    });
    Form3->exec();
    QCOMPARE(second, left_at);
  }
};

VIREON_TEST_MAIN(FolderWindowTest)
#include "folder_window_test.moc"
