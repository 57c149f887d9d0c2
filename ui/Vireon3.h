// The folder window "Select Folder", for systems whose own folder dialog cannot pick folders.
// Created hidden at start-up. User-interface thread only.
#pragma once

#include <QDialog>

class TForm3 : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 392;
  static constexpr int kClientHeight = 336;

  // An empty, hidden window of the folder window's size.
  explicit TForm3(QWidget* parent = nullptr);
};

// The folder window, created third by the entry point.
extern TForm3* Form3;
