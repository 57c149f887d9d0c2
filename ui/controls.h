// Making the windows' plain controls at their fixed places, named for the tests and the
// accessibility tree to find. User-interface thread only.
#pragma once

#include <QString>

class QLineEdit;
class QPushButton;
class QRect;
class QWidget;

// A push button that Enter does not press: Enter belongs to the fields and to the folder list.
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text,
                        const QRect& place);

// An empty one-line text field.
QLineEdit* MakeLineEdit(QWidget* parent, const char* name, const QRect& place);
