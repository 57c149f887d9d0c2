/*
 * Keeps the whole path and paints it elided in the middle to the current width; a single-shot
 * timer, wired to update, gathers text changes into one repaint.
 */
#include "ui/path_label.h"

#include <QFontMetrics>
#include <QPainter>

PathLabel::PathLabel(QWidget* parent) : QWidget(parent) {
  repaint_.setSingleShot(true);
  repaint_.setInterval(kRepaintDelayMs);
  connect(&repaint_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void PathLabel::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // A running timer already covers the new text, since painting reads text_ when it fires;
  // restarting it would keep putting the repaint off.
  if (!repaint_.isActive()) repaint_.start();
}

QString PathLabel::ShownText() const {
  return fontMetrics().elidedText(text_, Qt::ElideMiddle, width());
}

void PathLabel::SetAlignment(Qt::Alignment alignment) {
  if (alignment == alignment_) return;
  alignment_ = alignment;
  update();
}

void PathLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), int(alignment_) | Qt::TextSingleLine, ShownText());
}
