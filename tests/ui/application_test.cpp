// The application object: an exception that escapes an event handler is shown in a critical box
// captioned with the application title, and the program goes on.
#include <QMessageBox>
#include <QPushButton>
#include <stdexcept>

#include "tests/ui/qt_test_helpers.h"

class ApplicationTest : public QObject {
  Q_OBJECT

 private slots:
  void errorBoxForAnEscapedException() {
    QPushButton button(QStringLiteral("throw"));
    int clicks = 0;
    connect(&button, &QPushButton::clicked, [&] {
      ++clicks;
      throw std::runtime_error("disk on fire");
    });
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool answered = false;
    auto answer = AnswerModal(&answered, [&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      caption = modal->windowTitle();
      if (box) {
        text = box->text();
        icon = box->icon();
      }
    });
    Click(&button);
    QVERIFY(answered);
    QCOMPARE(caption, QString::fromLatin1(VireonApplication::kTitle));
    QCOMPARE(text, QStringLiteral("disk on fire"));
    QCOMPARE(icon, QMessageBox::Critical);
    // The program goes on: the same button works, and fails, again.
    answer = AnswerModal(&answered);
    Click(&button);
    QVERIFY(answered);
    QCOMPARE(clicks, 2);
  }

};

VIREON_TEST_MAIN(ApplicationTest)
#include "application_test.moc"
