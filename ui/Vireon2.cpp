#include "ui/Vireon2.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <array>
#include <string>

#include "engine/run.h"
#include "engine/run_state.h"
#include "ui/window_look.h"

TForm2* Form2 = nullptr;

namespace {

// One line of the report, for each of the run's end figures in their order; the caption and the
// unit are the run's.
struct ReportLine {
  int top;
  int caption_left;  // the three counts under "Trans Files" stand indented
  QLabel* TForm2::*value;
  const char* value_name;
};

constexpr ReportLine kLines[kEndFigureCount] = {
    {8, 32, &TForm2::L_1, "L_1"},   {27, 32, &TForm2::L_2, "L_2"},
    {46, 58, &TForm2::L_7, "L_7"},  {64, 55, &TForm2::L_8, "L_8"},
    {83, 55, &TForm2::L_9, "L_9"},  {111, 32, &TForm2::L_3, "L_3"},
    {131, 32, &TForm2::L_4, "L_4"}, {150, 32, &TForm2::L_5, "L_5"},
    {170, 32, &TForm2::L_6, "L_6"},
};

}  // namespace

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("Status Form"));
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(ProgramIcon());
  setFixedSize(kClientWidth, kClientHeight);
  DressWindow(this);

  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(8, 11, 306, 196);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);

  for (int i = 0; i < kEndFigureCount; ++i) {
    const ReportLine& line = kLines[i];
    auto* caption = new QLabel(QLatin1String(kEndFigureCaptions[i]), Panel1);
    caption->move(line.caption_left, line.top);
    caption->adjustSize();

    auto* value = new QLabel(QStringLiteral("qqqqqqqqqqqqqqqq"), Panel1);
    value->setObjectName(QLatin1String(line.value_name));
    value->setGeometry(121, line.top, 96, 13);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    this->*line.value = value;
    // A screen reader says the figure under the caption of its line, with its unit.
    caption->setBuddy(value);
    value->setAccessibleName(caption->text());

    if (kEndFigureUnits[i] != nullptr) {
      auto* unit = new QLabel(QLatin1String(kEndFigureUnits[i]), Panel1);
      unit->move(223, line.top);
      unit->adjustSize();
      value->setAccessibleDescription(unit->text());
    }
  }

  Button1 = new QPushButton(QStringLiteral("OK"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(121, 220, 75, 25);
  Button1->setAccessibleName(Button1->text());
  connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
}

void TForm2::Fill() {
  // Bytes copied beyond the bytes found (files that grew since the pre-scan) are shown as none,
  // and kept so for what reads the figures after the report.
  if (RunState.TotalBytes.load() < RunState.CopyBytes.load()) RunState.CopyBytes.store(0);
  const std::array<std::string, kEndFigureCount> figures = EndFigures();
  for (int i = 0; i < kEndFigureCount; ++i) {
    (this->*kLines[i].value)->setText(QString::fromStdString(figures[i]));
  }
}

void TForm2::PlaceOver(const QWidget* main) {
  const QRect over = main->frameGeometry();
  const QSize own = frameGeometry().size();
  move(over.left() + over.width() / 2 - own.width() / 2,
       over.top() + over.height() / 2 - own.height() / 2);
}

void TForm2::Button1Click() { accept(); }
