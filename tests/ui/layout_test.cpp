// The fixed pixel layout with the window font: every caption fits its control, and no two
// controls on the same parent run into each other unless the layout puts one over the other on
// purpose. Checked with Tahoma and with the stand-in sans, on each view; CTest runs it once as is
// and once under QT_SCALE_FACTOR=2.
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <set>
#include <utility>

#include "engine/run_state.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/Vireon2.h"
#include "ui/Vireon3.h"
#include "ui/path_label.h"
#include "ui/slot_row.h"
#include "ui/window_look.h"

namespace {

using NamePair = std::pair<QString, QString>;

// Controls that lie over one another by design.
std::set<NamePair> OverlapsByDesign() {
  std::set<NamePair> pairs{
      {QStringLiteral("Bevel1"), QStringLiteral("Label3")},  // the frame round the file line
      {QStringLiteral("Button1"), QStringLiteral("Edit1")},  // the fields end under the buttons
      {QStringLiteral("Button2"), QStringLiteral("Edit2")},
  };
  for (int n = 1; n <= kSlotTotal; ++n) {
    // A held row's ReTry/Cancel panel covers its bar and the end of its path line.
    const QString panel = QStringLiteral("Panel%1").arg(n + 3);
    pairs.insert({QStringLiteral("L_%1").arg(n), panel});
    pairs.insert({panel, QStringLiteral("ProgressBar%1").arg(n)});
  }
  return pairs;
}

bool ByDesign(const QWidget* a, const QWidget* b) {
  static const std::set<NamePair> pairs = OverlapsByDesign();
  const QString x = a->objectName(), y = b->objectName();
  return pairs.count(x < y ? NamePair{x, y} : NamePair{y, x}) != 0;
}

QString Describe(const QWidget* w) {
  const QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                 : w->objectName();
  if (const auto* label = qobject_cast<const QLabel*>(w)) return name + " \"" + label->text() + '"';
  return name;
}

// Where a control puts ink on its parent: a label only where its text stands, a path line only
// when it holds a path; anything else over its whole place. Empty when it draws nothing.
QRect InkOf(const QWidget* w) {
  if (const auto* label = qobject_cast<const QLabel*>(w)) {
    if (label->text().isEmpty()) return {};
    const QFontMetrics metrics(label->font(), label);
    const QSize text(metrics.horizontalAdvance(label->text()), metrics.height());
    return QStyle::alignedRect(label->layoutDirection(), label->alignment(), text,
                               label->contentsRect())
        .translated(label->pos());
  }
  if (const auto* path = qobject_cast<const PathLabel*>(w)) {
    return path->Text().isEmpty() ? QRect() : path->geometry();
  }
  return w->geometry();
}

// Why a control's caption does not fit inside it, or empty when it does.
QString CaptionFault(const QWidget* w) {
  QString text;
  QRect room;
  if (const auto* label = qobject_cast<const QLabel*>(w)) {
    if (label->wordWrap()) return {};
    text = label->text();
    room = label->contentsRect();
  } else if (const auto* button = qobject_cast<const QPushButton*>(w)) {
    text = button->text();
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = text;
    room = w->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
  } else {
    return {};
  }
  if (text.isEmpty()) return {};
  const QFontMetrics metrics(w->font(), w);
  const int width = metrics.horizontalAdvance(text);
  const int height = metrics.height();
  if (width <= room.width() && height <= room.height()) return {};
  return QStringLiteral("%1: text %2x%3 in room %4x%5")
      .arg(Describe(w)).arg(width).arg(height).arg(room.width()).arg(room.height());
}

// Every fault of window's visible controls: captions cut, controls outside their parent,
// siblings running into each other.
QStringList LayoutFaults(QWidget* window) {
  QStringList faults;
  QList<QWidget*> parents{window};
  parents += window->findChildren<QWidget*>();
  for (QWidget* parent : parents) {
    if (!parent->isVisibleTo(window) && parent != window) continue;
    QList<QWidget*> children;
    for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (child->isVisibleTo(window) && !child->isWindow()) children << child;
    }
    for (int i = 0; i < children.size(); ++i) {
      QWidget* a = children[i];
      // The folder window's label for its folder list lies outside it by design: never seen.
      if (a->objectName() == QLatin1String("Label1") && qobject_cast<TForm3*>(parent)) continue;
      const QString fault = CaptionFault(a);
      if (!fault.isEmpty()) faults << fault;
      if (!parent->rect().contains(a->geometry())) {
        faults << QStringLiteral("%1 lies outside %2").arg(Describe(a), Describe(parent));
      }
      for (int j = i + 1; j < children.size(); ++j) {
        QWidget* b = children[j];
        if (ByDesign(a, b)) continue;
        if (InkOf(a).intersects(InkOf(b))) {
          faults << QStringLiteral("%1 runs into %2").arg(Describe(a), Describe(b));
        }
      }
    }
  }
  return faults;
}

// The run view as a busy run shows it: six rows at work, the third held on an error, and the
// running figures at their widest.
void ShowBusyRunView(TForm1* w) {
  w->Panel3->hide();
  w->Panel2->show();
  w->setFixedSize(TForm1::kClientWidth, TForm1::kRunClientHeight);
  w->Label3->SetText(QStringLiteral("/home/someone/Photos/2023/a rather long folder name/and a "
                                    "longer file name still, to be elided.raw"));
  for (int k = 1; k <= 6; ++k) {
    SlotRow* row = w->Rows[k - 1];
    row->SetText("/home/someone/Photos/2023/holiday-" + std::to_string(k) + ".raw");
    row->ShowText(true);
    row->ShowBar(true);
    row->SetBarPosition(15 * k);
  }
  w->Rows[2]->ShowButtons(true);
  w->Label4->setText(QStringLiteral("1234567 / 1234567"));
  w->Label5->setText(QStringLiteral("1234.56 Mb/Sec"));
  w->Label9->setText(QStringLiteral("1234567 MB"));
}

// The report after a run of a few million files and several terabytes.
void FillWideReport(TForm2* report) {
  RunState.TotalCount = 1234567;
  RunState.CopyCount = 1234000;
  RunState.PassCount = 500;
  RunState.TotalBytes = 9'876'543'210'000ull;
  RunState.CopyBytes = 9'876'000'000'000ull;
  RunState.RunBeginTime = 0;
  RunState.RunEndTime = 3'999'999'000u;
  RunState.TransferRate = 1234.0;
  report->Fill();
}

}  // namespace

class LayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() {
    windows_.reset();
    qunsetenv("VIREON_NO_TAHOMA");
  }

  // The checks themselves: a caption wider than its button, a control outside its parent and two
  // labels on one line are all reported, each once.
  void faultsAreSeen() {
    QWidget window;
    window.setFixedSize(200, 60);
    auto* narrow = new QPushButton(QStringLiteral("Make Folder"), &window);
    narrow->setObjectName(QStringLiteral("narrow"));
    narrow->setGeometry(4, 4, 20, 25);
    auto* outside = new QPushButton(QStringLiteral("OK"), &window);
    outside->setObjectName(QStringLiteral("outside"));
    outside->setGeometry(180, 4, 75, 25);
    auto* first = new QLabel(QStringLiteral("Remain"), &window);
    first->setObjectName(QStringLiteral("first"));
    first->move(40, 40);
    first->adjustSize();
    auto* second = new QLabel(QStringLiteral("Remain"), &window);
    second->setObjectName(QStringLiteral("second"));
    second->move(40 + first->width() / 2, 40);
    second->adjustSize();
    const QStringList faults = LayoutFaults(&window);
    QCOMPARE(faults.size(), 3);
    QVERIFY(faults[0].startsWith(QStringLiteral("narrow: text")));
    QCOMPARE(faults[1], QStringLiteral("outside lies outside QWidget"));
    QCOMPARE(faults[2], QStringLiteral("first \"Remain\" runs into second \"Remain\""));
  }

  void scaleTakesTheWholeLayout() {
    const double scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                             ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                             : 1.0;
    windows_ = std::make_unique<Windows>();
    TForm1* w = windows_->main();
    QCOMPARE(w->devicePixelRatioF(), scale);
    // The layout keeps its pixel sizes; the screen draws each of them scale times as large.
    QCOMPARE(w->size(), QSize(TForm1::kClientWidth, TForm1::kIdleClientHeight));
    const QPixmap picture = w->grab();
    QCOMPARE(picture.size(), w->size() * scale);
  }

  void everythingFits_data() {
    QTest::addColumn<bool>("tahoma");
    QTest::addColumn<QString>("view");
    for (bool tahoma : {true, false}) {
      for (const char* view : {"idle", "run", "report", "folder window"}) {
        QTest::addRow("%s, %s", tahoma ? "Tahoma" : "stand-in sans", view)
            << tahoma << QString::fromLatin1(view);
      }
    }
  }

  void everythingFits() {
    QFETCH(bool, tahoma);
    QFETCH(QString, view);
    if (!tahoma) qputenv("VIREON_NO_TAHOMA", "1");
    if (tahoma && !UsingTahoma()) QSKIP("Tahoma is not installed (Debian: fonts-wine)");
    windows_ = std::make_unique<Windows>();
    TForm1* main = windows_->main();
    QCOMPARE(QFontInfo(main->font()).family() == QLatin1String("Tahoma"), tahoma);

    QWidget* window = main;
    if (view == QLatin1String("run")) {
      ShowBusyRunView(main);
    } else if (view == QLatin1String("report")) {
      FillWideReport(windows_->report());
      window = windows_->report();
    } else if (view == QLatin1String("folder window")) {
      Form3->Tag = 1;  // "Make Folder" shows
      window = Form3;
    }
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const QStringList faults = LayoutFaults(window);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("\n"))));
  }

 private:
  std::unique_ptr<Windows> windows_;
};

VIREON_TEST_MAIN(LayoutTest)
#include "layout_test.moc"
