// The look all three windows share: Tahoma at 11 pixels without antialiasing, blue text, and the
// program's icon. User-interface thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>

class QWidget;

// Registers Debian's Tahoma (fonts-wine) with the application once, when it is installed.
void LoadWindowFonts();

// Tahoma, or the default sans where it is missing, at 11 pixels, not antialiased.
QFont WindowFont(bool bold = false);

// Gives widget (and so its children) the window font and text of the given colour.
void DressWindow(QWidget* widget, const QColor& text = Qt::blue);

// Sets the text colour of one control, leaving the rest of its palette alone.
void PaintText(QWidget* widget, const QColor& text);

// The program's icon, drawn at the sizes a window frame asks for.
QIcon ProgramIcon();
