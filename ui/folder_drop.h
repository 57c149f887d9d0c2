// Folders dragged from a file manager onto the main window's folder fields. A drag that carries
// one local folder is taken, and the field gets that folder as if it had been picked with
// "Folder"; a file, several items or anything that is not a local folder is refused as soon as
// it enters, so the pointer shows that the field will not take it. Dragged plain text stays the
// field's own affair. User-interface thread only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>

class QLineEdit;

class FolderDrop : public QObject {
  Q_OBJECT

 public:
  // Receives the field a folder was dropped on and the folder's native bytes.
  using Put = std::function<void(QLineEdit* field, const QByteArray& folder)>;

  FolderDrop(Put put, QObject* parent);

  // Lets field take dropped folders.
  void Watch(QLineEdit* field);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Put put_;
};
