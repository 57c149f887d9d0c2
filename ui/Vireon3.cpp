/*
 * The folder window: it builds its controls at fixed places, fills the drive list from the mounted
 * volumes and keeps the drive list, the folder list and the text field in step. A move of the
 * folder list updates the field and reselects the drive that holds it, and choosing a drive moves
 * the list to that drive's root. Each showing re-enters the list's folder and shows "Make Folder"
 * only while Tag is non-zero. OK, Cancel, Escape and closing all end the modal loop with kResultOk
 * or kResultCancel.
 */
#include "ui/Vireon3.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStorageInfo>

#include <string>

#include "platform/folders.h"
#include "platform/path_parts.h"
#include "ui/Vireon1.h"
#include "ui/controls.h"
#include "ui/folder_list.h"
#include "ui/window_look.h"

TForm3* Form3 = nullptr;

namespace {

// Whether folder lies on the file system mounted at root.
bool LiesUnder(const std::string& folder, const std::string& root) {
  // "/" holds every absolute folder, and its trailing '/' would break the boundary test below.
  if (root == "/") return true;
  // The prefix must end at a path boundary: root "/mnt/a" matches "/mnt/a" and "/mnt/a/x" but not
  // "/mnt/ab".
  return folder.compare(0, root.size(), root) == 0 &&
         (folder.size() == root.size() || folder[root.size()] == '/');
}

}  // namespace

TForm3::TForm3(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form3"));
  setWindowTitle(QStringLiteral("Select Folder"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(ProgramIcon());
  setFixedSize(kClientWidth, kClientHeight);
  DressWindow(this);

  DriveComboBox1 = new QComboBox(this);
  DriveComboBox1->setObjectName(QStringLiteral("DriveComboBox1"));
  DriveComboBox1->setGeometry(16, 16, 361, 19);

  DirectoryListBox1 = new FolderList(this);
  DirectoryListBox1->setObjectName(QStringLiteral("DirectoryListBox1"));
  DirectoryListBox1->setGeometry(16, 41, 361, 224);

  Edit1 = MakeLineEdit(this, "Edit1", QRect(16, 272, 361, 21));

  Button3 = MakeButton(this, "Button3", QStringLiteral("Make Folder"), QRect(16, 303, 75, 25));
  Button1 = MakeButton(this, "Button1", QStringLiteral("Cancel"), QRect(224, 303, 75, 25));
  Button2 = MakeButton(this, "Button2", QStringLiteral("OK"), QRect(302, 303, 75, 25));
  for (QPushButton* button : {Button3, Button1, Button2}) button->setAccessibleName(button->text());

  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(400, 167, 361, 26);
  Label1->setWordWrap(true);
  DirectoryListBox1->SetDirLabel(Label1);

  DriveComboBox1->setAccessibleName(tr("Drive"));
  DirectoryListBox1->setAccessibleName(tr("Folders"));
  Edit1->setAccessibleName(tr("Folder"));

  // Tab goes Cancel, OK, drive, folder list, field, then "Make Folder", whatever order the
  // controls were made in.
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, DriveComboBox1);
  setTabOrder(DriveComboBox1, DirectoryListBox1);
  setTabOrder(DirectoryListBox1, Edit1);
  setTabOrder(Edit1, Button3);

  // FollowDrive needs the drive list filled to find a drive for the starting folder.
  ReadDrives();
  FollowDrive();

  connect(DriveComboBox1, &QComboBox::activated, this, &TForm3::DriveChosen);
  connect(DirectoryListBox1, &FolderList::Changed, this, &TForm3::DirectoryListBox1Click);
  // Changed feeds both slots, so any move of the list, from a drive, "Make Folder" or a showing,
  // updates the field and the drive.
  connect(DirectoryListBox1, &FolderList::Changed, this, &TForm3::FollowDrive);
  connect(DirectoryListBox1, &FolderList::Clicked, this, &TForm3::DirectoryListBox1Click);
  connect(Button3, &QPushButton::clicked, this, &TForm3::Button3Click);
  connect(Button1, &QPushButton::clicked, this, [this] { done(kResultCancel); });
  connect(Button2, &QPushButton::clicked, this, [this] { done(kResultOk); });
}

void TForm3::ReadDrives() {
  QStringList roots;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    // Several mounts can share a root path; each root is listed once.
    if (volume.isValid() && !roots.contains(volume.rootPath())) roots << volume.rootPath();
  }
  // With "/" always present, FollowDrive finds a drive for any absolute folder.
  if (!roots.contains(QStringLiteral("/"))) roots << QStringLiteral("/");
  roots.sort();
  DriveComboBox1->clear();
  for (const QString& root : roots) {
    // The item data holds the root as native bytes, the form FollowDrive compares with the list's
    // folder and DriveChosen hands to the list.
    DriveComboBox1->addItem(root, QFile::encodeName(root));
  }
}

void TForm3::FollowDrive() {
  // The deepest mount point above the folder is the file system it lies on.
  const std::string& folder = DirectoryListBox1->Directory();
  // Stays -1 when no root matches, and setCurrentIndex(-1) then shows no drive. For
  // "/mnt/usb/docs" with roots "/" and "/mnt/usb", both match and the longer "/mnt/usb" wins.
  int best = -1;
  size_t best_length = 0;
  for (int i = 0; i < DriveComboBox1->count(); ++i) {
    const std::string root = DriveComboBox1->itemData(i).toByteArray().toStdString();
    if (LiesUnder(folder, root) && (best < 0 || root.size() > best_length)) {
      best = i;
      best_length = root.size();
    }
  }
  DriveComboBox1->setCurrentIndex(best);
}

void TForm3::DriveChosen(int index) {
  const std::string root = DriveComboBox1->itemData(index).toByteArray().toStdString();
  // If the list cannot enter the root, the drive shown is set back before the exception goes on.
  try {
    DirectoryListBox1->SetDirectory(root);
  } catch (...) {
    // The list stayed where it was, and so must the drive shown.
    FollowDrive();
    throw;
  }
}

void TForm3::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first showing is centred; later showings open where the window was last left.
  if (!centred_) {
    centred_ = true;
    QWidget* owner = Form1 != nullptr ? static_cast<QWidget*>(Form1) : parentWidget();
    QRect frame = frameGeometry();
    if (owner != nullptr) {
      frame.moveCenter(owner->frameGeometry().center());
      move(frame.topLeft());
    } else if (QScreen* screen = this->screen()) {
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  FormShow();
}

void TForm3::FormShow() {
  Button3->setVisible(Tag != 0);
  // The process's current directory follows the list while the window is up, so that a
  // relative path means the same to the user and to the system; the subfolders may have
  // changed since the last showing.
  try {
    // Re-entering the same folder reads its subfolders again; a folder that can no longer be
    // entered leaves the list to Update instead of ending the showing.
    DirectoryListBox1->SetDirectory(DirectoryListBox1->Directory());
  } catch (const std::exception&) {
    DirectoryListBox1->Update();
  }
  Edit1->setText(QFile::decodeName(DirectoryListBox1->Directory().c_str()));
}

void TForm3::DirectoryListBox1Click() {
  Edit1->setText(QFile::decodeName(DirectoryListBox1->Directory().c_str()));
}

void TForm3::Button3Click() {
  // An empty field does nothing, which also keeps front() below off an empty string.
  if (Edit1->text().isEmpty()) return;
  std::string folder = QFile::encodeName(Edit1->text()).toStdString();
  // A relative path is taken from the list's folder: with the list in "/home/u", typing "new/a"
  // makes it under "/home/u".
  if (folder.front() != '/') folder = platform::JoinPath(DirectoryListBox1->Directory(), folder);
  // An existing folder is neither made nor entered.
  if (platform::FolderExists(folder)) return;
  // A failure shows itself when the list tries to enter the folder.
  platform::MakeFolders(folder);
  DirectoryListBox1->SetDirectory(folder);
}

// Escape and the close button end the loop with kResultCancel, not QDialog's own rejected code.
void TForm3::reject() { done(kResultCancel); }
