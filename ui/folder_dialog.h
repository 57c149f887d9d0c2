// The system's folder dialog as the main window uses it: one object for both "Folder" buttons,
// which remembers where it opened and what was picked from one use to the next.
// User-interface thread only.
#pragma once

#include <QFileDialog>
#include <QString>

class FolderDialog : public QFileDialog {
  Q_OBJECT

 public:
  // Picks existing folders only; links come back as themselves.
  explicit FolderDialog(QWidget* parent = nullptr);

  QString DefaultFolder;  // the folder the next showing opens on, when it exists
  QString FileName;       // preselected by the next showing; the picked folder after a pick

  // Shows the dialog modally; true, with FileName set, when a folder was picked.
  bool Execute();
};
