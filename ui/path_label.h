// A one-line label for a path that is wider than its room: it keeps the whole text and shows the
// middle elided to fit its width, as the window's path lines need. User-interface thread only.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>

class PathLabel : public QWidget {
  Q_OBJECT

 public:
  // An empty line; the owner gives it its place.
  explicit PathLabel(QWidget* parent = nullptr);

  // Stores the whole text. A changed text is painted within kRepaintDelayMs: a row can change
  // its path hundreds of times a second, and painting each one would take the time from the
  // walk that starts the copies.
  void SetText(const QString& text);
  static constexpr int kRepaintDelayMs = 40;

  // The whole text last set.
  const QString& Text() const { return text_; }

  // The text as painted: the whole text, or its middle elided to fit the width.
  QString ShownText() const;

  // Where the shown text sits inside the label; left and vertically centred unless set.
  void SetAlignment(Qt::Alignment alignment);

 protected:
  // Draws ShownText in the window text colour.
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QTimer repaint_;  // pending repaint of a changed text
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};
