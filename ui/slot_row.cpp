/*
 * Builds one row's widgets at pixel positions taken from its number and keeps them in step with a
 * mirror of what callers asked. Each setter runs a change on the mirror through Ask. On the
 * widgets' thread Apply follows at once; elsewhere at most one queued Apply is pending, and it
 * reads whatever the mirror holds when it runs, so many worker changes collapse into one update.
 */
#include "ui/slot_row.h"

#include <QFile>
#include <QFrame>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <algorithm>

#include "ui/path_label.h"

namespace {

constexpr int kRowPitch = 16;
constexpr int kFirstRowTop = 8;

void Reveal(QWidget* widget, bool shown) {
  // isHidden equal to shown means the widget is not yet in the asked state; otherwise setVisible
  // is skipped.
  if (widget->isHidden() == shown) widget->setVisible(shown);
}

}  // namespace

SlotRow::SlotRow(int n, QWidget* parent) : QObject(parent) {
  // Row 1 sits at 8 pixels, and row 3 at 8 + 16 * 2 = 40.
  const int top = kFirstRowTop + kRowPitch * (n - 1);

  label_ = new PathLabel(parent);
  label_->setObjectName(QStringLiteral("L_%1").arg(n));
  label_->setGeometry(8, top, 370, 13);
  label_->hide();

  bar_ = new QProgressBar(parent);
  bar_->setObjectName(QStringLiteral("ProgressBar%1").arg(n));
  bar_->setGeometry(383, top, 75, 13);
  bar_->setRange(0, kBarMaximum);
  bar_->setValue(kBarDesignPosition);
  bar_->setTextVisible(false);
  bar_->hide();

  // Made after the line and the bar so that, when shown, it lies over both.
  panel_ = new QFrame(parent);
  panel_->setObjectName(QStringLiteral("Panel%1").arg(n + 3));
  panel_->setGeometry(359, top - 1, 103, 16);
  panel_->setFrameStyle(QFrame::Panel | QFrame::Raised);
  panel_->setAutoFillBackground(true);
  panel_->hide();

  retry_ = new QPushButton(QStringLiteral("ReTry"), panel_);
  retry_->setObjectName(QStringLiteral("Button%1").arg(2 * n + 3));
  retry_->setGeometry(4, 0, 48, 15);

  cancel_ = new QPushButton(QStringLiteral("Cancel"), panel_);
  cancel_->setObjectName(QStringLiteral("Button%1").arg(2 * n + 4));
  cancel_->setGeometry(52, 0, 48, 15);
}

template <typename Change>
void SlotRow::Ask(Change change) {
  const bool here = QThread::currentThread() == thread();
  {
    std::lock_guard lock(mutex_);
    change(asked_);
    if (!here) {
      // The Apply already queued will read this change too, so no second one is posted.
      if (apply_posted_) return;
      apply_posted_ = true;
    }
  }
  if (here) {
    Apply();
  } else {
    QMetaObject::invokeMethod(this, [this] { Apply(); }, Qt::QueuedConnection);
  }
}

void SlotRow::Apply() {
  Asked wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = asked_;
    // This is cleared under the lock while the mirror is copied, so a change made after this point
    // posts a fresh Apply rather than being lost.
    apply_posted_ = false;
  }
  if (wanted.text != shown_text_) {
    shown_text_ = wanted.text;
    label_->SetText(QFile::decodeName(QByteArray::fromStdString(shown_text_)));
  }
  // The clamp applies only to the widget; the mirror keeps the asked value, so 120 shows as 90
  // while BarPosition still returns 120.
  const int position = std::clamp(wanted.bar_position, 0, kBarMaximum);
  if (bar_->value() != position) bar_->setValue(position);
  Reveal(label_, wanted.text_shown);
  Reveal(bar_, wanted.bar_shown);
  Reveal(panel_, wanted.buttons_shown);
}

void SlotRow::SetText(const std::string& text) {
  Ask([&](Asked& a) { a.text = text; });
}

void SlotRow::ShowText(bool shown) {
  Ask([&](Asked& a) { a.text_shown = shown; });
}

bool SlotRow::TextShown() const {
  std::lock_guard lock(mutex_);
  return asked_.text_shown;
}

void SlotRow::ShowBar(bool shown) {
  Ask([&](Asked& a) { a.bar_shown = shown; });
}

bool SlotRow::BarShown() const {
  std::lock_guard lock(mutex_);
  return asked_.bar_shown;
}

void SlotRow::SetBarPosition(int position) {
  Ask([&](Asked& a) { a.bar_position = position; });
}

int SlotRow::BarPosition() const {
  std::lock_guard lock(mutex_);
  return asked_.bar_position;
}

void SlotRow::ShowButtons(bool shown) {
  Ask([&](Asked& a) { a.buttons_shown = shown; });
}

bool SlotRow::ButtonsShown() const {
  std::lock_guard lock(mutex_);
  return asked_.buttons_shown;
}

void SlotRow::Refresh() {
  label_->repaint();
  bar_->repaint();
}
