// What the window tests share: the application object the program itself uses, the three
// windows as the entry point makes them, and ways to act while a handler holds the thread
// (a run, a modal window) without ever blocking on it.
#pragma once

#include <QProcess>
#include <QString>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "ui/vireon_application.h"

class TForm1;
class TForm2;
class TForm3;

// Runs TestClass under the program's own application object, on whatever platform the
// environment names (CTest sets offscreen).
#define VIREON_TEST_MAIN(TestClass)                  \
  int main(int argc, char** argv) {                  \
    VireonApplication app(argc, argv);               \
    app.setQuitOnLastWindowClosed(false);            \
    TestClass test;                                  \
    return QTest::qExec(&test, argc, argv);          \
  }

// Form1, Form2 and Form3 made in the entry point's order and published in the globals; the main
// window is shown. They go, and the globals are cleared, with this object.
class Windows {
 public:
  Windows();
  ~Windows();
  TForm1* main() const { return form1_.get(); }
  TForm2* report() const { return form2_.get(); }

 private:
  std::unique_ptr<TForm1> form1_;
  std::unique_ptr<TForm2> form2_;
  std::unique_ptr<TForm3> form3_;
};

// Calls step every interval_ms from any event loop or pump that runs, until it returns true.
// Stops when the returned timer goes.
std::unique_ptr<QTimer> Repeat(std::function<bool()> step, int interval_ms = 10);

// Once a modal window is up, hands it to read and then clicks its OK button, as a user would.
// answered becomes true then.
std::unique_ptr<QTimer> AnswerModal(bool* answered, std::function<void(QWidget*)> read = {});

// Handles events until done() holds or timeout_ms pass; returns done().
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 30000);

// While it lives, every copy pauses pause_ms after each chunk, so that a run of a few large
// files lasts long enough to act on it halfway.
class SlowCopies {
 public:
  explicit SlowCopies(int pause_ms);
  ~SlowCopies();
  SlowCopies(const SlowCopies&) = delete;
  SlowCopies& operator=(const SlowCopies&) = delete;
};

// Clicks a button in the middle with the left mouse button.
void Click(QWidget* button);

// A dbus-daemon of the test's own, to stand in for the desktop's session or system bus; it is
// ended with the object.
class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Starts the daemon; false where it cannot be started here (package dbus-daemon).
  bool Start();
  // Where to connect, once started.
  const QString& address() const { return address_; }

 private:
  QProcess process_;
  QString address_;
};
