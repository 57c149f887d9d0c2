// Folders dragged from a file manager onto the main window's fields, as the file manager sends
// them: a text/uri-list of percent-encoded file URLs, offering copy, move and link. One local
// folder goes in as a picked folder does, bytes that are not UTF-8 included, and the start rule
// follows; a file, several items, a folder that is not there and anything not local are refused
// as they enter, and the field's text stays as it was.
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <memory>

#include "tests/temp_tree.h"
#include "tests/ui/qt_test_helpers.h"
#include "ui/Vireon1.h"
#include "ui/folder_field.h"

namespace {

constexpr Qt::DropActions kFileManagerOffers = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;

// "café" as UTF-8, and a name whose byte 0xE9 is Latin-1 and no UTF-8 at all.
const QByteArray kUtf8Name("caf\xc3\xa9");
const QByteArray kLatin1Name("caf\xe9");

QString Shown(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// The URL a file manager gives for a native path: its bytes percent-encoded as they are.
QUrl FileUrl(const QByteArray& path) {
  return QUrl::fromEncoded("file://" + path.toPercentEncoding("/"));
}

// What a file manager puts in a drag: the URLs, and the same as plain text for programs that take
// text alone, which a line edit would insert.
std::unique_ptr<QMimeData> FileManagerData(const QList<QUrl>& urls) {
  auto data = std::make_unique<QMimeData>();
  QStringList lines;
  for (const QUrl& url : urls) lines << url.toString();
  data->setUrls(urls);
  data->setText(lines.join(QLatin1Char('\n')));
  return data;
}

// What a drag event for field says once it has been delivered.
struct Delivered {
  bool accepted;
  Qt::DropAction action;
};

template <typename Event>
Delivered Send(QLineEdit* field, const QMimeData& data) {
  Event event(field->rect().center(), kFileManagerOffers, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(field, &event);
  return {event.isAccepted(), event.dropAction()};
}

}  // namespace

class FolderDropTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    tree_ = std::make_unique<TempTree>();
    for (const char* folder : {"src", "dst", "src/inner"}) tree_->MakeFolder(folder);
    tree_->MakeFolder(kUtf8Name.toStdString());
    tree_->MakeFolder(kLatin1Name.toStdString());
    tree_->WriteFile("note.txt", "not a folder");
    windows_ = std::make_unique<Windows>();
  }

  void cleanup() {
    windows_.reset();
    tree_.reset();
  }

  // items are names under the tree, or whole URLs where they hold "://". other is the folder in
  // the other field. taken is the folder expected in the field, "" for a refused drag.
  void dropOntoField_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArrayList>("items");
    QTest::addColumn<QByteArray>("other");
    QTest::addColumn<QByteArray>("taken");
    QTest::addColumn<bool>("startEnabled");

    const QString source = QStringLiteral("Edit1");
    const QString dest = QStringLiteral("Edit2");
    QTest::newRow("folder onto source") << source << QByteArrayList{"src"} << QByteArray("dst")
                                        << QByteArray("src") << true;
    QTest::newRow("folder onto destination") << dest << QByteArrayList{"dst"} << QByteArray("src")
                                             << QByteArray("dst") << true;
    QTest::newRow("folder URL ending in a slash")
        << dest << QByteArrayList{"src/inner/"} << QByteArray("src") << QByteArray("src/inner")
        << true;
    QTest::newRow("folder named in UTF-8") << source << QByteArrayList{kUtf8Name}
                                           << QByteArray("dst") << kUtf8Name << true;
    QTest::newRow("folder named in Latin-1") << source << QByteArrayList{kLatin1Name}
                                             << QByteArray("dst") << kLatin1Name << true;
    QTest::newRow("the folder the other field names")
        << source << QByteArrayList{"dst"} << QByteArray("dst") << QByteArray("dst") << false;
    QTest::newRow("file") << source << QByteArrayList{"note.txt"} << QByteArray("dst")
                          << QByteArray() << false;
    QTest::newRow("two folders") << dest << QByteArrayList{"src", "dst"} << QByteArray("src")
                                 << QByteArray() << false;
    QTest::newRow("folder that is not there") << source << QByteArrayList{"gone"}
                                              << QByteArray("dst") << QByteArray() << false;
    QTest::newRow("web address") << source << QByteArrayList{"https://example.com/x"}
                                 << QByteArray("dst") << QByteArray() << false;
    QTest::newRow("folder on another host") << dest << QByteArrayList{"file://elsewhere/tmp"}
                                            << QByteArray("src") << QByteArray() << false;
    QTest::newRow("no item") << dest << QByteArrayList{} << QByteArray("src") << QByteArray()
                             << false;
  }

  void dropOntoField() {
    QFETCH(QString, field);
    QFETCH(QByteArrayList, items);
    QFETCH(QByteArray, other);
    QFETCH(QByteArray, taken);
    QFETCH(bool, startEnabled);
    TForm1* w = windows_->main();
    QLineEdit* target = field == QLatin1String("Edit1") ? w->Edit1 : w->Edit2;
    QLineEdit* beside = target == w->Edit1 ? w->Edit2 : w->Edit1;
    QTest::keyClicks(beside, Shown(tree_->Path(other.toStdString()) + "/"));
    QVERIFY(!w->Button4->isEnabled());

    QList<QUrl> urls;
    for (const QByteArray& item : items) {
      const QByteArray path = QByteArray::fromStdString(tree_->Path(item.toStdString()));
      urls << (item.contains("://") ? QUrl::fromEncoded(item) : FileUrl(path));
    }
    const std::unique_ptr<QMimeData> made = FileManagerData(urls);
    const QMimeData& data = *made;

    const Delivered enter = Send<QDragEnterEvent>(target, data);
    QCOMPARE(enter.accepted, !taken.isEmpty());
    if (taken.isEmpty()) {
      // Refused at the door: the field does not show itself as a place to drop, and nothing it
      // is handed after that changes it.
      Send<QDropEvent>(target, data);
      QCOMPARE(target->text(), QString());
      QVERIFY(!w->Button4->isEnabled());
      return;
    }
    // Only the name is taken, so the file manager is never asked to move anything.
    QCOMPARE(enter.action, Qt::CopyAction);
    const Delivered move = Send<QDragMoveEvent>(target, data);
    QVERIFY(move.accepted);
    QCOMPARE(move.action, Qt::CopyAction);
    const Delivered drop = Send<QDropEvent>(target, data);
    QVERIFY(drop.accepted);
    QCOMPARE(drop.action, Qt::CopyAction);

    const QByteArray expected = QByteArray::fromStdString(tree_->Path(taken.toStdString())) + '/';
    QCOMPARE(target->text(), QFile::decodeName(expected));
    QCOMPARE(FolderBytes(target), expected);
    QCOMPARE(w->Button4->isEnabled(), startEnabled);
  }

  // The field's own drop of text still works where no URL comes with it.
  void droppedPlainTextIsTheFieldsOwn() {
    TForm1* w = windows_->main();
    QMimeData data;
    data.setText(Shown(tree_->Path("src/")));
    QVERIFY(Send<QDragEnterEvent>(w->Edit1, data).accepted);
    Send<QDropEvent>(w->Edit1, data);
    QCOMPARE(w->Edit1->text(), Shown(tree_->Path("src/")));
  }

  // A folder that goes between the drag's entering and its drop is not put in the field.
  void aFolderGoneByTheDropIsRefused() {
    TForm1* w = windows_->main();
    const std::string folder = tree_->MakeFolder("brief");
    const auto data = FileManagerData({FileUrl(QByteArray::fromStdString(folder))});
    QVERIFY(Send<QDragEnterEvent>(w->Edit2, *data).accepted);
    QVERIFY(QDir().rmdir(QFile::decodeName(QByteArray::fromStdString(folder))));
    QVERIFY(!Send<QDropEvent>(w->Edit2, *data).accepted);
    QCOMPARE(w->Edit2->text(), QString());
  }

  // Both folders dropped, the one not in UTF-8 as the source, and Start copies from it.
  void aRunFromADroppedFolderNotInUtf8() {
    const std::string source = tree_->Path(kLatin1Name.toStdString());
    tree_->WriteFile(kLatin1Name.toStdString() + "/f\xe8te.txt", "party");
    TForm1* w = windows_->main();
    for (const auto& [field, folder] :
         {std::pair{w->Edit1, source}, std::pair{w->Edit2, tree_->Path("dst")}}) {
      const auto data = FileManagerData({FileUrl(QByteArray::fromStdString(folder))});
      QVERIFY(Send<QDragEnterEvent>(field, *data).accepted);
      QVERIFY(Send<QDropEvent>(field, *data).accepted);
    }
    QVERIFY(w->Button4->isEnabled());
    bool answered = false;
    auto answer = AnswerModal(&answered);
    Click(w->Button4);
    QVERIFY(answered);
    QCOMPARE(ReadWholeFile(tree_->Path("dst/f\xe8te.txt")), std::string("party"));
  }

 private:
  std::unique_ptr<TempTree> tree_;
  std::unique_ptr<Windows> windows_;
};

VIREON_TEST_MAIN(FolderDropTest)
#include "folder_drop_test.moc"
