// The report window "Status Form": nine figures of the run just ended, shown modally over the
// main window at the end of every run. User-interface thread only.
#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

class TForm2 : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 321;
  static constexpr int kClientHeight = 257;

  // Builds the panel, the nine lines and OK; hidden until a run ends.
  explicit TForm2(QWidget* parent = nullptr);

  QFrame* Panel1;        // holds every line of the report
  QLabel* L_1;           // "Total Files"
  QLabel* L_2;           // "Trans Files"
  QLabel* L_3;           // "Total Size"
  QLabel* L_4;           // "Trans Size"
  QLabel* L_5;           // "Total Times"
  QLabel* L_6;           // "Trans Rate"
  QLabel* L_7;           // "Pass"
  QLabel* L_8;           // "Copy"
  QLabel* L_9;           // "Fail"
  QPushButton* Button1;  // "OK"

  // Writes the run's figures into L_1 to L_9, in that order; a copied size above the size found
  // is cleared in the run state first.
  void Fill();

  // Centres the window over main, outer frames measured.
  void PlaceOver(const QWidget* main);

  // Closes the report.
  void Button1Click();
};

// The report window, created second by the entry point.
extern TForm2* Form2;
