// The window program, started by `vireon` (app/main.cpp) without --copy: builds the three
// windows (with the two folders filled in when given), runs the message loop, and returns 0 once
// every thread the run started has returned.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/Vireon3.h"
#include "ui/vireon_application.h"
#include "ui/window_look.h"

int main(int argc, char** argv) {
  // Options of Qt's own (-platform, -style) go to the application; `vireon` has refused any
  // other option already.
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') folders.push_back(argv[i]);
  }

  VireonApplication app(argc, argv);
  std::unique_ptr<TForm1> form1;
  std::unique_ptr<TForm2> form2;
  std::unique_ptr<TForm3> form3;
  try {
    // Lets a Wayland compositor find the desktop entry, and with it the icon, for the windows.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopId));
    app.setWindowIcon(ProgramIcon());
    LoadWindowFonts();
    form1 = std::make_unique<TForm1>();
    Form1 = form1.get();
    form2 = std::make_unique<TForm2>();
    Form2 = form2.get();
    form3 = std::make_unique<TForm3>();
    Form3 = form3.get();
    if (folders.size() == 2) Form1->PutFoldersNamed(folders[0], folders[1]);
    Form1->show();
    app.exec();
  } catch (const std::exception& error) {
    VireonApplication::ShowException(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    VireonApplication::ShowException(QString());
  }
  // The windows, and the run state the workers read, must outlive every worker.
  platform::JoinAllThreads();
  return 0;
}
