// The look all three windows share: Tahoma at 11 pixels without antialiasing, blue text, and the
// program's icon. Where Tahoma is missing, or VIREON_NO_TAHOMA=1 asks to do without it (tests
// and screenshots do), the default sans stands in at the pixel size nearest Tahoma's width, so
// that the fixed layout still holds every caption. User-interface thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>

class QWidget;

// Registers Debian's Tahoma (fonts-wine) with the application once, when it is installed.
void LoadWindowFonts();

// Whether the windows use Tahoma: it is installed and VIREON_NO_TAHOMA does not say 1.
bool UsingTahoma();

// Tahoma at 11 pixels, or the stand-in sans, not antialiased.
QFont WindowFont(bool bold = false);

// Gives widget (and so its children) the window font and text of the given colour.
void DressWindow(QWidget* widget, const QColor& text = Qt::blue);

// Sets the text colour of one control, leaving the rest of its palette alone.
void PaintText(QWidget* widget, const QColor& text);

// The id under which the program is installed: its desktop entry, icon and metadata.
inline constexpr const char* kDesktopId = "io.github.vireon.Vireon";

// The program's icon at every size it is installed in, rendered from its SVG at build time.
QIcon ProgramIcon();
