/*
 * Works the folder pickers and message boxes from repeating timers while they sit modal, as a user
 * would. OnPicker and AnswerBoxes hand Repeat a check on the active modal widget: returning true
 * after acting stops OnPicker, and AnswerBoxes returns false so it keeps answering. PickFolder and
 * CancelPicker tell Qt's file dialog from the folder window by cast. The folder window is steered
 * by BrowseTo, which finds each step with EntryFor and takes it with DoubleClickEntry.
 */
#include "tests/ui/folder_driving.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include <filesystem>

#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon3.h"
#include "ui/folder_list.h"

std::unique_ptr<QTimer> OnPicker(std::function<void(QWidget*)> act) {
  return Repeat([act = std::move(act)] {
    QWidget* modal = QApplication::activeModalWidget();
    // Message boxes are skipped so that an error box raised over a picker is left to AnswerBoxes
    // rather than handed to act.
    if (modal == nullptr || !modal->isVisible() || qobject_cast<QMessageBox*>(modal) != nullptr) {
      return false;
    }
    act(modal);
    return true;
  });
}

std::unique_ptr<QTimer> AnswerBoxes(BoxLog* log) {
  return Repeat([log] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return false;
    ++log->count;
    log->caption = box->windowTitle();
    log->text = box->text();
    log->critical = box->icon() == QMessageBox::Critical;
    Click(box->button(QMessageBox::Ok));
    // Always false, so later boxes are answered too and count tallies them all.
    return false;
  });
}

QListWidgetItem* EntryFor(FolderList* list, const std::string& folder) {
  for (int i = 0; i < list->count(); ++i) {
    if (FolderList::FolderOf(list->item(i)) == folder) return list->item(i);
  }
  return nullptr;
}

void DoubleClickEntry(FolderList* list, const std::string& folder) {
  QListWidgetItem* item = EntryFor(list, folder);
  if (item == nullptr) return;
  list->scrollToItem(item);
  // What the system delivers for a double click: a click, then a second press that comes as a
  // double click, and its release.
  QWidget* viewport = list->viewport();
  const QPoint point = list->visualItemRect(item).center();
  QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, point);
  QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, point);
  QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, point);
  QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, point);
  QCoreApplication::processEvents();
}

bool BrowseTo(FolderList* list, const std::string& folder) {
  // At most 64 double clicks, so a list that never reaches folder ends the loop instead of
  // spinning.
  for (int steps = 0; steps < 64 && list->Directory() != folder; ++steps) {
    const std::string here = list->Directory();
    const std::string below = here == "/" ? here : here + "/";
    // Down one level when the folder lies below, else back to the root and down from there.
    const bool lies_below = folder.compare(0, below.size(), below) == 0;
    const std::string next =
        lies_below ? folder.substr(0, folder.find('/', below.size())) : std::string(1, '/');
    // A missing entry ends the walk with false rather than clicking nothing.
    if (EntryFor(list, next) == nullptr) return false;
    DoubleClickEntry(list, next);
  }
  return list->Directory() == folder;
}

void PickInDialog(QFileDialog* dialog, const QString& path) {
  // Looks up the name field and button box by the object names Qt gives its own file dialog's
  // widgets.
  dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
  auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  Click(buttons->button(QDialogButtonBox::Open));
}

void PickFolder(QWidget* picker, const std::string& folder) {
  if (auto* dialog = qobject_cast<QFileDialog*>(picker)) {
    PickInDialog(dialog, QFile::decodeName(QByteArray::fromStdString(folder)));
  } else if (auto* window = qobject_cast<TForm3*>(picker)) {
    BrowseTo(window->DirectoryListBox1, folder);
    Click(window->Button2);
  }
}

void CancelPicker(QWidget* picker) {
  if (auto* dialog = qobject_cast<QFileDialog*>(picker)) {
    Click(dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))
              ->button(QDialogButtonBox::Cancel));
  } else if (auto* window = qobject_cast<TForm3*>(picker)) {
    Click(window->Button1);
  }
}

std::string CurrentDirectory() { return std::filesystem::current_path().string(); }

void EnterDirectory(const std::string& path) { std::filesystem::current_path(path); }
