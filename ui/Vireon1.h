// The main window: two folder fields and the Start button when idle; the current file, the six
// copy rows, the running figures, the overall bar and the Stop button during a run. Its handlers
// drive the whole run on the user-interface thread, and it is the engine's message pump.
// User-interface thread only.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <string>

#include "engine/destination_flush.h"
#include "engine/message_pump.h"
#include "engine/run_state.h"
#include "platform/drives.h"
#include "platform/folders.h"
#include "ui/desktop_progress.h"
#include "ui/sleep_inhibitor.h"

class FolderDialog;
class PathLabel;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class SlotRow;

class TForm1 : public QWidget, public MessagePump {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 482;
  static constexpr int kIdleClientHeight = 85;  // fits the idle view at top 2, height 81
  static constexpr int kRunClientHeight = 187;  // fits the run view at top 2, height 183

  // Builds every control, then runs FormCreate.
  explicit TForm1(QWidget* parent = nullptr);
  // Waits for any worker still writing to a row, then unbinds the rows from the slots.
  ~TForm1() override;

  // Idle view.
  QFrame* Panel3;          // the folder fields and Start
  QLabel* Label1;          // "Src"
  QLabel* Label2;          // "dst"
  QLineEdit* Edit1;        // source folder
  QLineEdit* Edit2;        // destination folder
  QPushButton* Button1;    // "Folder" for the source
  QPushButton* Button2;    // "Folder" for the destination
  QPushButton* Button4;    // Start

  // Run view.
  QFrame* Panel2;          // everything shown during a run
  QFrame* Bevel1;          // frame around the current-file line
  PathLabel* Label3;       // the file the walk examined last
  QFrame* Panel1;          // holds the twelve rows
  QLabel* Label6;          // "File"
  QLabel* Label7;          // "Rate"
  QLabel* Label8;          // "Remain"
  QLabel* Label4;          // files done / files found
  QLabel* Label5;          // live rate
  QLabel* Label9;          // megabytes left
  QProgressBar* ProgressBar13;  // overall progress
  QPushButton* Button3;    // Stop; its "Tag" property marks Stop's nested second pass

  QTimer* Timer1;          // the 200 ms status tick
  FolderDialog* FileOpenDialog1 = nullptr;  // the system's folder dialog, made on first use

  std::array<SlotRow*, kSlotTotal> Rows{};  // row k is Rows[k - 1], bound to slot k
  QProgressBar* OverallBar = nullptr;       // the bar the status tick moves
  bool LegacyOs = false;                    // the system's major version is below 6
  SleepInhibitor SleepLock;                 // held from a run's start until its report
  LauncherProgress Launcher;                // the run's progress on the dock, tick by tick
  // Whether a run's destination is a drive that may be pulled out (a USB stick, an SD card, a
  // disk on USB, FireWire or Thunderbolt), asked once per run; and how the end of a run onto
  // such a drive writes its file system out. Tests give their own.
  bool (*IsExternalDrive)(const std::string& folder) = &platform::IsExternalDrive;
  FlushFunction FlushDrive = &platform::FlushFileSystem;

  // Binds the rows to the copy slots and takes the window's share of the run state.
  void FormCreate();
  // Lets the walk run: the window is open.
  void FormShow();
  // Stops a run that may be going, ends every worker and ends the walk.
  void FormClose();
  // The start rule: Start is enabled while both fields name existing, different folders.
  void Edit1Change();
  // Picks a folder into the field beside the clicked "Folder" button.
  void Button1Click(QObject* Sender);
  // Puts a picked or dropped folder (native bytes) into target as the folder itself, and runs
  // the start rule.
  void PutFolder(QLineEdit* target, const std::string& folder);
  // Puts the two folders named on the command line into the fields, relative ones taken from
  // the working folder; starts nothing.
  void PutFoldersNamed(const std::string& source, const std::string& dest);
  // Runs a whole copy, from the reset of the figures to the closed report.
  void Button4Click();
  // Stops the run and lets go of every worker handle.
  void Button3Click();
  // The status tick: live rate, reaping of ended threads, the running figures.
  void Timer1Timer();
  // A row's "ReTry": answers 1 in the slot that owns Sender.
  void Button5Click(QObject* Sender);
  // A row's "Cancel": answers 2 in the slot that owns Sender.
  void Button6Click(QObject* Sender);

  // Handles what is pending and returns.
  void ProcessMessages() override;
  // Sleeps until an event arrives (a worker's end wakes it too) or timeout_ms pass.
  void WaitForMessages(uint32_t timeout_ms) override;

 protected:
  // Centres the window on the screen the first time, then runs FormShow.
  void showEvent(QShowEvent* event) override;
  // Runs FormClose; the window always closes.
  void closeEvent(QCloseEvent* event) override;

 private:
  // Makes Panel3 and what lies on it.
  void BuildIdleView();
  // Makes Panel2, the twelve rows and the figures.
  void BuildRunView();
  // Enter in a field starts a run; every control gets the name a screen reader says.
  void SetUpKeysAndNames();
  // A folder dragged from a file manager onto a field goes in as a picked one does.
  void AcceptFolderDrops();
  // Swaps the visible view and the client height.
  void ShowRunView();
  void ShowIdleView();
  // Waits, handling messages, until no slot in use holds a worker handle.
  void WaitForWorkers();
  // Answers slot by slot for the row whose button is Sender.
  void AnswerRowOf(QObject* Sender, bool retry);
  // Tells the user that the drive could not be written out at the end of the run, with the
  // system's reason; returns once the message is closed.
  void ShowFlushError(int error);

  bool centred_ = false;
};

// The main window, created first by the entry point.
extern TForm1* Form1;
