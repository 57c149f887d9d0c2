// Grabs the main window's idle and run views and the report into PNG files, on a small tree of
// its own: screenshots OUTPUT_FOLDER [SUFFIX] writes screenshot-idle<SUFFIX>.png and the like.
// Run on the offscreen platform by scripts/screenshots, which also sets QT_SCALE_FACTOR and
// VIREON_NO_TAHOMA for the other looks.
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "engine/run_state.h"
#include "tests/temp_tree.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/slot_row.h"
#include "ui/window_look.h"

namespace {

int VisibleRows(const TForm1* window) {
  int rows = 0;
  for (const SlotRow* row : window->Rows) rows += row->TextShown() ? 1 : 0;
  return rows;
}

SlotRow* HeldRow(const TForm1* window) {
  for (SlotRow* row : window->Rows) {
    if (row->ButtonPanel()->isVisible()) return row;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  VireonApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  app.setWindowIcon(ProgramIcon());
  if (argc < 2) {
    qCritical("usage: screenshots OUTPUT_FOLDER [SUFFIX]");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  auto file = [&](const char* view) {
    return out.filePath(QStringLiteral("screenshot-%1%2.png").arg(QLatin1String(view), suffix));
  };

  TempTree tree;
  for (int i = 0; i < 5; ++i) {
    tree.WriteSizedFile("Photos/2023/holiday-" + std::to_string(i) + ".raw", (24 + 8 * i) << 20, i);
  }
  for (int i = 0; i < 40; ++i) tree.WriteFile("Photos/notes/note-" + std::to_string(i) + ".txt", "x");
  // A folder where a file must go holds that file's row with ReTry and Cancel.
  tree.MakeFolder("Backup/notes/note-3.txt");

  SlowCopies slow(60);
  Windows windows;
  TForm1* w = windows.main();
  QTest::keyClicks(w->Edit1, QString::fromStdString(tree.Path("Photos/")));
  QTest::keyClicks(w->Edit2, QString::fromStdString(tree.Path("Backup/")));
  bool ok = w->grab().save(file("idle"));

  // The run view once a few rows are busy, one of them held, and the figures have been
  // refreshed; then the held file is given up so that the run can end.
  bool run_grabbed = false;
  auto grab_run = Repeat([&] {
    SlotRow* held = HeldRow(w);
    if (held == nullptr || VisibleRows(w) < 4 || RunState.TransferRate == 0) return false;
    ok &= w->grab().save(file("run"));
    run_grabbed = true;
    Click(held->CancelButton());
    return true;
  }, 50);
  bool answered = false;
  auto answer = AnswerModal(&answered, [&](QWidget* report) {
    ok &= report->grab().save(file("report"));
  });
  Click(w->Button4);
  if (!ok || !run_grabbed || !answered) {
    qCritical("a view was not grabbed");
    return 1;
  }
  return 0;
}
