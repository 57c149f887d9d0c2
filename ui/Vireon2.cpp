#include "ui/Vireon2.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "engine/run_figures.h"
#include "engine/run_state.h"
#include "ui/text_format.h"
#include "ui/window_look.h"

TForm2* Form2 = nullptr;

namespace {

struct ReportLine {
  int top;
  const char* caption;
  int caption_left;  // the three counts under "Trans Files" stand indented
  QLabel* TForm2::*value;
  const char* value_name;
  const char* unit;  // null for a bare count
};

constexpr ReportLine kLines[] = {
    {8, "Total Files", 32, &TForm2::L_1, "L_1", nullptr},
    {27, "Trans Files", 32, &TForm2::L_2, "L_2", nullptr},
    {46, "Pass", 58, &TForm2::L_7, "L_7", nullptr},
    {64, "Copy", 55, &TForm2::L_8, "L_8", nullptr},
    {83, "Fail", 55, &TForm2::L_9, "L_9", nullptr},
    {111, "Total Size", 32, &TForm2::L_3, "L_3", "Mbytes"},
    {131, "Trans Size", 32, &TForm2::L_4, "L_4", "Mbytes"},
    {150, "Total Times", 32, &TForm2::L_5, "L_5", "Sec"},
    {170, "Trans Rate", 32, &TForm2::L_6, "L_6", "Mbytes/Sec"},
};

QString Count(uint64_t value) { return Format("%ld", static_cast<long>(value)); }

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

  for (const ReportLine& line : kLines) {
    auto* caption = new QLabel(QLatin1String(line.caption), Panel1);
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

    if (line.unit != nullptr) {
      auto* unit = new QLabel(QLatin1String(line.unit), Panel1);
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
  RUN_STATE& s = RunState;
  // The pre-scan has ended by now; where it stopped short of what the walk came to, the files
  // found are those, so that "Fail" counts failures and is never negative.
  const uint64_t total_count = FilesFound(s.TotalCount.load(), s.WalkCount);
  const uint64_t total_bytes = s.TotalBytes.load();
  L_1->setText(Count(total_count));
  // Every worker has ended by now: what is counted as copied has arrived.
  const uint64_t copy_count = s.CopyCount.load();
  L_2->setText(Count(FilesDone(copy_count, s.PassCount)));
  L_3->setText(Count(DisplayMegabytes(total_bytes)));
  if (total_bytes < s.CopyBytes.load()) s.CopyBytes.store(0);
  L_4->setText(Count(DisplayMegabytes(s.CopyBytes.load())));
  L_5->setText(Count(ElapsedSeconds(s.RunBeginTime, s.RunEndTime)));
  L_6->setText(Format("%.2lf", s.TransferRate));
  L_7->setText(Count(s.PassCount));
  L_8->setText(Count(copy_count));
  L_9->setText(Format("%ld", static_cast<long>(FilesLeft(total_count, copy_count, s.PassCount))));
}

void TForm2::PlaceOver(const QWidget* main) {
  const QRect over = main->frameGeometry();
  const QSize own = frameGeometry().size();
  move(over.left() + over.width() / 2 - own.width() / 2,
       over.top() + over.height() / 2 - own.height() / 2);
}

void TForm2::Button1Click() { accept(); }
