/*
 * Builds a run's outcome from the shared run state and sends it as one desktop notification.
 * EndedRunOutcome reads the counters, and NotifyRunEnded turns them into a summary and a body and
 * posts an asynchronous Notify call on the session bus.
 */
#include "ui/run_notification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

#include "engine/run_figures.h"
#include "engine/run_state.h"
#include "ui/window_look.h"

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("RunNotification", text); }

}  // namespace

RunOutcome EndedRunOutcome() {
  RunOutcome outcome;
  outcome.stopped = RunState.CancelFlag.load() != 0;
  outcome.copied = RunState.CopyCount.load();
  outcome.passed = RunState.PassCount;
  // Failed is worked out by FilesLeft from the files found (FilesFound of the total and walk
  // counts), less the copied and passed counts.
  outcome.failed = FilesLeft(FilesFound(RunState.TotalCount.load(), RunState.WalkCount),
                             outcome.copied, outcome.passed);
  return outcome;
}

void NotifyRunEnded(const RunOutcome& outcome) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage notify = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  const QString id = QLatin1String(kDesktopId);
  const QString summary = outcome.stopped ? Tr("Copy stopped") : Tr("Copy finished");
  const QString body = Tr("%1 copied, %2 passed over, %3 failed")
                           .arg(outcome.copied)
                           .arg(outcome.passed)
                           .arg(outcome.failed);
  // The desktop entry lets the server show the program's name and icon and bring its window up.
  const QVariantMap hints{{QStringLiteral("desktop-entry"), id}};
  // Notify's arguments in order: application name, replaces-id 0 for a new notification, icon (the
  // desktop id), summary, body, no actions, hints, and an expire timeout of -1 for the server's
  // default.
  notify << QStringLiteral("Vireon") << uint32_t{0} << id << summary << body << QStringList()
         << hints << int32_t{-1};
  // The pending answer is dropped at once: nothing is done with the id it carries.
  bus.asyncCall(notify);
}
