#include "ui/folder_drop.h"

#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <optional>

#include "platform/folders.h"

namespace {

// The native bytes of the one local folder data names, or nothing.
std::optional<QByteArray> DroppedFolder(const QMimeData* data) {
  if (data == nullptr) return std::nullopt;
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1) return std::nullopt;
  const QUrl& url = urls.front();
  if (!url.isLocalFile()) return std::nullopt;
  // file://host/... is a folder on host, which need not be this machine.
  if (!url.host().isEmpty() && url.host() != QLatin1String("localhost")) return std::nullopt;
  // A file manager percent-encodes a name's bytes as they are, while QUrl::toLocalFile decodes
  // them as UTF-8 and puts U+FFFD in place of anything else: the bytes are taken from the
  // encoded path instead, so that a folder whose name is not UTF-8 is still the folder dropped.
  const QByteArray path =
      QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
  if (!path.startsWith('/') || path.contains('\0')) return std::nullopt;
  if (!platform::FolderExists(path.toStdString())) return std::nullopt;
  return path;
}

// Only the folder's name is taken, so the file manager must neither move nor remove anything:
// the drop is a copy, or a link where a copy is not offered.
Qt::DropAction TakenAction(Qt::DropActions offered) {
  if (offered & Qt::CopyAction) return Qt::CopyAction;
  if (offered & Qt::LinkAction) return Qt::LinkAction;
  return Qt::IgnoreAction;
}

}  // namespace

FolderDrop::FolderDrop(Put put, QObject* parent) : QObject(parent), put_(std::move(put)) {}

void FolderDrop::Watch(QLineEdit* field) {
  field->setAcceptDrops(true);
  field->installEventFilter(this);
}

bool FolderDrop::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) return false;
  auto* field = qobject_cast<QLineEdit*>(watched);
  // QDragEnterEvent and QDragMoveEvent are drop events too.
  auto* drop = static_cast<QDropEvent*>(event);
  if (field == nullptr || drop->mimeData() == nullptr || !drop->mimeData()->hasUrls()) {
    return false;
  }

  // The field would take a list of URLs as text and insert it; from here on the field never
  // sees the drag. Each step checks again: a folder can go while it is being dragged.
  const std::optional<QByteArray> folder = DroppedFolder(drop->mimeData());
  const Qt::DropAction action = TakenAction(drop->possibleActions());
  if (!folder || action == Qt::IgnoreAction) {
    drop->ignore();
    return true;
  }
  drop->setDropAction(action);
  drop->accept();
  if (type == QEvent::Drop) put_(field, *folder);
  return true;
}
