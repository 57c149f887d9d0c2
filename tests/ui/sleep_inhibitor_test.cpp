// The sleep inhibitor, against a private bus of the test's own standing in for the system bus,
// with a stand-in logind that records what it is asked and hands out one end of a pipe as the
// lock: the lock is held while a run copies and let go by the time its report is up.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QLineEdit>
#include <QMutex>
#include <QPushButton>
#include <QThread>
#include <memory>

#include "tests/temp_tree.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"

namespace {

QString Shown(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// logind as far as the inhibitor knows it. Runs on a thread of its own, since the window's
// call blocks the user-interface thread until it is answered.
class StandInLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  ~StandInLogind() override {
    if (lock_end_ >= 0) close(lock_end_);
  }

  QStringList Calls() const {
    QMutexLocker hold(&mutex_);
    return calls_;
  }

  // Whether the descriptor handed out is still open anywhere: its pipe's other end then sees no
  // hang-up.
  bool LockHeld() const {
    QMutexLocker hold(&mutex_);
    if (lock_end_ < 0) return false;
    pollfd look{lock_end_, POLLIN, 0};
    return poll(&look, 1, 0) == 0;
  }

 public slots:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                  const QString& mode) {
    QMutexLocker hold(&mutex_);
    calls_ << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {};
    if (lock_end_ >= 0) close(lock_end_);
    lock_end_ = ends[0];
    QDBusUnixFileDescriptor handed(ends[1]);  // a copy of its own
    close(ends[1]);
    return handed;
  }

 private:
  mutable QMutex mutex_;
  QStringList calls_;
  int lock_end_ = -1;
};

class SleepInhibitorTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (!bus_.Start()) QSKIP("dbus-daemon cannot be started here (package dbus-daemon)");
    address_ = bus_.address();
    // Read by the system bus connection when it is first made, which is at the first run.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toUtf8());
  }

  void cleanupTestCase() {
    if (thread_.isRunning()) {
      thread_.quit();
      thread_.wait();
    }
  }

  void init() {
    tree_ = std::make_unique<TempTree>();
    for (int i = 0; i < 3; ++i)
      tree_->WriteSizedFile("src/f" + std::to_string(i) + ".bin", 12 << 20, i + 1);
    windows_ = std::make_unique<Windows>();
  }

  void cleanup() {
    windows_.reset();
    tree_.reset();
  }

  // Without logind on the bus the run goes as always, and no lock is kept.
  void withoutLogindTheRunGoesOn() {
    bool answered = false;
    auto answer = AnswerModal(&answered);
    Run();
    QVERIFY(answered);
    QVERIFY(!windows_->main()->SleepLock.held());
    QCOMPARE(ReadWholeFile(tree_->Path("dst/f2.bin")).size(), size_t{12 << 20});
  }

  void aRunHoldsTheLockUntilItsReport() {
    auto logind = std::make_unique<StandInLogind>();
    StandInLogind* seen = logind.get();
    QDBusConnection standing_in =
        QDBusConnection::connectToBus(address_, QStringLiteral("stand-in logind"));
    QVERIFY(standing_in.isConnected());
    logind->moveToThread(&thread_);
    thread_.start();
    QVERIFY(standing_in.registerObject(QStringLiteral("/org/freedesktop/login1"), logind.get(),
                                       QDBusConnection::ExportAllSlots));
    QVERIFY(standing_in.registerService(QStringLiteral("org.freedesktop.login1")));

    SlowCopies slow(100);  // each file takes a few ticks, so the run can be looked at halfway
    bool held_during_run = false;
    auto look = Repeat([&] {
      if (!windows_->main()->Panel2->isVisible()) return false;
      held_during_run = seen->LockHeld();
      return true;
    });
    bool held_at_report = true;
    bool answered = false;
    auto answer = AnswerModal(&answered, [&](QWidget*) { held_at_report = seen->LockHeld(); });
    Run();

    QVERIFY(answered);
    QCOMPARE(seen->Calls(), QStringList{QStringLiteral("sleep|Vireon|Copying files|block")});
    QVERIFY(held_during_run);
    QVERIFY(!held_at_report);
    QVERIFY(!windows_->main()->SleepLock.held());

    standing_in.unregisterService(QStringLiteral("org.freedesktop.login1"));
    standing_in.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
    thread_.quit();
    thread_.wait();  // the stand-in goes with its thread ended
  }

 private:
  void Run() {
    TForm1* w = windows_->main();
    w->Edit1->clear();
    w->Edit2->clear();
    QTest::keyClicks(w->Edit1, Shown(tree_->Path("src/")));
    QTest::keyClicks(w->Edit2, Shown(tree_->MakeFolder("dst") + "/"));
    QVERIFY(w->Button4->isEnabled());
    Click(w->Button4);
  }

  PrivateBus bus_;
  QString address_;
  QThread thread_;
  std::unique_ptr<TempTree> tree_;
  std::unique_ptr<Windows> windows_;
};

}  // namespace

VIREON_TEST_MAIN(SleepInhibitorTest)
#include "sleep_inhibitor_test.moc"
