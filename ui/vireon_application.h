// The application object: carries the program's title and shows an exception that escapes an
// event handler in a critical message box captioned with it, then goes on. User-interface thread.
#pragma once

#include <QApplication>
#include <QString>

class VireonApplication : public QApplication {
 public:
  // The application title; not a window's caption.
  static constexpr const char* kTitle = "Vireon - Ruvo -  Ferrolane Ver.3.5.2.114";

  // The QApplication over the command line it is given.
  VireonApplication(int& argc, char** argv);

  // Delivers the event; an exception out of its handler goes to ShowException.
  bool notify(QObject* receiver, QEvent* event) override;

  // The error box: critical icon, the title as caption, what as text.
  static void ShowException(const QString& what);
};
