#include "ui/folder_field.h"

#include <QFile>
#include <QLineEdit>
#include <QVariant>

namespace {

constexpr const char* kBytesProperty = "vireonFolderBytes";
constexpr const char* kShownProperty = "vireonFolderShown";

}  // namespace

void ShowFolder(QLineEdit* field, const QByteArray& folder) {
  const QString shown = QFile::decodeName(folder);
  field->setProperty(kBytesProperty, folder);
  field->setProperty(kShownProperty, shown);
  field->setText(shown);
}

QByteArray FolderBytes(const QLineEdit* field) {
  const QString text = field->text();
  const QVariant shown = field->property(kShownProperty);
  // A text the user has changed names what it reads; the text shown for the kept bytes, however
  // it came back, still names the folder it was shown for.
  if (shown.isValid() && shown.toString() == text) {
    return field->property(kBytesProperty).toByteArray();
  }
  return QFile::encodeName(text);
}
