#include "ui/window_look.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

namespace {

constexpr const char* kTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf",
                                        "/usr/share/wine/fonts/tahomabd.ttf"};

QString& TahomaFamily() {
  static QString family;
  return family;
}

void DrawFolder(QPainter& painter, const QRectF& box, const QColor& fill) {
  const qreal tab = box.width() * 0.4;
  QPainterPath path;
  path.moveTo(box.left(), box.top() + box.height() * 0.18);
  path.lineTo(box.left() + tab * 0.2, box.top());
  path.lineTo(box.left() + tab, box.top());
  path.lineTo(box.left() + tab * 1.2, box.top() + box.height() * 0.18);
  path.lineTo(box.right(), box.top() + box.height() * 0.18);
  path.lineTo(box.right(), box.bottom());
  path.lineTo(box.left(), box.bottom());
  path.closeSubpath();
  painter.setPen(QPen(fill.darker(170), box.width() / 18.0));
  painter.setBrush(fill);
  painter.drawPath(path);
}

QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  // The source folder behind, its copy in front, an arrow from one to the other.
  DrawFolder(painter, QRectF(s * 0.04, s * 0.08, s * 0.58, s * 0.46), QColor(0xF2, 0xC0, 0x4C));
  DrawFolder(painter, QRectF(s * 0.38, s * 0.46, s * 0.58, s * 0.46), QColor(0x4C, 0x8E, 0xF2));
  QPainterPath arrow;
  arrow.moveTo(s * 0.20, s * 0.62);
  arrow.quadTo(s * 0.20, s * 0.80, s * 0.34, s * 0.80);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(0x10, 0x30, 0x90), s / 12.0, Qt::SolidLine, Qt::RoundCap));
  painter.drawPath(arrow);
  QPolygonF head({QPointF(s * 0.31, s * 0.70), QPointF(s * 0.40, s * 0.80),
                  QPointF(s * 0.31, s * 0.90)});
  painter.setBrush(QColor(0x10, 0x30, 0x90));
  painter.setPen(Qt::NoPen);
  painter.drawPolygon(head);
  return pixmap;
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

QFont WindowFont(bool bold) {
  LoadWindowFonts();
  QFont font = TahomaFamily().isEmpty() ? QApplication::font() : QFont(TahomaFamily());
  font.setPixelSize(11);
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
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(DrawIcon(size));
  return icon;
}
