// Whole runs through the main window on real folders, driven as a user drives them: type two
// folders, press Start, and answer the report; Stop, a held copy and closing the window on the
// way.
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

#include "engine/copy_worker.h"
#include "engine/run_state.h"
#include "platform/threads.h"
#include "tests/temp_tree.h"
#include "tests/testfs/test_fs.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/path_label.h"
#include "ui/slot_row.h"

namespace fs = std::filesystem;

namespace {

constexpr time_t kSourceTime = 1'600'000'000;  // September 2020
constexpr int64_t kLargeFile = 64 << 20;

QString Shown(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// The nine figures of a report, L_1 to L_9.
QStringList Figures(QWidget* report) {
  QStringList figures;
  for (int n = 1; n <= 9; ++n) {
    figures << report->findChild<QLabel*>(QStringLiteral("L_%1").arg(n))->text();
  }
  return figures;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Names in folder, dot names included.
QStringList Entries(const std::string& folder) {
  QStringList names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names << Shown(entry.path().filename().string());
  }
  names.sort();
  return names;
}

bool AnyBarShown() {
  for (int n = 1; n <= RunState.SlotCount; ++n) {
    if (Slot(n).View->BarShown()) return true;
  }
  return false;
}

}  // namespace

class RunTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    tree_ = std::make_unique<TempTree>();
    windows_ = std::make_unique<Windows>();
  }
  void cleanup() {
    windows_.reset();
    tree_.reset();
  }

  void wholeRunCopiesTheTree() {
    tree_->WriteFile("src/a.txt", "alpha");
    tree_->WriteSizedFile("src/sub/b.bin", 2'048'000 + 5, 3);
    tree_->WriteFile("src/sub/deeper/c.txt", "gamma");
    tree_->WriteFile("src/.hidden", "not for copying");
    for (const char* file : {"src/a.txt", "src/sub/b.bin", "src/sub/deeper/c.txt"}) {
      tree_->SetTime(file, kSourceTime, 123'456'789);
    }
    tree_->MakeFolder("dst");
    TForm1* w = windows_->main();
    SlowCopies slow(40);  // long enough for the run view to be looked at

    bool run_view_seen = false;
    auto watch = Repeat([&] {
      if (!w->Panel2->isVisible()) return false;
      run_view_seen = !w->Panel3->isVisible() && w->size() == QSize(482, 187) &&
                      w->Button3->isVisible() && w->Label3->isVisible();
      for (int n = 7; n <= 12; ++n) run_view_seen &= w->Rows[n - 1]->Label()->isHidden();
      return true;
    });
    QStringList figures;
    bool idle_under_report = false;
    bool answered = false;
    auto answer = AnswerModal(&answered, [&](QWidget* report) {
      figures = Figures(report);
      idle_under_report = w->Panel3->isVisible() && !w->Panel2->isVisible() &&
                          w->size() == QSize(482, 85);
    });

    const qint64 elapsed = Run(tree_->Path("src"), tree_->Path("dst"));

    QVERIFY(answered);
    QVERIFY(run_view_seen);
    QVERIFY(idle_under_report);
    // Total, dealt with, sizes found and copied, time, rate, passed, copied, left.
    QCOMPARE(figures.value(0), QStringLiteral("3"));
    QCOMPARE(figures.value(1), QStringLiteral("3"));
    QCOMPARE(figures.value(2), QStringLiteral("2"));
    QCOMPARE(figures.value(3), QStringLiteral("2"));
    QVERIFY(figures.value(4).toLongLong() <= elapsed / 1000);
    QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.00$")).match(figures.value(5)).hasMatch());
    QCOMPARE(figures.value(6), QStringLiteral("0"));
    QCOMPARE(figures.value(7), QStringLiteral("3"));
    QCOMPARE(figures.value(8), QStringLiteral("0"));

    for (const char* file : {"a.txt", "sub/b.bin", "sub/deeper/c.txt"}) {
      const std::string source = tree_->Path(std::string("src/") + file);
      const std::string dest = tree_->Path(std::string("dst/") + file);
      QVERIFY2(ReadWholeFile(dest) == ReadWholeFile(source), file);
      QCOMPARE(ModificationTime(dest).tv_sec, ModificationTime(source).tv_sec);
      QCOMPARE(ModificationTime(dest).tv_nsec, ModificationTime(source).tv_nsec);
    }
    QCOMPARE(Entries(tree_->Path("dst")), (QStringList{"a.txt", "sub"}));
    // A run that was not stopped leaves the tick going.
    QVERIFY(w->Timer1->isActive());
    QCOMPARE(RunState.CancelFlag.load(), 0);
  }

  void rerunPassesOverUpToDateFiles() {
    // Enough files that the walk, which finds them all up to date, is done before the pre-scan
    // has counted them on most runs.
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) {
      tree_->WriteFile("src/dir" + std::to_string(i % 7) + "/f" + std::to_string(i), "22");
    }
    tree_->MakeFolder("dst");
    bool answered = false;
    auto first = AnswerModal(&answered);
    Run(tree_->Path("src"), tree_->Path("dst"));
    QVERIFY(answered);
    // A file that is up to date by its time is passed over whatever it holds.
    tree_->WriteFile("dst/dir0/f0", "XX");
    tree_->SetTime("dst/dir0/f0", ModificationTime(tree_->Path("src/dir0/f0")).tv_sec);

    const QString all = QString::number(kFiles);
    for (int round = 0; round < 3; ++round) {
      QStringList figures;
      bool pre_scan_over = false;
      auto second = AnswerModal(&answered, [&](QWidget* report) {
        figures = Figures(report);
        pre_scan_over = RunState.PreScanHandle == nullptr;
      });
      Run(tree_->Path("src"), tree_->Path("dst"));
      QVERIFY(answered);
      // The report waits for the pre-scan: every file is found, and none fails.
      QVERIFY(pre_scan_over);
      QCOMPARE(figures.value(0), all);                     // Total Files
      QCOMPARE(figures.value(1), all);                     // Trans Files
      QCOMPARE(figures.value(6), all);                     // Pass
      QCOMPARE(figures.value(7), QStringLiteral("0"));     // Copy
      QCOMPARE(figures.value(8), QStringLiteral("0"));     // Fail
      QCOMPARE(figures.value(5), QStringLiteral("0.00"));  // Trans Rate
      QCOMPARE(figures.value(3), QStringLiteral("0"));     // Trans Size
    }
    QCOMPARE(ReadWholeFile(tree_->Path("dst/dir0/f0")), std::string("XX"));
  }

  // Onto a share (the pass-through file system, answering like one), copies make their
  // temporaries in the run's staging folders, and the window's run removes them at its end.
  void runOntoAShareLeavesNoStagingFolder() {
    const std::string why = TestFs::WhyNoFuse();
    if (!why.empty()) QSKIP(why.c_str());
    for (int i = 0; i < 8; ++i) {
      tree_->WriteFile("src/d/f" + std::to_string(i), "file " + std::to_string(i));
    }
    tree_->MakeFolder("backing/dst");
    TestFsOptions options;
    options.cache_s = 1;
    options.readdirplus = true;
    options.log = tree_->Path("requests.log");
    TestFs share(tree_->Path("backing"), tree_->Path("share"), options);
    QVERIFY2(share.ok(), share.why_not().c_str());

    QStringList figures;
    bool answered = false;
    auto answer = AnswerModal(&answered, [&](QWidget* report) { figures = Figures(report); });
    Run(tree_->Path("src"), share.mount() + "/dst");

    QVERIFY(answered);
    QCOMPARE(figures.value(7), QStringLiteral("8"));  // Copy
    QCOMPARE(Entries(tree_->Path("backing/dst")), QStringList{"d"});
    QCOMPARE(Entries(tree_->Path("backing/dst/d")).size(), 8);
    for (int i = 0; i < 8; ++i) {
      const std::string name = "d/f" + std::to_string(i);
      QCOMPARE(ReadWholeFile(tree_->Path("backing/dst/" + name)), "file " + std::to_string(i));
    }
    int staged = 0;
    for (const TestFsRequest& r : share.Requests()) {
      if (r.kind == "CREATE" && r.path.find("/.vireon-staging-") != std::string::npos) ++staged;
    }
    QCOMPARE(staged, 8);
  }

  // The drive could not be written out at the end of a run onto an external drive: the user
  // reads so, with the system's text, before the report.
  void aFailedEndFlushIsToldBeforeTheReport() {
    tree_->WriteFile("src/a.txt", "alpha");
    tree_->MakeFolder("dst");
    windows_->main()->IsExternalDrive = [](const std::string&) { return true; };
    windows_->main()->FlushDrive = [](const std::string&) { return EIO; };
    QStringList seen;  // each modal window's name, and the message's texts
    auto answer = Repeat([&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || !modal->isVisible()) return false;
      seen << modal->objectName();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen << box->text() << box->informativeText();
        Click(box->button(QMessageBox::Ok));
        return false;
      }
      Click(modal->findChild<QPushButton*>(QStringLiteral("Button1")));
      return true;
    });
    Run(tree_->Path("src"), tree_->Path("dst"));

    QCOMPARE(seen.size(), 4);
    QCOMPARE(seen.value(0), QStringLiteral("FlushError"));
    QVERIFY2(seen.value(1).contains(QStringLiteral("could not be written out")),
             qPrintable(seen.value(1)));
    QCOMPARE(seen.value(2), QString::fromLocal8Bit(std::strerror(EIO)));
    QCOMPARE(seen.value(3), windows_->report()->objectName());
    QCOMPARE(ReadWholeFile(tree_->Path("dst/a.txt")), std::string("alpha"));
  }

  void typedFolderWithoutFinalSlash() {
    tree_->WriteFile("src/inside.txt", "in");
    tree_->WriteFile("src-sibling/beside.txt", "out");
    tree_->MakeFolder("dst");
    QStringList figures;
    bool answered = false;
    auto answer = AnswerModal(&answered, [&](QWidget* report) { figures = Figures(report); });
    Run(tree_->Path("src"), tree_->Path("dst"));
    QVERIFY(answered);
    QCOMPARE(Entries(tree_->Path("dst")), QStringList{"inside.txt"});
    QCOMPARE(Entries(tree_->root()), (QStringList{"dst", "src", "src-sibling"}));
    // The pre-scan counts the folder itself, not its parent. The report shows what it had
    // counted when the run ended, which for a one-file run on a busy machine can be nothing yet;
    // its final count is read once the idle tick has reaped it.
    QVERIFY(figures.value(0) == QStringLiteral("1") || figures.value(0) == QStringLiteral("0"));
    QVERIFY(WaitUntil([] { return RunState.PreScanHandle == nullptr; }));
    QCOMPARE(RunState.TotalCount.load(), uint64_t{1});
  }

  void stopDuringLargeFiles() {
    SlowCopies slow(40);
    for (int i = 0; i < 6; ++i) {
      tree_->WriteSizedFile("src/big" + std::to_string(i) + ".bin", kLargeFile, i + 1);
    }
    tree_->MakeFolder("dst");
    TForm1* w = windows_->main();
    bool stopped = false;
    auto stop = Repeat([&] {
      if (!AnyBarShown()) return false;
      stopped = true;
      Click(w->Button3);
      return true;
    });
    QStringList figures;
    bool answered = false;
    auto answer = AnswerModal(&answered, [&](QWidget* report) { figures = Figures(report); });

    Run(tree_->Path("src"), tree_->Path("dst"));

    QVERIFY(stopped);
    QVERIFY(answered);
    const qint64 total = figures.value(0).toLongLong();
    QCOMPARE(figures.value(8).toLongLong(),
             total - figures.value(6).toLongLong() - figures.value(7).toLongLong());
    QVERIFY(figures.value(7).toInt() <= 6);
    QCOMPARE(RunState.CancelFlag.load(), 1);
    QCOMPARE(w->Button3->property("Tag").toInt(), 0);
    QVERIFY(!w->Timer1->isActive());
    QVERIFY(!AnyWorkerAlive());
    for (platform::ThreadHandle handle : RunState.ThreadHandles) QCOMPARE(handle, nullptr);
    // Each file is there whole or not at all, and nothing half-written is left behind; the
    // stop came long before the slowed copies could end.
    const QStringList copied = Entries(tree_->Path("dst"));
    QVERIFY(copied.size() < 6);
    for (const QString& name : copied) {
      const std::string file = QFile::encodeName(name).toStdString();
      QVERIFY2(!name.startsWith('.'), qPrintable(name));
      QCOMPARE(FileSize(tree_->Path("dst/" + file)), kLargeFile);
      QVERIFY(ReadWholeFile(tree_->Path("dst/" + file)) ==
              ReadWholeFile(tree_->Path("src/" + file)));
    }
  }

  void heldCopyAnsweredRetryThenCancel() {
    tree_->WriteFile("src/a.txt", "plain");
    tree_->WriteFile("src/b.txt", "bravo");
    tree_->WriteFile("src/c.txt", "charlie");
    // A folder where a file must go fails the copy, even for root.
    tree_->MakeFolder("dst/b.txt");
    tree_->MakeFolder("dst/c.txt");
    TForm1* w = windows_->main();

    SlotRow* row_b = nullptr;
    SlotRow* row_c = nullptr;
    int step = 0;
    auto act = Repeat([&] {
      if (step == 0) {
        for (SlotRow* row : w->Rows) {
          if (!row->ButtonPanel()->isVisible()) continue;
          if (row->Label()->Text().startsWith(QStringLiteral("b.txt "))) row_b = row;
          if (row->Label()->Text().startsWith(QStringLiteral("c.txt "))) row_c = row;
        }
        if (row_b == nullptr || row_c == nullptr) return false;
        fs::remove(tree_->Path("dst/b.txt"));
        Click(row_b->RetryButton());
        step = 1;
        return false;
      }
      // The ReTry has been taken once its worker hides the buttons.
      if (row_b->ButtonPanel()->isVisible()) return false;
      Click(row_c->CancelButton());
      step = 2;
      return true;
    });
    QStringList figures;
    bool answered = false;
    auto answer = AnswerModal(&answered, [&](QWidget* report) { figures = Figures(report); });

    Run(tree_->Path("src"), tree_->Path("dst"));

    QCOMPARE(step, 2);
    QVERIFY(answered);
    QCOMPARE(ReadWholeFile(tree_->Path("dst/b.txt")), std::string("bravo"));
    QCOMPARE(ReadWholeFile(tree_->Path("dst/a.txt")), std::string("plain"));
    QVERIFY(IsFolder(tree_->Path("dst/c.txt")));
    // The cancelled copy did not arrive: it shows under "Fail", not under "Copy".
    QCOMPARE(figures.value(7), QStringLiteral("2"));
    QCOMPARE(figures.value(8), QStringLiteral("1"));
    QVERIFY(!row_b->ButtonsShown() && !row_c->ButtonsShown());
    for (int n = 1; n <= kSlotTotal; ++n) QCOMPARE(Slot(n).Decision.load(), 0);
    QVERIFY(!AnyWorkerAlive());
  }

  void stopWhileACopyIsHeld() {
    tree_->WriteFile("src/held.txt", "held");
    tree_->MakeFolder("dst/held.txt");
    TForm1* w = windows_->main();
    SlotRow* held = nullptr;
    auto stop = Repeat([&] {
      for (SlotRow* row : w->Rows) {
        if (row->ButtonPanel()->isVisible()) held = row;
      }
      if (held == nullptr) return false;
      Click(w->Button3);
      return true;
    });
    bool held_at_report = true;
    bool answered = false;
    auto answer = AnswerModal(&answered, [&](QWidget*) { held_at_report = AnyWorkerAlive(); });

    Run(tree_->Path("src"), tree_->Path("dst"));

    QVERIFY(held != nullptr);
    QVERIFY(answered);
    // The stop answered the held copy with Cancel before the report, so no worker outlives its
    // run.
    QVERIFY(!held_at_report);
    QVERIFY(!held->ButtonsShown());
    QVERIFY(IsFolder(tree_->Path("dst/held.txt")));
    for (int n = 1; n <= kSlotTotal; ++n) QCOMPARE(Slot(n).Decision.load(), 0);
  }

  void sixHeldCopiesThenStopThenClose() {
    for (int i = 0; i < 8; ++i) {
      tree_->WriteFile("src/f" + std::to_string(i), "content");
      tree_->MakeFolder("dst/f" + std::to_string(i));  // every copy holds on its error
    }
    // A run lets go of the previous run's pre-scan handle; count without either.
    const int handles_before =
        platform::OpenThreadHandleCount() - (RunState.PreScanHandle != nullptr ? 1 : 0);
    TForm1* w = windows_->main();
    int held_rows = 0;
    auto stop = Repeat([&] {
      held_rows = 0;
      for (SlotRow* row : w->Rows) held_rows += row->ButtonPanel()->isVisible() ? 1 : 0;
      if (held_rows < 6) return false;
      Click(w->Button3);
      return true;
    });
    // The close request comes while Stop lets the run settle.
    bool closed = false;
    auto close = Repeat([&] {
      if (RunState.CancelFlag.load() == 0) return false;
      closed = w->close();
      return true;
    });
    bool answered = false;
    auto answer = AnswerModal(&answered);

    Run(tree_->Path("src"), tree_->Path("dst"));

    QCOMPARE(held_rows, 6);
    QVERIFY(closed);
    QVERIFY(!answered);
    QVERIFY(!AnyWorkerAlive());
    QCOMPARE(w->Button3->property("Tag").toInt(), 0);
    QCOMPARE(RunState.CopyCount.load(), uint64_t{0});  // six held, none arrived
    QCOMPARE(platform::OpenThreadHandleCount() - (RunState.PreScanHandle != nullptr ? 1 : 0),
             handles_before);
    for (int n = 1; n <= kSlotTotal; ++n) QCOMPARE(Slot(n).Decision.load(), 0);
  }

  void closingTheWindowDuringARun() {
    SlowCopies slow(40);
    for (int i = 0; i < 4; ++i) {
      tree_->WriteSizedFile("src/big" + std::to_string(i) + ".bin", kLargeFile, i + 7);
    }
    tree_->MakeFolder("dst");
    TForm1* w = windows_->main();
    bool closed = false;
    auto close = Repeat([&] {
      if (!AnyBarShown()) return false;
      closed = w->close();
      return true;
    });
    bool answered = false;
    auto answer = AnswerModal(&answered);

    Run(tree_->Path("src"), tree_->Path("dst"));

    QVERIFY(closed);
    QVERIFY(!answered);  // no report once the window has gone
    QVERIFY(!w->isVisible());
    QVERIFY(!RunState.WalkEnabled);
    QCOMPARE(RunState.CancelFlag.load(), 1);
    QVERIFY(!AnyWorkerAlive());
    const QStringList copied = Entries(tree_->Path("dst"));
    QVERIFY(copied.size() < 4);
    for (const QString& name : copied) {
      const std::string file = QFile::encodeName(name).toStdString();
      QVERIFY2(!name.startsWith('.'), qPrintable(name));
      QCOMPARE(FileSize(tree_->Path("dst/" + file)), kLargeFile);
    }
  }

 private:
  // Types the two folders and presses Start; returns once the run is over, with the time taken.
  qint64 Run(const std::string& source, const std::string& dest) {
    TForm1* w = windows_->main();
    w->Edit1->clear();
    w->Edit2->clear();
    QTest::keyClicks(w->Edit1, Shown(source));
    QTest::keyClicks(w->Edit2, Shown(dest));
    if (!w->Button4->isEnabled()) {
      qWarning("Start stayed disabled");
      return 0;
    }
    QElapsedTimer clock;
    clock.start();
    Click(w->Button4);
    return clock.elapsed();
  }

  std::unique_ptr<TempTree> tree_;
  std::unique_ptr<Windows> windows_;
};

VIREON_TEST_MAIN(RunTest)
#include "run_test.moc"
