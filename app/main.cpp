// Vireon's entry point: with --copy, the command line's copy, without a window or a display;
// else builds the three windows (with the two folders filled in when given), runs the message
// loop, and returns 0 once every thread the run started has returned.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/copy_command.h"

#include "platform/threads.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/Vireon3.h"
#include "ui/vireon_application.h"
#include "ui/window_look.h"

namespace {

// A folder given on the command line, as the field takes it: absolute where it resolves.
std::string Absolute(const std::string& folder) {
  char* resolved = realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return folder;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (!words.empty() && words[0] == "--copy") {
    return RunCopyCommand(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h")) {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  if (!words.empty() && words[0] == "--version") {
    std::printf("vireon %s\n", VIREON_VERSION);
    return 0;
  }
  // Options of Qt's own (-platform, -style) go to the application; a word of ours it does not
  // know is refused here, before any window.
  std::vector<std::string> folders;
  for (const std::string& word : words) {
    if (word.rfind("--", 0) == 0) {
      std::fprintf(stderr, "vireon: unknown option %s\nTry 'vireon --help' for more information.\n",
                   word.c_str());
      return kExitUsage;
    }
    if (word.empty() || word[0] != '-') folders.push_back(word);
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
    if (folders.size() == 2) {
      Form1->PutFolder(Form1->Edit1, Absolute(folders[0]));
      Form1->PutFolder(Form1->Edit2, Absolute(folders[1]));
    }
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
