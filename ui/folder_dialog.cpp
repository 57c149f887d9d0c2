#include "ui/folder_dialog.h"

#include <QFile>
#include <QGuiApplication>

#include "platform/folders.h"
#include "platform/path_parts.h"

FolderDialog::FolderDialog(QWidget* parent) : QFileDialog(parent) {
  setObjectName(QStringLiteral("FileOpenDialog1"));
  setAcceptMode(QFileDialog::AcceptOpen);
  setFileMode(QFileDialog::Directory);
  setOption(QFileDialog::ShowDirsOnly);
  setOption(QFileDialog::DontResolveSymlinks);
  // Without a desktop (the offscreen platform) there is no system dialog to hand over to, and
  // Qt's own must be used; on a desktop the system's dialog is welcome.
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
    setOption(QFileDialog::DontUseNativeDialog);
  }
}

bool FolderDialog::Execute() {
  if (!DefaultFolder.isEmpty() &&
      platform::FolderExists(QFile::encodeName(DefaultFolder).toStdString())) {
    setDirectory(DefaultFolder);
  }
  // A name ending in '/' is the opened folder itself, which an empty name field already picks;
  // any other name is selected, which opens its parent with it highlighted.
  if (!FileName.isEmpty()) {
    const bool names_entry = !platform::NamePart(QFile::encodeName(FileName).toStdString()).empty();
    selectFile(names_entry ? FileName : QString());
  }
  if (exec() != QDialog::Accepted) return false;
  const QStringList picked = selectedFiles();
  if (picked.isEmpty()) return false;
  FileName = picked.first();
  return true;
}
