// Ways to work the folder window and the folder dialog as a user would, from a timer while they
// are up, and to answer the error boxes they may raise.
#pragma once

#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

class FolderList;
class QFileDialog;
class QListWidgetItem;
class QWidget;

// Once a folder window or folder dialog is up (never a message box), hands it to act once.
std::unique_ptr<QTimer> OnPicker(std::function<void(QWidget*)> act);

// Every message box that comes up, as seen, then closed with its OK button.
struct BoxLog {
  int count = 0;
  QString caption;
  QString text;
  bool critical = false;
};
std::unique_ptr<QTimer> AnswerBoxes(BoxLog* log);

// Double clicks the entry of list that stands for folder, scrolling it into view first, and
// lets the list move.
void DoubleClickEntry(FolderList* list, const std::string& folder);
// Moves list into folder one double click at a time: up the chain, then down the subfolders.
// False when an entry on the way is missing.
bool BrowseTo(FolderList* list, const std::string& folder);
// The entry of list standing for folder, or null.
QListWidgetItem* EntryFor(FolderList* list, const std::string& folder);

// Types path into the dialog's name field and clicks its accept button.
void PickInDialog(QFileDialog* dialog, const QString& path);
// Picks folder in whichever picker is up: the dialog by its name field, the folder window by
// browsing its list and clicking OK.
void PickFolder(QWidget* picker, const std::string& folder);
// Clicks the picker's Cancel button.
void CancelPicker(QWidget* picker);

// The process's current directory.
std::string CurrentDirectory();
// Makes path the process's current directory.
void EnterDirectory(const std::string& path);
