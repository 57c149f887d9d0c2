// A run as the desktop sees it, against a private session bus of the test's own: a stand-in dock
// that listens for the launcher entry's Update signal, as docks and task managers do, and a
// stand-in notification server. The dock sees the run's progress rise to the end and then go; the
// server hears of a run's end once when another window is in front, and not at all when the main
// window is.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPushButton>
#include <QThread>
#include <QVariantMap>
#include <memory>

#include "engine/copy_worker.h"
#include "engine/run_state.h"
#include "tests/temp_tree.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/desktop_progress.h"
#include "ui/slot_row.h"

namespace {

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kDesktopId = QStringLiteral("io.github.vireon.Vireon");

QString Shown(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

struct LauncherUpdate {
  QString app;
  QVariant progress;
  QVariant visible;
};

// A dock as far as the launcher entry goes: records every Update it hears, from anyone.
class StandInDock : public QObject {
  Q_OBJECT

 public:
  QList<LauncherUpdate> Updates() const {
    QMutexLocker hold(&mutex_);
    return updates_;
  }
  void Forget() {
    QMutexLocker hold(&mutex_);
    updates_.clear();
  }

 public slots:
  void Update(const QString& app, const QVariantMap& properties) {
    QMutexLocker hold(&mutex_);
    updates_.append({app, properties.value(QStringLiteral("progress")),
                     properties.value(QStringLiteral("progress-visible"))});
  }

 private:
  mutable QMutex mutex_;
  QList<LauncherUpdate> updates_;
};

struct Notification {
  QString app_name;
  uint replaces_id;
  QString app_icon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int expire_timeout;
};

// A notification server that records what it is asked to show and shows nothing.
class StandInNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QList<Notification> Received() const {
    QMutexLocker hold(&mutex_);
    return received_;
  }
  void Forget() {
    QMutexLocker hold(&mutex_);
    received_.clear();
  }

 public slots:
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expire_timeout) {
    QMutexLocker hold(&mutex_);
    received_.append(
        {app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout});
    return static_cast<uint>(received_.size());
  }

  QStringList GetCapabilities() { return {QStringLiteral("body")}; }

 private:
  mutable QMutex mutex_;
  QList<Notification> received_;
};

// Copied, passed over and failed as the report shows them (Copy, Pass, Fail).
QStringList ReportCounts(QWidget* report) {
  QStringList counts;
  for (int n : {8, 7, 9}) {
    counts << report->findChild<QLabel*>(QStringLiteral("L_%1").arg(n))->text();
  }
  return counts;
}

bool AnyBarShown() {
  for (int n = 1; n <= RunState.SlotCount; ++n) {
    if (Slot(n).View->BarShown()) return true;
  }
  return false;
}

}  // namespace

class DesktopBusTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (!bus_.Start()) QSKIP("dbus-daemon cannot be started here (package dbus-daemon)");
    const QString& address = bus_.address();
    // Read when the program's first session bus connection is made, which is at the first run's
    // first tick. The system bus is pointed here too, so that no real logind is asked for a lock.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());

    desktop_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(address, QStringLiteral("stand-in desktop")));
    QVERIFY(desktop_->isConnected());
    dock_ = std::make_unique<StandInDock>();
    notifications_ = std::make_unique<StandInNotifications>();
    // The window's thread is busy for a whole run; the stand-ins answer from their own.
    dock_->moveToThread(&thread_);
    notifications_->moveToThread(&thread_);
    thread_.start();
    QVERIFY(desktop_->connect(QString(), QString(),
                              QStringLiteral("com.canonical.Unity.LauncherEntry"),
                              QStringLiteral("Update"), dock_.get(),
                              SLOT(Update(QString, QVariantMap))));
    QVERIFY(desktop_->registerObject(kNotificationsPath, notifications_.get(),
                                     QDBusConnection::ExportAllSlots));
    QVERIFY(desktop_->registerService(kNotifications));
  }

  void cleanupTestCase() {
    if (desktop_ != nullptr) {
      desktop_->unregisterService(kNotifications);
      desktop_->unregisterObject(kNotificationsPath);
      desktop_.reset();
      QDBusConnection::disconnectFromBus(QStringLiteral("stand-in desktop"));
    }
    thread_.quit();
    thread_.wait();  // the stand-ins go with their thread ended
    notifications_.reset();
    dock_.reset();
  }

  void init() {
    tree_ = std::make_unique<TempTree>();
    // Twelve files, twice the six the window copies at once, of 4, 8 and 12 MiB, copied in 4 MiB
    // chunks with a pause after each. A file counts as done once it is handed to a slot, so the
    // count climbs as slots come free, one after another over several ticks.
    for (int i = 0; i < 12; ++i) {
      const int64_t size = int64_t{i % 3 + 1} << 22;
      tree_->WriteSizedFile("src/f" + std::to_string(i) + ".bin", size, i + 1);
    }
    tree_->MakeFolder("dst");
    windows_ = std::make_unique<Windows>();
    dock_->Forget();
    notifications_->Forget();
  }

  void cleanup() {
    windows_.reset();
    tree_.reset();
  }

  // What the dock is sent for a series of figures, and the entry taken off after them.
  void launcherFigures_data() {
    QTest::addColumn<QList<int>>("percents");
    QTest::addColumn<QList<double>>("shown");
    QTest::newRow("rising") << QList<int>{0, 25, 50, 100} << QList<double>{0.0, 0.25, 0.5, 1.0};
    QTest::newRow("unchanged figures unsent")
        << QList<int>{40, 40, 41, 41, 41} << QList<double>{0.4, 0.41};
    QTest::newRow("above the whole") << QList<int>{90, 150, 100, 200} << QList<double>{0.9, 1.0};
    QTest::newRow("below nothing") << QList<int>{-5, 0, 3} << QList<double>{0.0, 0.03};
  }

  void launcherFigures() {
    QFETCH(QList<int>, percents);
    QFETCH(QList<double>, shown);
    LauncherProgress progress;
    progress.Begin();
    for (int percent : percents) progress.Show(percent);
    progress.Hide();
    QVERIFY(WaitUntil([&] {
      const QList<LauncherUpdate> updates = dock_->Updates();
      return !updates.isEmpty() && !updates.last().visible.toBool();
    }));
    QList<double> sent;
    for (const LauncherUpdate& update : dock_->Updates()) {
      QCOMPARE(update.app, QStringLiteral("application://io.github.vireon.Vireon.desktop"));
      if (update.visible.toBool()) sent << update.progress.toDouble();
    }
    QCOMPARE(sent, shown);
    QCOMPARE(dock_->Updates().size(), shown.size() + 1);
    // Taken off at the figure it last showed.
    QCOMPARE(dock_->Updates().last().progress.toDouble(), shown.last());
  }

  void theDockFollowsTheRun() {
    SlowCopies slow(200);
    bool answered = false;
    auto answer = AnswerModal(&answered);
    Run();
    QVERIFY(answered);
    // The end is the last thing sent, and the bus keeps a sender's order.
    QVERIFY(WaitUntil([&] {
      const QList<LauncherUpdate> updates = dock_->Updates();
      return !updates.isEmpty() && !updates.last().visible.toBool();
    }));

    const QList<LauncherUpdate> updates = dock_->Updates();
    QStringList seen;
    for (const LauncherUpdate& update : updates) {
      seen << QStringLiteral("%1%2").arg(update.progress.toDouble()).arg(
                  update.visible.toBool() ? "" : " hidden");
    }
    qInfo("launcher updates: %s", qPrintable(seen.join(QStringLiteral(", "))));

    QVERIFY2(updates.size() >= 3, qPrintable(seen.join(QStringLiteral(", "))));
    double before = 0.0;
    for (qsizetype i = 0; i < updates.size(); ++i) {
      const LauncherUpdate& update = updates[i];
      QCOMPARE(update.app, QStringLiteral("application://io.github.vireon.Vireon.desktop"));
      QCOMPARE(update.progress.metaType(), QMetaType::fromType<double>());
      QCOMPARE(update.visible.metaType(), QMetaType::fromType<bool>());
      const double progress = update.progress.toDouble();
      QVERIFY2(progress >= 0.0 && progress <= 1.0, qPrintable(seen.join(QStringLiteral(", "))));
      QVERIFY2(progress >= before, qPrintable(seen.join(QStringLiteral(", "))));
      // Shown while the run goes on, and an update only when the figure has moved.
      const bool last = i == updates.size() - 1;
      QCOMPARE(update.visible.toBool(), !last);
      if (!last && i > 0) QVERIFY2(progress > before, qPrintable(seen.join(QStringLiteral(", "))));
      before = progress;
    }
    // Every file was copied, so the last figure shown is the whole.
    QCOMPARE(updates[updates.size() - 2].progress.toDouble(), 1.0);
    QCOMPARE(RunState.OverallPercent, 100);

    // The tick goes on in the idle window after a run, and must not put the progress back.
    TForm1* w = windows_->main();
    w->Timer1Timer();
    w->Timer1Timer();
    w->Timer1->stop();
    // The bus keeps a sender's order: what follows this last word was sent before it.
    w->Launcher.Hide();
    QVERIFY(WaitUntil([&] { return dock_->Updates().size() > updates.size(); }));
    const QList<LauncherUpdate> after = dock_->Updates().mid(updates.size());
    QCOMPARE(after.size(), qsizetype{1});
    QVERIFY(!after.front().visible.toBool());
  }

  // mainInFront: whether the main window, rather than another, is active as the run ends.
  // stop: Stop is pressed halfway. summary: what the notification says, if one is expected.
  void aRunEndsUnseen_data() {
    QTest::addColumn<bool>("mainInFront");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<QString>("summary");
    QTest::newRow("another window in front") << false << false << QStringLiteral("Copy finished");
    QTest::newRow("another window in front, stopped")
        << false << true << QStringLiteral("Copy stopped");
    QTest::newRow("main window in front") << true << false << QString();
    QTest::newRow("main window in front, stopped") << true << true << QString();
  }

  void aRunEndsUnseen() {
    QFETCH(bool, mainInFront);
    QFETCH(bool, stop);
    QFETCH(QString, summary);
    TForm1* w = windows_->main();
    QWidget other;
    other.setWindowTitle(QStringLiteral("another program"));
    other.resize(200, 100);
    other.show();
    QWidget* front = mainInFront ? static_cast<QWidget*>(w) : &other;
    front->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(front));
    QCOMPARE(QApplication::activeWindow(), front);
    QCOMPARE(w->isActiveWindow(), mainInFront);

    SlowCopies slow(100);
    // Nothing during the run may bring the main window to the front or send it back.
    bool front_kept = true;
    int looks = 0;
    auto watch = Repeat([&] {
      if (!w->Panel2->isVisible()) return false;
      ++looks;
      front_kept &= QApplication::activeWindow() == front;
      return false;
    });
    bool stopped = false;
    auto stopper = Repeat([&] {
      if (!stop || !AnyBarShown()) return false;
      stopped = true;
      Click(w->Button3);
      return true;
    });
    QStringList counts;
    bool answered = false;
    auto answer = AnswerModal(&answered, [&](QWidget* report) { counts = ReportCounts(report); });
    Run();
    QVERIFY(answered);
    QCOMPARE(stopped, stop);
    QVERIFY(looks > 0);
    QVERIFY(front_kept);
    QCOMPARE(RunState.CancelFlag.load() != 0, stop);

    // Answered only after every call the program sent before it, the notification among them.
    QDBusMessage ask = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath,
                                                      kNotifications,
                                                      QStringLiteral("GetCapabilities"));
    const QDBusReply<QStringList> capabilities = QDBusConnection::sessionBus().call(ask);
    QVERIFY2(capabilities.isValid(), qPrintable(capabilities.error().message()));

    const QList<Notification> received = notifications_->Received();
    if (mainInFront) {
      QCOMPARE(received.size(), 0);
      return;
    }
    QCOMPARE(received.size(), 1);
    const Notification& n = received.front();
    qInfo("Notify(%s, %u, %s, %s, %s, [%s], {desktop-entry: %s}, %d)", qPrintable(n.app_name),
          n.replaces_id, qPrintable(n.app_icon), qPrintable(n.summary), qPrintable(n.body),
          qPrintable(n.actions.join(QStringLiteral(", "))),
          qPrintable(n.hints.value(QStringLiteral("desktop-entry")).toString()),
          n.expire_timeout);
    QCOMPARE(n.app_name, QStringLiteral("Vireon"));
    QCOMPARE(n.replaces_id, 0u);
    QCOMPARE(n.app_icon, kDesktopId);
    QCOMPARE(n.summary, summary);
    QCOMPARE(n.body, QStringLiteral("%1 copied, %2 passed over, %3 failed")
                         .arg(counts.value(0), counts.value(1), counts.value(2)));
    QCOMPARE(n.actions, QStringList());
    QCOMPARE(n.hints.keys(), QStringList{QStringLiteral("desktop-entry")});
    QCOMPARE(n.hints.value(QStringLiteral("desktop-entry")).toString(), kDesktopId);
    QCOMPARE(n.expire_timeout, -1);
    if (!stop) QCOMPARE(counts, (QStringList{"12", "0", "0"}));
  }

 private:
  void Run() {
    TForm1* w = windows_->main();
    w->Edit1->setText(Shown(tree_->Path("src/")));
    w->Edit2->setText(Shown(tree_->Path("dst/")));
    QVERIFY(w->Button4->isEnabled());
    Click(w->Button4);
  }

  PrivateBus bus_;
  QThread thread_;
  std::unique_ptr<QDBusConnection> desktop_;
  std::unique_ptr<StandInDock> dock_;
  std::unique_ptr<StandInNotifications> notifications_;
  std::unique_ptr<TempTree> tree_;
  std::unique_ptr<Windows> windows_;
};

VIREON_TEST_MAIN(DesktopBusTest)
#include "desktop_bus_test.moc"
