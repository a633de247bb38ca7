/*
 * Asks the accessibility text interfaces of a live MainWindow's fields for text items and checks
 * each answer against the field's own text. The test cases set a field, fetch its interface
 * through textOf() and put their questions through ask(), which turns a direction into the
 * matching Qt call. Around the window tests a Watchdog thread waits beside the test thread and
 * aborts the process if the questions take too long, since a call that hangs cannot be interrupted
 * from its own thread. A window and its stage are built afresh for each test and data row.
 */
#include "mainwindow.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QAccessible>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using WindowProbe::child;

namespace {

// A question that never returns would hold the whole test run until CI gives up on it; the
// watchdog ends the run at once, as a failure that names the question.
class Watchdog
{
public:
    // The limit runs from construction and covers all the questions asked during the object's
    // life; asking() changes the name in the report but does not restart the clock.
    explicit Watchdog(std::chrono::seconds limit)
        : guard([this, limit] {
            // wait_for releases this lock while it sleeps and holds it again when it returns, so
            // question can be read below without a race.
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate absorbs spurious wakeups: the result is false only when the limit has
            // passed and done is still unset. qFatal then ends the process from this thread, even
            // while the test thread is stuck inside a question.
            if (!finished.wait_for(lock, limit, [this] { return done; }))
                qFatal("FAIL: no answer within %lld s to %s", qlonglong(limit.count()),
                       qPrintable(question));
        })
    {
    }
    // Also runs when a failed QVERIFY returns early from a test, so the guard thread is stopped on
    // that path too.
    ~Watchdog()
    {
        {
            // Setting done under the mutex keeps the guard from testing the flag, missing the
            // change and then sleeping through the notification.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_one();
        // The thread uses the members of this object, so it has to end before they are destroyed;
        // destroying a std::thread that is still joinable would terminate the program.
        guard.join();
    }
    // The guard thread holds a pointer to this very object, so a copy could not share it.
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // Call it before the question is put, or a hang would be reported under the name of the
    // previous one.
    void asking(const QString &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        question = what;
    }

private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    QString question;
    // Declared last because members are built in this order: the thread starts at once and needs
    // the mutex, the condition variable, done and question to exist already.
    std::thread guard;
};

// One answer: the text and the half-open range it claims to cover. In "abc def" the word "def" has
// start 4 and end 7.
struct Item
{
    QString text;
    int start;
    int end;
};

enum class Direction { At, Before, After };

const char *directionName(Direction direction)
{
    switch (direction) {
    case Direction::At: return "at";
    case Direction::Before: return "before";
    case Direction::After: return "after";
    }
    // Reached by no enumerator. With no default label in the switch, a compiler can warn when an
    // enumerator is added and not handled.
    return "";
}

const char *boundaryName(QAccessible::TextBoundaryType boundary)
{
    switch (boundary) {
    case QAccessible::CharBoundary: return "character";
    case QAccessible::WordBoundary: return "word";
    case QAccessible::SentenceBoundary: return "sentence";
    case QAccessible::ParagraphBoundary: return "paragraph";
    case QAccessible::LineBoundary: return "line";
    case QAccessible::NoBoundary: return "no boundary";
    }
    return "";
}

Item ask(QAccessibleTextInterface *text, Direction direction, int offset,
         QAccessible::TextBoundaryType boundary)
{
    // The offsets start at -2, which no test accepts, so an interface that never writes them
    // cannot pass for one that answers -1 for no item.
    Item item{QString(), -2, -2};
    switch (direction) {
    case Direction::At:
        item.text = text->textAtOffset(offset, boundary, &item.start, &item.end);
        break;
    case Direction::Before:
        item.text = text->textBeforeOffset(offset, boundary, &item.start, &item.end);
        break;
    case Direction::After:
        item.text = text->textAfterOffset(offset, boundary, &item.start, &item.end);
        break;
    }
    return item;
}

// Both exhaustive loops run over this table; a boundary type left out here goes untested.
const QAccessible::TextBoundaryType everyBoundary[] = {
    QAccessible::CharBoundary,   QAccessible::WordBoundary, QAccessible::SentenceBoundary,
    QAccessible::ParagraphBoundary, QAccessible::LineBoundary, QAccessible::NoBoundary};

} // namespace

// What a screen reader asks of the window's text fields as the caret moves: every text
// item at, before and after every offset, including the end, answered and consistent.
class TestAccessibleText : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase() once, and init() and cleanup() around each test and each data
    // row. A slot ending in _data fills the table for the test of the same name.
    void initTestCase();
    void init();
    void cleanup();

    void everyQuestionIsAnswered_data();
    void everyQuestionIsAnswered();
    void theEndGivesTheLastItem_data();
    void theEndGivesTheLastItem();
    void passwordsAreNotGivenOut();

private:
    // Returns null when the widget has no accessible interface or that interface offers no text.
    // The accessibility framework keeps ownership, so callers must not delete the result.
    QAccessibleTextInterface *textOf(const char *objectName);
    void setText(const char *objectName, const QString &text);

    std::unique_ptr<WindowStage> stage;
    std::unique_ptr<MainWindow> window;
};

void TestAccessibleText::initTestCase()
{
    prepareTestEnvironment();
}

void TestAccessibleText::init()
{
    stage = std::make_unique<WindowStage>();
    window = std::make_unique<MainWindow>();
}

void TestAccessibleText::cleanup()
{
    // The reverse of the order in init(): the window goes while the stage it was opened on still
    // stands.
    window.reset();
    stage.reset();
}

QAccessibleTextInterface *TestAccessibleText::textOf(const char *objectName)
{
    QAccessibleInterface *accessible =
        QAccessible::queryAccessibleInterface(child<QWidget>(*window, objectName));
    return accessible ? accessible->textInterface() : nullptr;
}

void TestAccessibleText::setText(const char *objectName, const QString &text)
{
    // The widget's class decides how the text gets in. A spin box takes a number, so "12.5" is set
    // as the value 12.5 and the field words it itself. A name passed here must belong to a line
    // edit, a double spin box or a plain text edit.
    QWidget *widget = child<QWidget>(*window, objectName);
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        edit->setText(text);
    else if (auto *spinBox = qobject_cast<QDoubleSpinBox *>(widget))
        spinBox->setValue(text.toDouble());
    else
        qobject_cast<QPlainTextEdit *>(widget)->setPlainText(text);
}

void TestAccessibleText::everyQuestionIsAnswered_data()
{
    QTest::addColumn<QByteArray>("field");
    // A null text leaves the field as the window opens it.
    QTest::addColumn<QString>("text");

    QTest::newRow("address as it opens") << QByteArray("lineEditAddress") << QString();
    QTest::newRow("address, two words") << QByteArray("lineEditAddress") << "abc def";
    QTest::newRow("address, space at the end") << QByteArray("lineEditAddress") << "abc def ";
    QTest::newRow("address, sentences") << QByteArray("lineEditAddress") << "One. Two two. x";
    // An empty literal is not a null string, so here setText() does run and clears the field,
    // unlike in the first row.
    QTest::newRow("address, empty") << QByteArray("lineEditAddress") << "";
    QTest::newRow("amount") << QByteArray("spinBoxAmount") << "12.5";
    QTest::newRow("log, two lines")
        << QByteArray("textEditLog")
        << "[RPC Node Error]: Connection refused\n[RPC Success] Balance verified via node runtime.";
    QTest::newRow("log, empty") << QByteArray("textEditLog") << "";
}

void TestAccessibleText::everyQuestionIsAnswered()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, text);
    if (!text.isNull())
        setText(field.constData(), text);
    QAccessibleTextInterface *accessibleText = textOf(field.constData());
    QVERIFY(accessibleText);
    const int length = accessibleText->characterCount();
    // Taken once as the reference for the answers below. The loop does not return to the event
    // loop, so no reply from the node can change the log in between.
    const QString whole = accessibleText->text(0, length);

    Watchdog watchdog(std::chrono::seconds(10));
    for (QAccessible::TextBoundaryType boundary : everyBoundary) {
        for (Direction direction : {Direction::At, Direction::Before, Direction::After}) {
            // The end counts as an offset, since the caret can stand there: "abc def" has 7
            // characters and 8 offsets, which makes 8 x 3 x 6 = 144 questions.
            for (int offset = 0; offset <= length; ++offset) {
                const QString question = QStringLiteral("%1: the %2 %3 offset %4 of %5")
                                             .arg(QString::fromLatin1(field),
                                                  QString::fromLatin1(boundaryName(boundary)),
                                                  QString::fromLatin1(directionName(direction)))
                                             .arg(offset)
                                             .arg(length);
                watchdog.asking(question);
                const Item item = ask(accessibleText, direction, offset, boundary);
                // An empty answer means there is no such item, and its offsets are not checked.
                if (item.text.isEmpty())
                    continue;
                // What is given is what lies between the offsets given with it.
                QVERIFY2(item.start >= 0 && item.end <= length && item.start < item.end,
                         qPrintable(question));
                // mid() takes a length, not an end: for "def" at 4 to 7 this compares with mid(4,
                // 3).
                QVERIFY2(item.text == whole.mid(item.start, item.end - item.start),
                         qPrintable(question));
            }
        }
    }
}

void TestAccessibleText::theEndGivesTheLastItem_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("boundary");
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("start");

    // The word starts at 4 and ends at the text's length, 7; the test derives the end itself, so
    // the table holds just the start.
    QTest::newRow("address, word") << QByteArray("lineEditAddress") << "abc def"
                                   << int(QAccessible::WordBoundary) << "def" << 4;
    // The trailing space is an item of its own, from 3 to 4, not part of "abc".
    QTest::newRow("address, space") << QByteArray("lineEditAddress") << "abc "
                                    << int(QAccessible::WordBoundary) << " " << 3;
    QTest::newRow("address, sentence") << QByteArray("lineEditAddress") << "One. Two"
                                       << int(QAccessible::SentenceBoundary) << "Two" << 5;
    // The decimal point does not split the number into two words, so the item covers the whole
    // field.
    QTest::newRow("amount, word") << QByteArray("spinBoxAmount") << "2.25"
                                  << int(QAccessible::WordBoundary) << "2.25" << 0;
    // With no text there is no item, and both offsets have to come back as -1.
    QTest::newRow("address, empty") << QByteArray("lineEditAddress") << ""
                                    << int(QAccessible::WordBoundary) << "" << -1;
}

// End puts the caret after the last character, and the reader asks what lies there.
void TestAccessibleText::theEndGivesTheLastItem()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, text);
    QFETCH(int, boundary);
    QFETCH(QString, item);
    QFETCH(int, start);
    setText(field.constData(), text);
    QAccessibleTextInterface *accessibleText = textOf(field.constData());
    QVERIFY(accessibleText);

    Watchdog watchdog(std::chrono::seconds(10));
    watchdog.asking(QStringLiteral("the item at the end of ") + QString::fromLatin1(field));
    const int end = accessibleText->characterCount();
    // Offset -1 has to give the same answer as the offset just past the last character.
    for (int offset : {end, -1}) {
        const Item answer = ask(accessibleText, Direction::At, offset,
                                QAccessible::TextBoundaryType(boundary));
        QCOMPARE(answer.text, item);
        QCOMPARE(answer.start, start);
        QCOMPARE(answer.end, item.isEmpty() ? -1 : end);
    }
}

// The credentials dialog's password field is a line edit too: what is typed there stays
// out of every answer.
void TestAccessibleText::passwordsAreNotGivenOut()
{
    // A line edit on its own is enough here; neither the window nor the credentials dialog is
    // opened.
    QLineEdit password(QStringLiteral("secret words"));
    password.setEchoMode(QLineEdit::Password);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&password);
    QVERIFY(accessible->state().passwordEdit);
    QAccessibleTextInterface *text = accessible->textInterface();
    QVERIFY(text);
    // The password could get out by three routes: the value, the whole text, and the items asked
    // for one by one. Each is checked.
    QVERIFY(accessible->text(QAccessible::Value).isEmpty());
    QVERIFY(text->text(0, text->characterCount()).isEmpty());
    for (QAccessible::TextBoundaryType boundary : everyBoundary) {
        for (Direction direction : {Direction::At, Direction::Before, Direction::After}) {
            // The character count need not be zero for a password field, so the offsets are walked
            // although the text is withheld.
            for (int offset = 0; offset <= text->characterCount(); ++offset)
                QVERIFY(ask(text, direction, offset, boundary).text.isEmpty());
        }
    }
}

QTEST_MAIN(TestAccessibleText)
#include "tst_accessibletext.moc"
