// The main window for keyboard users and assistive tools: Enter in either field starts a run as
// Start does, and every control carries the name a screen reader announces.
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "ui/Vireon1.h"
#include "ui/accessible_names.h"
#include "ui/path_label.h"
#include "ui/slot_row.h"

namespace {

void NameByCaption(QPushButton* button, const QString& what) {
  button->setAccessibleName(button->text());
  button->setAccessibleDescription(what);
}

}  // namespace

void TForm1::SetUpKeysAndNames() {
  // click() does nothing while Start is disabled, which is the rule Enter must follow too.
  connect(Edit1, &QLineEdit::returnPressed, Button4, &QPushButton::click);
  connect(Edit2, &QLineEdit::returnPressed, Button4, &QPushButton::click);

  InstallPathLabelAccessibility();
  // The captions carry no '&', so the buddies name the fields without adding a shortcut.
  Label1->setBuddy(Edit1);
  Label2->setBuddy(Edit2);
  Edit1->setAccessibleName(Label1->text());
  Edit2->setAccessibleName(Label2->text());
  NameByCaption(Button1, tr("Pick the source folder"));
  NameByCaption(Button2, tr("Pick the destination folder"));
  NameByCaption(Button4, tr("Copy new and changed files from the source to the destination"));
  NameByCaption(Button3, tr("Stop the run"));

  Label3->setAccessibleName(tr("Current file"));
  for (int k = 1; k <= kSlotTotal; ++k) {
    SlotRow* row = Rows[k - 1];
    const QString name = tr("Copy row %1").arg(k);
    row->Label()->setAccessibleName(name);
    row->Bar()->setAccessibleName(name);
    NameByCaption(row->RetryButton(), name);
    NameByCaption(row->CancelButton(), name);
  }

  // A figure is named by the caption beside it; its text is what the reader reads out.
  const std::pair<QLabel*, QLabel*> figures[] = {
      {Label6, Label4}, {Label7, Label5}, {Label8, Label9}};
  for (const auto& [caption, figure] : figures) {
    caption->setBuddy(figure);
    figure->setAccessibleName(caption->text());
  }
  ProgressBar13->setAccessibleName(tr("Overall progress"));
}
