#include "ui/desktop_progress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <algorithm>

#include "ui/window_look.h"

namespace {

// Listeners match on the interface and member alone; the path only has to be the program's own.
constexpr const char* kEntryPath = "/io/github/vireon/Vireon/LauncherEntry";
constexpr const char* kEntryInterface = "com.canonical.Unity.LauncherEntry";

void SendUpdate(double progress, bool visible) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage update = QDBusMessage::createSignal(QLatin1String(kEntryPath),
                                                   QLatin1String(kEntryInterface),
                                                   QStringLiteral("Update"));
  // The entry is found by the desktop file the program is installed under.
  update << QStringLiteral("application://%1.desktop").arg(QLatin1String(kDesktopId))
         << QVariantMap{{QStringLiteral("progress"), progress},
                        {QStringLiteral("progress-visible"), visible}};
  bus.send(update);
}

}  // namespace

void LauncherProgress::Begin() { running_ = true; }

void LauncherProgress::Show(int percent) {
  if (!running_) return;
  percent = std::clamp(percent, 0, 100);
  if (percent == shown_) return;
  shown_ = percent;
  SendUpdate(percent / 100.0, true);
}

void LauncherProgress::Hide() {
  SendUpdate(shown_ < 0 ? 0.0 : shown_ / 100.0, false);
  shown_ = -1;
  running_ = false;
}
