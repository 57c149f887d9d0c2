#include "ui/Vireon3.h"

#include "ui/window_look.h"

TForm3* Form3 = nullptr;

TForm3::TForm3(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form3"));
  setWindowTitle(QStringLiteral("Select Folder"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(ProgramIcon());
  setFixedSize(kClientWidth, kClientHeight);
  DressWindow(this);
}
