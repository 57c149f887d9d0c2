/*
 * Gives Qt's accessibility an interface for PathLabel widgets. The factory answers only for
 * objects whose class name is "PathLabel" and that cast to it, and returns null otherwise so that
 * Qt's default interfaces apply. An empty name or description falls back to the label's whole
 * Text().
 */
#include "ui/accessible_names.h"

#include <QAccessibleWidget>

#include "ui/path_label.h"

namespace {

class AccessiblePathLabel : public QAccessibleWidget {
 public:
  explicit AccessiblePathLabel(PathLabel* label)
      : QAccessibleWidget(label, QAccessible::StaticText) {}

  QString text(QAccessible::Text kind) const override {
    const auto* label = static_cast<const PathLabel*>(widget());
    if (kind == QAccessible::Name && label->accessibleName().isEmpty()) return label->Text();
    // The row's name says which row it is; what it is copying is the description.
    if (kind == QAccessible::Description && label->accessibleDescription().isEmpty()) {
      return label->Text();
    }
    return QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* PathLabelInterface(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String("PathLabel")) {
    if (auto* label = qobject_cast<PathLabel*>(object)) return new AccessiblePathLabel(label);
  }
  return nullptr;
}

}  // namespace

void InstallPathLabelAccessibility() {
  // The flag keeps repeated calls from installing the factory twice.
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(&PathLabelInterface);
}
