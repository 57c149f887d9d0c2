#include "ui/window_look.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPalette>
#include <QWidget>

#include <cstdlib>

namespace {

constexpr const char* kTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf",
                                        "/usr/share/wine/fonts/tahomabd.ttf"};

QString& TahomaFamily() {
  static QString family;
  return family;
}

// Tahoma's width at 11 pixels for kWidthSample, measured once with Debian's fonts-wine Tahoma;
// a constant, because the stand-in must be sized where Tahoma cannot be measured.
constexpr int kTahomaSampleWidth = 380;
constexpr const char* kWidthSample =
    "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789";

// The default sans at the pixel size whose width comes nearest Tahoma's at 11: for DejaVu Sans,
// Debian's default, that is 10, which runs about 3% wider than Tahoma.
QFont StandInFont() {
  static const int pixel_size = [] {
    int best = 11;
    int best_gap = -1;
    for (int pixels = 11; pixels >= 8; --pixels) {
      QFont candidate = QApplication::font();
      candidate.setPixelSize(pixels);
      candidate.setStyleStrategy(QFont::NoAntialias);
      const int width =
          QFontMetrics(candidate).horizontalAdvance(QString::fromLatin1(kWidthSample));
      const int gap = std::abs(width - kTahomaSampleWidth);
      if (best_gap < 0 || gap < best_gap) {
        best = pixels;
        best_gap = gap;
      }
    }
    return best;
  }();
  QFont font = QApplication::font();
  font.setPixelSize(pixel_size);
  return font;
}

}  // namespace

void LoadWindowFonts() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  for (const char* file : kTahomaFiles) {
    if (!QFile::exists(QString::fromLatin1(file))) continue;
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty() && TahomaFamily().isEmpty()) TahomaFamily() = families.first();
  }
}

bool UsingTahoma() {
  LoadWindowFonts();
  return !TahomaFamily().isEmpty() && qEnvironmentVariableIntValue("VIREON_NO_TAHOMA") != 1;
}

QFont WindowFont(bool bold) {
  QFont font;
  if (UsingTahoma()) {
    font = QFont(TahomaFamily());
    font.setPixelSize(11);
  } else {
    font = StandInFont();
  }
  font.setBold(bold);
  font.setStyleStrategy(QFont::NoAntialias);
  return font;
}

void PaintText(QWidget* widget, const QColor& text) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::ButtonText, text);
  widget->setPalette(palette);
}

void DressWindow(QWidget* widget, const QColor& text) {
  widget->setFont(WindowFont());
  PaintText(widget, text);
}

QIcon ProgramIcon() {
  // The PNGs of the installed hicolor sizes, built into the program (data/CMakeLists.txt).
  QIcon icon;
  const QDir sizes(QStringLiteral(":/icons"));
  const QString file = QString::fromLatin1(kDesktopId) + QStringLiteral(".png");
  for (const QString& size : sizes.entryList(QDir::Dirs)) {
    icon.addFile(sizes.filePath(size + QStringLiteral("/apps/") + file));
  }
  return icon;
}
