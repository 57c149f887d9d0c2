#include "ui/sleep_inhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>

namespace {

// A logind that does not answer within this time is taken to be absent: the run must not wait
// for it.
constexpr int kCallTimeoutMs = 2000;

}  // namespace

void SleepInhibitor::Take() {
  if (held()) return;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep") << QStringLiteral("Vireon")
       << QStringLiteral("Copying files") << QStringLiteral("block");
  const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.isValid()) lock_ = reply.value();
}

void SleepInhibitor::Release() {
  // The lock lasts as long as its descriptor is open anywhere; ours is the only one.
  lock_ = QDBusUnixFileDescriptor();
}
