#include "ui/Vireon1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <atomic>

#include "engine/copy_worker.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/threads.h"
#include "ui/controls.h"
#include "ui/folder_field.h"
#include "ui/path_label.h"
#include "ui/slot_row.h"
#include "ui/window_look.h"

TForm1* Form1 = nullptr;

namespace {

constexpr int kTickIntervalMs = 200;
constexpr unsigned kFirstModernMajorVersion = 6;

constexpr uint32_t kFullPumpIntervalMs = 2;
uint32_t last_full_pump = 0;  // tick of the last pump that looked for input; UI thread only

// A thread's end needs a wake only while the user-interface thread sleeps in WaitForMessages;
// otherwise its next look at the slots sees the end anyway, and a wake would cost a system call
// on each side. The count of ends closes the gap between that look and going to sleep.
std::atomic<bool> ui_asleep{false};
std::atomic<uint64_t> thread_ends{0};
uint64_t ends_seen = 0;  // thread_ends when the last wait returned; UI thread only

// Whether a wake is already on its way: when several workers end together, one serves them all.
std::atomic<bool> wake_pending{false};

// Runs on the ending thread. Posting to the application object rather than to the window keeps
// this safe for a pre-scan that ends after the window has gone. The flag is cleared when the
// wake is handled, before the waiting loop looks at the slots again, so an end that posts
// nothing is still seen by that look.
void WakeUserInterface(void*) {
  thread_ends.fetch_add(1);
  if (!ui_asleep.load()) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || wake_pending.exchange(true)) return;
  QMetaObject::invokeMethod(app, [] { wake_pending.store(false); }, Qt::QueuedConnection);
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->move(left, top);
  label->adjustSize();
  return label;
}

QLabel* MakeFigure(QWidget* parent, const char* name, int top) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setGeometry(32, top, 113, 13);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

QFrame* MakePanel(QWidget* parent, const char* name, const QRect& place) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(QLatin1String(name));
  panel->setGeometry(place);
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  return panel;
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Vireon - Ruvo - Ferrolane Ver.3.7.0"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowIcon(ProgramIcon());
  DressWindow(this);

  BuildIdleView();
  BuildRunView();
  SetUpKeysAndNames();
  AcceptFolderDrops();

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(kTickIntervalMs);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  FormCreate();
}

TForm1::~TForm1() {
  // Rows must outlive every worker that may still write to them.
  if (AnyWorkerAlive() && RunState.Pump != nullptr) {
    RunState.CancelFlag.store(1);
    EndAllWorkers();
  }
  for (int k = 1; k <= kSlotTotal; ++k) {
    if (Slot(k).View == Rows[k - 1]) Slot(k).View = nullptr;
  }
  if (RunState.Pump == this) RunState.Pump = nullptr;
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::BuildIdleView() {
  Panel3 = MakePanel(this, "Panel3", QRect(1, 2, 480, 81));
  Label1 = MakeLabel(Panel3, "Label1", QStringLiteral("Src"), 8, 9);
  Label2 = MakeLabel(Panel3, "Label2", QStringLiteral("dst"), 8, 33);

  Edit1 = MakeLineEdit(Panel3, "Edit1", QRect(26, 6, 410, 21));
  Edit2 = MakeLineEdit(Panel3, "Edit2", QRect(26, 30, 410, 21));

  Button1 = MakeButton(Panel3, "Button1", QStringLiteral("Folder"), QRect(435, 6, 39, 21));
  Button2 = MakeButton(Panel3, "Button2", QStringLiteral("Folder"), QRect(435, 30, 39, 21));
  Button4 = MakeButton(Panel3, "Button4", QStringLiteral("Start Copy (created newly and  changed)"),
                       QRect(26, 53, 448, 25));
  Button4->setFont(WindowFont(true));
  PaintText(Button4, Qt::black);
  Button4->setEnabled(false);

  setTabOrder(Edit1, Edit2);
  setTabOrder(Edit2, Button1);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, Button4);

  connect(Edit1, &QLineEdit::textChanged, this, &TForm1::Edit1Change);
  connect(Edit2, &QLineEdit::textChanged, this, &TForm1::Edit1Change);
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button1Click(Button2); });
  connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
}

void TForm1::BuildRunView() {
  Panel2 = MakePanel(this, "Panel2", QRect(1, 2, 480, 183));
  Panel2->hide();

  Bevel1 = new QFrame(Panel2);
  Bevel1->setObjectName(QStringLiteral("Bevel1"));
  Bevel1->setGeometry(8, 6, 466, 18);
  Bevel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
  Label3 = new PathLabel(Panel2);
  Label3->setObjectName(QStringLiteral("Label3"));
  Label3->setGeometry(12, 9, 454, 13);

  Panel1 = MakePanel(Panel2, "Panel1", QRect(8, 28, 466, 107));
  for (int k = 1; k <= kSlotTotal; ++k) {
    Rows[k - 1] = new SlotRow(k, Panel1);
    connect(Rows[k - 1]->RetryButton(), &QPushButton::clicked, this,
            [this, button = Rows[k - 1]->RetryButton()] { Button5Click(button); });
    connect(Rows[k - 1]->CancelButton(), &QPushButton::clicked, this,
            [this, button = Rows[k - 1]->CancelButton()] { Button6Click(button); });
  }

  Label6 = MakeLabel(Panel2, "Label6", QStringLiteral("File"), 8, 139);
  Label7 = MakeLabel(Panel2, "Label7", QStringLiteral("Rate"), 8, 151);
  Label8 = MakeLabel(Panel2, "Label8", QStringLiteral("Remain"), 8, 163);
  Label4 = MakeFigure(Panel2, "Label4", 139);
  Label5 = MakeFigure(Panel2, "Label5", 151);
  Label9 = MakeFigure(Panel2, "Label9", 163);

  ProgressBar13 = new QProgressBar(Panel2);
  ProgressBar13->setObjectName(QStringLiteral("ProgressBar13"));
  ProgressBar13->setGeometry(151, 139, 323, 13);
  ProgressBar13->setRange(0, 100);
  ProgressBar13->setValue(0);
  ProgressBar13->setTextVisible(false);

  Button3 = MakeButton(Panel2, "Button3", QStringLiteral("Stop Copy"), QRect(151, 153, 323, 25));
  Button3->setFont(WindowFont(true));
  Button3->setProperty("Tag", 0);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
}

void TForm1::FormCreate() {
  for (int k = 1; k <= kSlotTotal; ++k) Slot(k).View = Rows[k - 1];
  OverallBar = ProgressBar13;
  Panel2->move(Panel2->x(), 2);
  Panel3->move(Panel3->x(), 2);
  setFixedSize(kClientWidth, kIdleClientHeight);
  RunState.SlotCount = 6;
  LegacyOs = platform::OsMajorVersion() < kFirstModernMajorVersion;
  RunState.Pump = this;
  platform::SetThreadEndListener(&WakeUserInterface, nullptr);
}

void TForm1::FormShow() { RunState.WalkEnabled = true; }

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!centred_) {
    centred_ = true;
    if (QScreen* screen = this->screen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  FormShow();
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void TForm1::Edit1Change() {
  const QByteArray source = FolderBytes(Edit1);
  const QByteArray dest = FolderBytes(Edit2);
  Button4->setEnabled(platform::FolderExists(source.toStdString()) &&
                      platform::FolderExists(dest.toStdString()) && source != dest);
}

void TForm1::AnswerRowOf(QObject* Sender, bool retry) {
  for (int n = 1; n <= kSlotTotal; ++n) {
    const SlotRow* row = Rows[n - 1];
    if ((retry ? static_cast<QObject*>(row->RetryButton())
               : static_cast<QObject*>(row->CancelButton())) == Sender) {
      AnswerSlot(n, retry ? 1 : 2);
      return;
    }
  }
}

void TForm1::Button5Click(QObject* Sender) { AnswerRowOf(Sender, true); }

void TForm1::Button6Click(QObject* Sender) { AnswerRowOf(Sender, false); }

void TForm1::ShowRunView() {
  Panel3->hide();
  Panel2->show();
  setFixedSize(kClientWidth, kRunClientHeight);
}

void TForm1::ShowIdleView() {
  Panel2->hide();
  Panel3->show();
  setFixedSize(kClientWidth, kIdleClientHeight);
}

void TForm1::ProcessMessages() {
  // Looking for input and timers costs system calls, and the walk asks for a pump for every
  // slot it examines, thousands of times a second. What the workers post is handled at every
  // call; input and timers at most every kFullPumpIntervalMs, far below what anyone notices.
  const uint32_t now = platform::TickMs();
  if (now - last_full_pump < kFullPumpIntervalMs) {
    QCoreApplication::sendPostedEvents();
    return;
  }
  last_full_pump = now;
  QCoreApplication::processEvents();
}

void TForm1::WaitForMessages(uint32_t timeout_ms) {
  ui_asleep.store(true);
  // A thread that ended since the last wait, before the flag was up, posted nothing: the caller
  // has something to look at already.
  if (thread_ends.load() == ends_seen) {
    // A timer is itself an event, so the wait below ends by the time-out at the latest.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(static_cast<int>(timeout_ms));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  } else {
    QCoreApplication::processEvents();
  }
  ui_asleep.store(false);
  ends_seen = thread_ends.load();
}
