// The folder list of the folder window: the chain of folders from "/" down to the folder it
// stands in, then that folder's subfolders in sorted order. Entering a folder makes it the
// process's current directory. User-interface thread only.
#pragma once

#include <QListWidget>
#include <string>

class QLabel;

class FolderList : public QListWidget {
  Q_OBJECT

 public:
  // Stands in the process's current directory, without entering anything.
  explicit FolderList(QWidget* parent = nullptr);

  // The folder the list stands in: absolute, native bytes, no final '/' except for the root.
  const std::string& Directory() const { return directory_; }
  // Enters folder (a relative one from the process's current directory), re-reads the list and
  // emits Changed; throws std::runtime_error, leaving everything as it was, when it cannot.
  void SetDirectory(const std::string& folder);
  // Reads the chain and the subfolders again, for a folder whose contents changed.
  void Update();
  // A label whose text is kept equal to the folder, or none.
  void SetDirLabel(QLabel* label);
  // The folder an entry stands for.
  static std::string FolderOf(const QListWidgetItem* item);

 signals:
  // The list moved into another folder (or was told to stand where it is again).
  void Changed();
  // An entry was clicked; the list stays where it was.
  void Clicked();

 protected:
  // Enter or Return on an entry moves the list there, as a double click does.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Moves the list into the folder of item.
  void EnterItem(QListWidgetItem* item);

  std::string directory_;
  QLabel* dir_label_ = nullptr;
};
