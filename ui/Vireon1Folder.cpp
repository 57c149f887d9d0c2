// Folder selection from the main window's two "Folder" buttons, and by dropping a folder from a
// file manager onto either field.
#include <QFile>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/folders.h"
#include "platform/path_parts.h"
#include "ui/Vireon1.h"
#include "ui/Vireon3.h"
#include "ui/folder_dialog.h"
#include "ui/folder_drop.h"
#include "ui/folder_field.h"
#include "ui/folder_list.h"

namespace {

// The folder window moves the process's current directory as the user browses; whatever
// happens, including an error on the way, the rest of the program finds it where it was.
class CurrentDirectoryKeeper {
 public:
  CurrentDirectoryKeeper() {
    std::error_code error;
    saved_ = std::filesystem::current_path(error);
  }
  ~CurrentDirectoryKeeper() {
    std::error_code error;
    if (!saved_.empty()) std::filesystem::current_path(saved_, error);
  }
  CurrentDirectoryKeeper(const CurrentDirectoryKeeper&) = delete;
  CurrentDirectoryKeeper& operator=(const CurrentDirectoryKeeper&) = delete;

 private:
  std::filesystem::path saved_;
};

// Blanks and control characters around a picked path are never part of the folder meant.
QString TrimControls(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && text.at(begin).unicode() <= 32) ++begin;
  while (end > begin && text.at(end - 1).unicode() <= 32) --end;
  return text.mid(begin, end - begin);
}

// A picked folder always ends in '/', so that it reads as the folder itself; the root already
// does.
QByteArray AsFolder(const std::string& folder) {
  QByteArray bytes = QByteArray::fromStdString(folder);
  if (!platform::NamePart(folder).empty()) bytes += '/';
  return bytes;
}

}  // namespace

void TForm1::Button1Click(QObject* Sender) {
  QLineEdit* target = Sender == Button1 ? Edit1 : Edit2;
  if (Form3 != nullptr) Form3->Tag = Sender == Button1 ? 0 : 1;
  const CurrentDirectoryKeeper keeper;

  if (FileOpenDialog1 == nullptr) FileOpenDialog1 = new FolderDialog(this);
  const QString text = target->text();
  if (!text.isEmpty()) {
    FileOpenDialog1->DefaultFolder = text;
    FileOpenDialog1->FileName = text;
  }

  if (LegacyOs) {
    if (Form3 == nullptr) return;
    if (!text.isEmpty()) {
      // The folder itself for a text ending in '/', else the folder that holds the named one;
      // a bare name lies in the current directory.
      const std::string folder = platform::FolderPart(FolderBytes(target).toStdString());
      Form3->DirectoryListBox1->SetDirectory(folder.empty() ? std::string(".") : folder);
    }
    if (Form3->exec() == TForm3::kResultOk) {
      PutFolder(target, Form3->DirectoryListBox1->Directory());
    }
    return;
  }

  if (FileOpenDialog1->Execute()) {
    const QString picked = TrimControls(FileOpenDialog1->FileName);
    PutFolder(target, QFile::encodeName(picked).toStdString());
  }
}

void TForm1::PutFolder(QLineEdit* target, const std::string& folder) {
  ShowFolder(target, AsFolder(folder));
  // Two names that are not UTF-8 can show as the same text, and an unchanged text runs no
  // handler.
  Edit1Change();
}

void TForm1::PutFoldersNamed(const std::string& source, const std::string& dest) {
  // Made absolute where it resolves, as a picked folder is; else kept as typed, for the start
  // rule to refuse.
  auto absolute = [](const std::string& folder) {
    const std::string resolved = platform::ResolvedPath(folder);
    return resolved.empty() ? folder : resolved;
  };
  PutFolder(Edit1, absolute(source));
  PutFolder(Edit2, absolute(dest));
}

void TForm1::AcceptFolderDrops() {
  auto* drop = new FolderDrop(
      [this](QLineEdit* field, const QByteArray& folder) {
        PutFolder(field, folder.toStdString());
      },
      this);
  drop->Watch(Edit1);
  drop->Watch(Edit2);
}
