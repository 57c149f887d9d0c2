/*
 * Makes a named button or one-line field owned by parent and placed at a fixed rectangle; buttons
 * have auto-default turned off.
 */
#include "ui/controls.h"

#include <QLineEdit>
#include <QPushButton>

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text,
                        const QRect& place) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QLatin1String(name));
  button->setGeometry(place);
  button->setAutoDefault(false);
  return button;
}

QLineEdit* MakeLineEdit(QWidget* parent, const char* name, const QRect& place) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  edit->setGeometry(place);
  return edit;
}
