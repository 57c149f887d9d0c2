#include "ui/vireon_application.h"

#include <QMessageBox>
#include <exception>

VireonApplication::VireonApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool VireonApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowException(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    // Something that is no std::exception has no message to show; the box still tells.
    ShowException(QString());
  }
  return false;
}

void VireonApplication::ShowException(const QString& what) {
  QMessageBox::critical(nullptr, QString::fromLatin1(kTitle), what);
}
