// The folder window "Select Folder": a drive list, a folder list and, for the destination, a way
// to make a new folder. Shown modally by the main window's "Folder" buttons on systems older than
// major version 6. Created hidden at start-up and kept, with its folder, until the program ends.
// User-interface thread only.
#pragma once

#include <QDialog>

class FolderList;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TForm3 : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 392;
  static constexpr int kClientHeight = 336;
  static constexpr int kResultOk = 1;      // the modal result of "OK"
  static constexpr int kResultCancel = 2;  // the modal result of "Cancel" and of closing

  // Builds the controls; the folder list stands in the process's current directory.
  explicit TForm3(QWidget* parent = nullptr);

  QComboBox* DriveComboBox1;      // mounted file systems; choosing one moves the list there
  FolderList* DirectoryListBox1;  // the folder being picked
  QLineEdit* Edit1;               // the list's folder, or a path for "Make Folder"
  QPushButton* Button3;           // "Make Folder", for the destination only
  QPushButton* Button1;           // "Cancel"
  QPushButton* Button2;           // "OK"
  QLabel* Label1;                 // kept equal to the list's folder; lies outside the window
  int Tag = 0;                    // 0 while the source is picked, 1 while the destination is

  // Shows "Make Folder" for the destination only and puts the list's folder in Edit1.
  void FormShow();
  // Edit1 follows the list's folder.
  void DirectoryListBox1Click();
  // Makes the folder typed in Edit1 with its missing parents and moves the list into it.
  void Button3Click();

 public slots:
  // Closing the window or Escape answers as "Cancel" does.
  void reject() override;

 protected:
  // Centres the window on the main window the first time, then runs FormShow.
  void showEvent(QShowEvent* event) override;

 private:
  // Fills the drive list with the mounted file systems.
  void ReadDrives();
  // Selects the drive that holds the list's folder.
  void FollowDrive();
  // Moves the list to the root of the chosen drive.
  void DriveChosen(int index);

  bool centred_ = false;
};

// The folder window, created third by the entry point.
extern TForm3* Form3;
