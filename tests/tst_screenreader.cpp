/*
 * Puts to the window's widgets the questions a screen reader puts, and checks the answers, the
 * announcements, and what keys do to menus, fields and focus. Before each row init() starts a
 * server and then a MainWindow, and waits until the start's balance is in the log. The text tests
 * go through ask(), which turns a direction, an offset and a boundary into one interface call,
 * under a Watchdog that ends the run if a call hangs; toolkitAnswer() supplies the expected item.
 * Tests about focus, keys and announcements mostly begin with showAndFocusSend(), which needs an
 * active window.
 */
#include "accessibility.h"
#include "credentialsdriver.h"
#include "mainwindow.h"
#include "nodecredentials.h"
#include "rpcclient.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QAccessible>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBoundaryFinder>
#include <QSet>
#include <QSignalSpy>
#include <QStyle>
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
    // The limit covers the whole life of the object, not one question: asking() changes the name
    // in the message and does not restart the clock. The thread starts here, in the initialiser
    // list, and uses the members declared above it.
    explicit Watchdog(std::chrono::seconds limit)
        : guard([this, limit] {
            // The wait gives the mutex up while it sleeps, so asking() can take it, and holds it
            // again on return, so the question can be read for the message.
            std::unique_lock<std::mutex> lock(mutex);
            // With the predicate a spurious wake-up is ignored, and a done that was set before the
            // wait began is still noticed. False means the time ran out with done unset. qFatal()
            // then aborts the process from this thread, since the test's own thread is stuck
            // inside the question and cannot fail by itself.
            if (!finished.wait_for(lock, limit, [this] { return done; }))
                qFatal("FAIL: no answer within %lld s to %s", qlonglong(limit.count()),
                       qPrintable(question));
        })
    {
    }
    // Tells the thread to stop and waits for it. Without the join the std::thread would be
    // destroyed while still joinable, which terminates the program.
    ~Watchdog()
    {
        {
            // The inner block releases the mutex before the notification, so the woken thread does
            // not run straight into a lock still held.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_one();
        guard.join();
    }
    // The thread holds a pointer to this object, so a copy could not take it over.
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void asking(const QString &what)
    {
        // The name is written by the test's thread and read by the guard thread, so both do it
        // under the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        question = what;
    }

private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    QString question;
    // Must stay the last member. Members are built in the order of declaration, and the thread may
    // lock the mutex and read done as soon as it exists.
    std::thread guard;
};

// One answer: the text and the range it was said to come from, with end just past the last
// character. In "abc def" the last word is "def" from 4 to 7. An answer without an item has -1 for
// both offsets.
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
    // -2 is neither an offset nor the -1 of an answer without an item, so an implementation that
    // leaves the offsets unset shows up in the comparisons.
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

// The text tests go through this list in each direction, so a boundary added here is tested by all
// three of them.
const QAccessible::TextBoundaryType everyBoundary[] = {
    QAccessible::CharBoundary,   QAccessible::WordBoundary, QAccessible::SentenceBoundary,
    QAccessible::ParagraphBoundary, QAccessible::LineBoundary, QAccessible::NoBoundary};

// The toolkit's own answers. Its line edit hands every boundary question about its text to
// these defaults, so they answer as the toolkit does wherever it answers at all; they never
// return when asked for the word or sentence at the very end of a text.
class ToolkitAnswers : public QAccessibleTextInterface
{
public:
    explicit ToolkitAnswers(const QString &text)
        : whole(text)
    {
    }

    // The boundary questions are not overridden: the inherited defaults work them out from this
    // method and characterCount(). The end offset is exclusive.
    QString text(int startOffset, int endOffset) const override
    {
        return whole.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(whole.size()); }

    // From here on the overrides exist to make the class concrete. The boundary defaults need the
    // text and its length, so a model without selection, caret or geometry is enough.
    void selection(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        return QString();
    }

private:
    QString whole;
};

// True for the two kinds of question that toolkitAnswer() cannot pass on unchanged at some
// offsets: the word and the sentence at an offset.
bool searchesAnItem(Direction direction, QAccessible::TextBoundaryType boundary)
{
    return direction == Direction::At
           && (boundary == QAccessible::WordBoundary || boundary == QAccessible::SentenceBoundary);
}

// At position 0 the finder reports neither the start nor the end of an item when the text opens
// with something outside words. For words "(a) b" gives true and "abc" gives false. A boundary
// other than the word is treated as the sentence, and the one caller passes no third kind.
bool beginsWithNoItem(const QString &text, QAccessible::TextBoundaryType boundary)
{
    QTextBoundaryFinder finder(boundary == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                                     : QTextBoundaryFinder::Sentence,
                               text);
    finder.setPosition(0);
    return !text.isEmpty()
           && !(finder.boundaryReasons()
                & (QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem));
}

// What the toolkit gives where it answers at all. It never answers the item at the very end,
// where the item the text ends with is expected, as it gives for the last character; nor at
// offset 0 of a text that begins with no item (a space, a bracket), where what lies before
// the first item is expected, as it gives for the next character when that is inside it.
Item toolkitAnswer(QAccessibleTextInterface *toolkit, const QString &text, Direction direction,
                   int offset, QAccessible::TextBoundaryType boundary)
{
    // Characters, paragraphs and lines, and whatever lies before or after an offset, go to the
    // toolkit as they are.
    if (!searchesAnItem(direction, boundary))
        return ask(toolkit, direction, offset, boundary);
    const int length = int(text.size());
    // For "abc def" the end is 7, so the toolkit is asked about 6 and gives "def", 4 to 7. An
    // offset of -1 is treated as another name for the end.
    if (offset == length || offset == -1)
        return ask(toolkit, direction, length - 1, boundary);
    // What is left is offset 0 of a text that opens outside an item. With fewer than two
    // characters there is no character at offset 1 to learn from.
    if (offset != 0 || length < 2 || !beginsWithNoItem(text, boundary))
        return ask(toolkit, direction, offset, boundary);
    // In "(a) b" offset 1 lies in the word "a", which starts at 1, so the expected item is "("
    // from 0 to 1. If the next character also lies before the first item, as with two leading
    // spaces, its own stretch starts at 0 and that stretch's end is taken.
    const Item next = ask(toolkit, direction, 1, boundary);
    const int end = next.start > 0 ? next.start : next.end;
    return Item{text.left(end), 0, end};
}

} // namespace

// What a screen reader asks of the window's text fields as the caret moves: every text
// item at, before and after every offset, including the end, answered and consistent.
class TestScreenReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyQuestionIsAnswered_data();
    void everyQuestionIsAnswered();
    void answersAsTheToolkitDoes_data();
    void answersAsTheToolkitDoes();
    void theEndGivesTheLastItem_data();
    void theEndGivesTheLastItem();
    void passwordsAreNotGivenOut_data();
    void passwordsAreNotGivenOut();
    void anEmptyFieldIsDescribedByItsPlaceholder();
    void eachLogLineIsAnnouncedOnce_data();
    void eachLogLineIsAnnouncedOnce();
    void noticesAreAnnouncedLikeReplies();
    void whatCameBeforeTheWindowWasActiveIsHeardAfterItsFocus();
    void f10OpensTheMenuBar();
    void oneEscapeLeavesTheMenuBar_data();
    void oneEscapeLeavesTheMenuBar();
    void theAltOfAltSLeavesItsMenuOpen();
    void quitClosesTheWindow();
    void noUnclaimedAltLetterTypesIntoAField_data();
    void noUnclaimedAltLetterTypesIntoAField();
    void aDialogNoticeIsAnnouncedAndDescribed();
    void tabStopsAtTheChosenSource();
    void theTabBarCountsItsTabs();

private:
    void showAndFocusSend();

    QAccessibleTextInterface *textOf(const char *objectName);
    void setText(const char *objectName, const QString &text);

    // Declared before the window, so the server it holds also outlives the window when the members
    // are destroyed in reverse order.
    std::unique_ptr<WindowStage> stage;
    std::unique_ptr<MainWindow> window;
};

void TestScreenReader::initTestCase()
{
    prepareTestEnvironment();
}

void TestScreenReader::init()
{
    stage = std::make_unique<WindowStage>();
    // Set before the window is made, because the window asks for the balance as it starts, and
    // without a responder the request would stay unanswered.
    stage->server.setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":12.5})");
    });
    window = std::make_unique<MainWindow>();
    // The start's balance reply is in, so that what follows is the test's own.
    QTRY_VERIFY(!child<QPlainTextEdit>(*window, "textEditLog")->toPlainText().isEmpty());
}

void TestScreenReader::cleanup()
{
    // The window goes first, while the server it talks to is still there.
    window.reset();
    stage.reset();
}

// Gives null if the widget has no accessible interface or that interface has no text part, and the
// callers check for it. Qt keeps and owns the interface, so the result must not be deleted.
QAccessibleTextInterface *TestScreenReader::textOf(const char *objectName)
{
    QAccessibleInterface *accessible =
        QAccessible::queryAccessibleInterface(child<QWidget>(*window, objectName));
    return accessible ? accessible->textInterface() : nullptr;
}

// Fills a field the way its type allows. A spin box is given the number, so what it then shows is
// its own formatting of it; the tests read the text back through the interface instead of relying
// on the row. A widget that is neither a line edit nor a spin box is taken to be the log's
// QPlainTextEdit.
void TestScreenReader::setText(const char *objectName, const QString &text)
{
    QWidget *widget = child<QWidget>(*window, objectName);
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        edit->setText(text);
    else if (auto *spinBox = qobject_cast<QDoubleSpinBox *>(widget))
        spinBox->setValue(text.toDouble());
    else
        qobject_cast<QPlainTextEdit *>(widget)->setPlainText(text);
}

void TestScreenReader::everyQuestionIsAnswered_data()
{
    QTest::addColumn<QByteArray>("field");
    // A null text leaves the field as the window opens it.
    QTest::addColumn<QString>("text");

    QTest::newRow("address as it opens") << QByteArray("lineEditAddress") << QString();
    QTest::newRow("address, two words") << QByteArray("lineEditAddress") << "abc def";
    QTest::newRow("address, space at the end") << QByteArray("lineEditAddress") << "abc def ";
    QTest::newRow("address, sentences") << QByteArray("lineEditAddress") << "One. Two two. x";
    // An empty literal gives a QString that is empty but not null, so this row does set the field,
    // unlike the first one.
    QTest::newRow("address, empty") << QByteArray("lineEditAddress") << "";
    QTest::newRow("amount") << QByteArray("spinBoxAmount") << "12.5";
    // The line break gives the log two paragraphs, so the paragraph and line questions have
    // something to tell apart.
    QTest::newRow("log, two lines")
        << QByteArray("textEditLog")
        << "[RPC Node Error]: Connection refused\n[RPC Success] Balance verified via node runtime.";
    QTest::newRow("log, empty") << QByteArray("textEditLog") << "";
}

void TestScreenReader::everyQuestionIsAnswered()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, text);
    if (!text.isNull())
        setText(field.constData(), text);
    QAccessibleTextInterface *accessibleText = textOf(field.constData());
    QVERIFY(accessibleText);
    const int length = accessibleText->characterCount();
    const QString whole = accessibleText->text(0, length);

    // One watchdog serves the whole row, so all its questions together have ten seconds.
    Watchdog watchdog(std::chrono::seconds(10));
    for (QAccessible::TextBoundaryType boundary : everyBoundary) {
        for (Direction direction : {Direction::At, Direction::Before, Direction::After}) {
            // The end itself is included: for "abc def" the offsets run from 0 to 7, and 7 is
            // where the caret stands after the End key.
            for (int offset = 0; offset <= length; ++offset) {
                const QString question = QStringLiteral("%1: the %2 %3 offset %4 of %5")
                                             .arg(QString::fromLatin1(field),
                                                  QString::fromLatin1(boundaryName(boundary)),
                                                  QString::fromLatin1(directionName(direction)))
                                             .arg(offset)
                                             .arg(length);
                // Named before it is asked, as a question that hangs gives no later chance to say
                // which one it was.
                watchdog.asking(question);
                const Item item = ask(accessibleText, direction, offset, boundary);
                // An empty answer passes here, since some questions have none, such as the word
                // before the first one. Which item is the right one is checked by the tests that
                // follow.
                if (item.text.isEmpty())
                    continue;
                // What is given is what lies between the offsets given with it.
                QVERIFY2(item.start >= 0 && item.end <= length && item.start < item.end,
                         qPrintable(question));
                QVERIFY2(item.text == whole.mid(item.start, item.end - item.start),
                         qPrintable(question));
            }
        }
    }
}

// These rows cover the line edit and the spin box. The log has none, as the defaults used for
// comparison are the ones the toolkit's line edit gives.
void TestScreenReader::answersAsTheToolkitDoes_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("text");

    const QByteArray address("lineEditAddress");
    QTest::newRow("words") << address << "pay to my friend now";
    QTest::newRow("an address") << address << "vlm10123456789abcdef0123456789abcdef01234567";
    QTest::newRow("space at the end") << address << "abc def ";
    // Begins and ends with spaces and has two in the middle, so it meets both special cases of
    // toolkitAnswer() for words: offset 0 outside an item, and the end.
    QTest::newRow("spaces around") << address << "  two  spaces  ";
    QTest::newRow("sentences") << address << "One. Two two. x";
    QTest::newRow("sentence ending it") << address << "Done. All sent.";
    QTest::newRow("punctuation") << address << "a,b;c-d (e) \"f\"";
    QTest::newRow("bracket first") << address << "(a) b";
    // With one character offset 0 is asked directly and offset 1 is already the end, so both must
    // give "x".
    QTest::newRow("one character") << address << "x";
    QTest::newRow("accents") << address << "naïve café über";
    QTest::newRow("empty") << address << "";
    QTest::newRow("amount") << QByteArray("spinBoxAmount") << "12.5";
}

// Every offset, the end and -1 included, every boundary, in every direction, the same item
// at the same offsets as the toolkit gives.
void TestScreenReader::answersAsTheToolkitDoes()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, text);
    setText(field.constData(), text);
    QAccessibleTextInterface *ours = textOf(field.constData());
    QVERIFY(ours);
    const int length = ours->characterCount();
    const QString whole = ours->text(0, length);
    // Built from the text the field reports, not from the row, so that the amount's own formatting
    // is the same on both sides.
    ToolkitAnswers toolkit(whole);

    Watchdog watchdog(std::chrono::seconds(10));
    for (QAccessible::TextBoundaryType boundary : everyBoundary) {
        for (Direction direction : {Direction::At, Direction::Before, Direction::After}) {
            for (int offset = -1; offset <= length; ++offset) {
                const QString question = QStringLiteral("%1 %2: the %3 %4 offset %5")
                                             .arg(QString::fromLatin1(field), text,
                                                  QString::fromLatin1(boundaryName(boundary)),
                                                  QString::fromLatin1(directionName(direction)))
                                             .arg(offset);
                watchdog.asking(question);
                const Item answer = ask(ours, direction, offset, boundary);
                // Asked under the same question name, so a hang on the toolkit's side would be
                // reported with it too.
                const Item expected = toolkitAnswer(&toolkit, whole, direction, offset, boundary);
                // The offsets are compared as well as the text, because the same word or space can
                // occur more than once in a field.
                QVERIFY2(answer.text == expected.text && answer.start == expected.start
                             && answer.end == expected.end,
                         qPrintable(QStringLiteral("%1 gave %2 (%3-%4), the toolkit %5 (%6-%7)")
                                        .arg(question, answer.text)
                                        .arg(answer.start)
                                        .arg(answer.end)
                                        .arg(expected.text)
                                        .arg(expected.start)
                                        .arg(expected.end)));
            }
        }
    }
}

void TestScreenReader::theEndGivesTheLastItem_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("boundary");
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("start");

    QTest::newRow("address, word") << QByteArray("lineEditAddress") << "abc def"
                                   << int(QAccessible::WordBoundary) << "def" << 4;
    // The last character is the space, so the item at the end is the space, 3 to 4, and not the
    // word before it.
    QTest::newRow("address, space") << QByteArray("lineEditAddress") << "abc "
                                    << int(QAccessible::WordBoundary) << " " << 3;
    // The second sentence starts at 5, after "One. " with its space, which belongs to the first.
    QTest::newRow("address, sentence") << QByteArray("lineEditAddress") << "One. Two"
                                       << int(QAccessible::SentenceBoundary) << "Two" << 5;
    // The point between digits does not break a word, so the whole amount is one item starting at
    // 0.
    QTest::newRow("amount, word") << QByteArray("spinBoxAmount") << "2.25"
                                  << int(QAccessible::WordBoundary) << "2.25" << 0;
    // Nothing lies at the end of an empty field, and both offsets are then -1 instead of 0.
    QTest::newRow("address, empty") << QByteArray("lineEditAddress") << ""
                                    << int(QAccessible::WordBoundary) << "" << -1;
}

// End puts the caret after the last character, and the reader asks what lies there.
void TestScreenReader::theEndGivesTheLastItem()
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
    // The end can be given as the length or as -1, and both must lead to the same item.
    for (int offset : {end, -1}) {
        const Item answer = ask(accessibleText, Direction::At, offset,
                                QAccessible::TextBoundaryType(boundary));
        QCOMPARE(answer.text, item);
        QCOMPARE(answer.start, start);
        // The item has to reach the very end of the text: for "abc def" it is 4 to 7.
        QCOMPARE(answer.end, item.isEmpty() ? -1 : end);
    }
}

void TestScreenReader::passwordsAreNotGivenOut_data()
{
    QTest::addColumn<int>("echoMode");
    QTest::addColumn<QString>("shown");
    // The mask character comes from the style in use, so the rows do not assume a particular one.
    const QChar mask(QApplication::style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter));
    // The password set in the test, "secret words", has 12 characters with its space, so 12 masks
    // are expected.
    QTest::newRow("password") << int(QLineEdit::Password) << QString(12, mask);
    // The field in the test is not being edited, so this mode shows the mask as well.
    QTest::newRow("password shown while edited") << int(QLineEdit::PasswordEchoOnEdit)
                                                 << QString(12, mask);
    // In this mode the screen shows nothing, so the character count must be 0 too, and not even
    // the length is given out.
    QTest::newRow("no echo") << int(QLineEdit::NoEcho) << QString();
}

// The credentials dialog's password field is a line edit too: every answer is made of what
// the screen shows, the mask once for each character, so moving the caret says the mask;
// no answer holds a character of what is typed there.
void TestScreenReader::passwordsAreNotGivenOut()
{
    QFETCH(int, echoMode);
    QFETCH(QString, shown);
    QLineEdit password(QStringLiteral("secret words"));
    password.setEchoMode(QLineEdit::EchoMode(echoMode));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&password);
    QVERIFY(accessible->state().passwordEdit);
    QAccessibleTextInterface *text = accessible->textInterface();
    QVERIFY(text);
    QCOMPARE(accessible->text(QAccessible::Value), shown);
    QCOMPARE(text->characterCount(), shown.size());
    QCOMPARE(text->text(0, text->characterCount()), shown);
    // Single characters are compared, not the whole word, so that one letter in an answer is
    // enough to fail. The space is in the set as well.
    const QSet<QChar> typed(password.text().cbegin(), password.text().cend());
    for (QAccessible::TextBoundaryType boundary : everyBoundary) {
        for (Direction direction : {Direction::At, Direction::Before, Direction::After}) {
            for (int offset = 0; offset <= text->characterCount(); ++offset) {
                const QString answer = ask(text, direction, offset, boundary).text;
                for (QChar character : answer)
                    QVERIFY2(!typed.contains(character), qPrintable(answer));
            }
        }
    }
    // Offset 3 is asked as a caret would ask it: one mask, starting at 3. The row without echo has
    // no character to ask about.
    if (!shown.isEmpty()) {
        QCOMPARE(ask(text, Direction::At, 3, QAccessible::CharBoundary).text, shown.left(1));
        QCOMPARE(ask(text, Direction::At, 3, QAccessible::CharBoundary).start, 3);
    }
}

// An empty field says what the screen shows in it: a kept password's notice, say.
void TestScreenReader::anEmptyFieldIsDescribedByItsPlaceholder()
{
    QWidget form;
    QLineEdit password(&form);
    password.setAccessibleName(QStringLiteral("RPC password:"));
    password.setEchoMode(QLineEdit::Password);
    password.setPlaceholderText(QStringLiteral("Unchanged; type to replace it"));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&password);
    QCOMPARE(accessible->text(QAccessible::Description),
             QStringLiteral("Unchanged; type to replace it"));
    // Once there is text the placeholder is no longer on the screen, so the description must be
    // empty again.
    password.setText(QStringLiteral("x"));
    QCOMPARE(accessible->text(QAccessible::Description), QString());
    password.clear();
    // The field is empty and the placeholder still set, but a description given to the widget
    // itself takes precedence.
    password.setAccessibleDescription(QStringLiteral("Its own"));
    QCOMPARE(accessible->text(QAccessible::Description), QStringLiteral("Its own"));
}

// Brings a test to a common start: the window is active, the start's announcement is out and the
// focus is on Send. A spy attached afterwards counts just what the test causes.
void TestScreenReader::showAndFocusSend()
{
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // The start's balance waited for the window; it is heard before what the test does.
    QTRY_VERIFY(!child<StatusAnnouncer>(*window, "statusAnnouncer")->accessibleName().isEmpty());
    // The focus is set after the window is active, since activation may itself move it, and QTRY
    // then waits until the application agrees.
    child<QWidget>(*window, "btnSend")->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), child<QWidget>(*window, "btnSend"));
}

void TestScreenReader::eachLogLineIsAnnouncedOnce_data()
{
    QTest::addColumn<QByteArray>("rawReply");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("announcement");

    const QString success = QStringLiteral("[RPC Success] Balance verified via node runtime.");
    // The balance and its log line are one announcement: a second would cut the first off.
    QTest::newRow("balance") << RecordingServer::httpResponse(200, R"({"result":10.25})")
                             << success
                             << "Balance: 10.25000000 VELMOR. " + success;
    const QString refused = QStringLiteral("[RPC Node Error]: Host requires authentication");
    QTest::newRow("refused credentials") << RecordingServer::httpResponse(401, "") << refused
                                         << refused;
    // The port is left open as %1, because the data function runs before init() has made the row's
    // server. The test fills it in, and rows without %1 come through unchanged.
    const QString nodeError = QStringLiteral("[RPC Node Error]: Error transferring "
                                             "http://127.0.0.1:%1 - server replied: Internal "
                                             "Server Error");
    QTest::newRow("node error") << RecordingServer::httpResponse(500, R"({"error":"x"})")
                                << nodeError << nodeError;
}

// With the focus on Send, each reply to a send is heard once, and the focus stays.
void TestScreenReader::eachLogLineIsAnnouncedOnce()
{
    QFETCH(QByteArray, rawReply);
    QFETCH(QString, logLine);
    QFETCH(QString, announcement);
    const QString port = QString::number(stage->server.port());
    showAndFocusSend();
    auto *announcer = child<StatusAnnouncer>(*window, "statusAnnouncer");
    QVERIFY(announcer);
    QSignalSpy announcements(announcer, &StatusAnnouncer::announced);
    // Replaces the reply init() had set, which answered the balance asked for at the start.
    stage->server.setResponder([rawReply](const QByteArray &) { return rawReply; });

    auto *client = window->findChild<RPCClient *>();
    QSignalSpy replies(client, &RPCClient::rpcResponseReceived);
    QSignalSpy errors(client, &RPCClient::rpcErrorOccurred);
    // Space on the focused button presses it, as a keyboard user would, so the send starts without
    // the focus being moved.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTRY_COMPARE(replies.size() + errors.size(), 1);

    // Nothing is waited for here: the announcement must be out by the time the client's signal has
    // been handled.
    QCOMPARE(announcements.size(), 1);
    QCOMPARE(announcements.at(0).at(0).toString(), announcement.arg(port));
    // The role tells a screen reader that this is a message to speak, and the name holds the
    // words, so both are read through the interface as it would read them.
    QCOMPARE(QAccessible::queryAccessibleInterface(announcer)->role(), QAccessible::Notification);
    QCOMPARE(QAccessible::queryAccessibleInterface(announcer)->text(QAccessible::Name),
             announcement.arg(port));
    // It speaks; it never shows.
    QVERIFY(!announcer->isVisible());
    QCOMPARE(QApplication::focusWidget(), child<QWidget>(*window, "btnSend"));
    // The log still holds the lines from the start, so its end is compared and not the whole.
    QVERIFY(child<QPlainTextEdit>(*window, "textEditLog")->toPlainText().endsWith(
        logLine.arg(port)));
}

// A notice about the credentials is a log line like any other, and heard like one.
void TestScreenReader::noticesAreAnnouncedLikeReplies()
{
    showAndFocusSend();
    auto *announcer = child<StatusAnnouncer>(*window, "statusAnnouncer");
    QVERIFY(announcer);
    QSignalSpy announcements(announcer, &StatusAnnouncer::announced);
    const QString notice = QStringLiteral("[Keychain] The password is kept for this run only.");
    emit window->findChild<NodeCredentials *>()->notice(notice);
    // The signal is emitted directly and the event loop does not run in between, so the notice is
    // announced during the emit itself.
    QCOMPARE(announcements.size(), 1);
    QCOMPARE(announcements.at(0).at(0).toString(), notice);
    QVERIFY(child<QPlainTextEdit>(*window, "textEditLog")->toPlainText().endsWith(notice));
}

// The start's balance, in before the window is first active, and a notice after it wait for
// the window: a screen reader names it and its focus first, and a key pressed during the long
// balance then cuts off nothing else. They are heard once, together and in order.
void TestScreenReader::whatCameBeforeTheWindowWasActiveIsHeardAfterItsFocus()
{
    auto *announcer = child<StatusAnnouncer>(*window, "statusAnnouncer");
    QSignalSpy announcements(announcer, &StatusAnnouncer::announced);
    // Filled at the moment of the announcement. It stays null if no widget had the focus then,
    // which is how the order of focus first and speech second is checked.
    QWidget *focusAsHeard = nullptr;
    connect(announcer, &StatusAnnouncer::announced, window.get(),
            [&focusAsHeard] { focusAsHeard = QApplication::focusWidget(); });
    const QString notice = QStringLiteral("[Keychain] The password is kept for this run only.");
    emit window->findChild<NodeCredentials *>()->notice(notice);
    // The window has not been shown yet, so neither the balance nor the notice may have been
    // spoken.
    QVERIFY(announcements.isEmpty());

    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QTRY_COMPARE(announcements.size(), 1);
    // The balance and its log line are joined into one sentence run, and the later notice follows
    // on a new line. The 12.5 from init() is spoken with eight decimals.
    const QString heard = QStringLiteral("Balance: 12.50000000 VELMOR. [RPC Success] Balance "
                                         "verified via node runtime.\n")
                          + notice;
    QCOMPARE(announcements.at(0).at(0).toString(), heard);
    QCOMPARE(QAccessible::queryAccessibleInterface(announcer)->text(QAccessible::Name), heard);
    QVERIFY(focusAsHeard);
    QCOMPARE(focusAsHeard->window(), window.get());
}

void TestScreenReader::f10OpensTheMenuBar()
{
    showAndFocusSend();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F10);
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    // The ampersand marks S as the menu's mnemonic, which is what makes Alt+S open it in the tests
    // below.
    QCOMPARE(qobject_cast<QMenu *>(QApplication::activePopupWidget())->title(),
             QStringLiteral("&Settings"));
}

void TestScreenReader::oneEscapeLeavesTheMenuBar_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("F10") << int(Qt::Key_F10) << int(Qt::NoModifier);
    QTest::newRow("Alt+S") << int(Qt::Key_S) << int(Qt::AltModifier);
}

// The menu opened from the keyboard, one Escape closes it and leaves the menu bar, and the
// focus is where it was.
void TestScreenReader::oneEscapeLeavesTheMenuBar()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    showAndFocusSend();
    QWidget *send = child<QWidget>(*window, "btnSend");
    QTest::keyClick(send, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));

    // An open menu takes the keyboard, so the key goes to the popup and not to the widget that has
    // the focus.
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!QApplication::activePopupWidget());
    // A menu bar that stayed in its keyboard mode would still have an active entry or the focus,
    // and would need another Escape.
    QCOMPARE(window->menuBar()->activeAction(), nullptr);
    QVERIFY(!window->menuBar()->hasFocus());
    QCOMPARE(QApplication::focusWidget(), send);
}

// While a screen reader listens, the Alt of Alt+S reaches the program only once the screen
// reader has answered for it, after the shortcut opened the menu: it must not close it. A
// later Alt press, after Alt was let go, closes it as ever.
void TestScreenReader::theAltOfAltSLeavesItsMenuOpen()
{
    showAndFocusSend();
    // Alt goes down and is not released before S, so it still counts as held when the menu opens.
    QTest::keyPress(QApplication::focusWidget(), Qt::Key_Alt, Qt::AltModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    QWidget *menu = QApplication::activePopupWidget();

    // Stands for the delayed press of the Alt that is already down. It is sent straight to the
    // menu, and sendEvent() returns after it was handled, so the menu can be checked at once.
    QKeyEvent heldAltPress(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier);
    QApplication::sendEvent(menu, &heldAltPress);
    QCOMPARE(QApplication::activePopupWidget(), menu);
    // Letting go of that Alt must not close the menu either; it does mean that the next press is a
    // new one.
    QTest::keyRelease(menu, Qt::Key_Alt);
    QCOMPARE(QApplication::activePopupWidget(), menu);

    QTest::keyPress(menu, Qt::Key_Alt);
    QTRY_VERIFY(!QApplication::activePopupWidget());
    // Pairs with the press above, so that Alt is not left down when the test ends.
    QTest::keyRelease(QApplication::focusWidget(), Qt::Key_Alt);
}

void TestScreenReader::quitClosesTheWindow()
{
    showAndFocusSend();
    QAction *quit = nullptr;
    // Finds the entry by its text in whichever menu holds it, so the test does not depend on its
    // place.
    for (QAction *menuAction : window->menuBar()->actions()) {
        for (QAction *action : menuAction->menu()->actions()) {
            if (action->text() == QStringLiteral("&Quit"))
                quit = action;
        }
    }
    QVERIFY(quit);
    QCOMPARE(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier);
    // Closing hides the window; the object itself stays until cleanup().
    QTRY_VERIFY(!window->isVisible());
}

void TestScreenReader::noUnclaimedAltLetterTypesIntoAField_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<char>("letter");
    QTest::addColumn<int>("modifiers");
    const int alt = Qt::AltModifier;
    const int altShift = Qt::AltModifier | Qt::ShiftModifier;
    QTest::newRow("address, Alt+X") << QByteArray("lineEditAddress") << 'x' << alt;
    // With Shift the letter is given in upper case, as the keyboard would deliver it.
    QTest::newRow("address, Alt+Shift+X") << QByteArray("lineEditAddress") << 'X' << altShift;
    QTest::newRow("amount, Alt+5") << QByteArray("spinBoxAmount") << '5' << alt;
    QTest::newRow("log, Alt+L") << QByteArray("textEditLog") << 'l' << alt;
    QTest::newRow("dialog's user name, Alt+B") << QByteArray("userNameEdit") << 'b' << alt;
    QTest::newRow("dialog's user name, Alt+Shift+B")
        << QByteArray("userNameEdit") << 'B' << altShift;
    QTest::newRow("file chooser's name, Alt+Q") << QByteArray("fileNameEdit") << 'q' << alt;
}

// Alt+B belongs to Browse, which is unavailable while entered credentials are chosen: then
// it does nothing, and nor does an Alt+letter no control has.
void TestScreenReader::noUnclaimedAltLetterTypesIntoAField()
{
    QFETCH(QByteArray, field);
    QFETCH(char, letter);
    QFETCH(int, modifiers);
    showAndFocusSend();
    // The window in which the field is looked up: the main window, the credentials dialog or the
    // file chooser opened from it, each made active before the keys are sent.
    QWidget *root = window.get();
    if (field == "userNameEdit" || field == "fileNameEdit") {
        CredentialsDialog *dialog = CredentialsDriver::open(*window);
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        root = dialog;
    }
    if (field == "fileNameEdit") {
        // The chooser is made long after the dialog.
        CredentialsDriver::field<QRadioButton>(static_cast<CredentialsDialog *>(root), "fileRadio")->click();
        // Browse is available once the file source is chosen, so the radio button has to be
        // clicked first.
        CredentialsDriver::field<QPushButton>(static_cast<CredentialsDialog *>(root), "browseButton")->click();
        QTRY_VERIFY(root->findChild<QFileDialog *>());
        root = root->findChild<QFileDialog *>();
        QVERIFY(QTest::qWaitForWindowActive(root));
    }
    QWidget *target = child<QWidget>(*root, field.constData());
    target->setFocus();
    QTRY_VERIFY(target->hasFocus());
    // The fields are of different classes, and their accessible text lets one comparison serve for
    // all of them.
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(target)->textInterface();
    const QString before = text->text(0, text->characterCount());

    QTest::keyClick(QApplication::focusWidget(), letter, Qt::KeyboardModifiers(modifiers));
    QCOMPARE(text->text(0, text->characterCount()), before);
    // The same letter without Alt still types.
    QTest::keyClick(QApplication::focusWidget(), letter,
                    Qt::KeyboardModifiers(modifiers) & ~Qt::AltModifier);
    // Shows that the field does take typing, so the unchanged text before it was due to Alt and
    // not to a field that ignores keys.
    QVERIFY(text->text(0, text->characterCount()) != before);
}

// A notice the dialog shows while it stays open is announced by the window, once, and is
// the dialog's description for as long as it shows.
void TestScreenReader::aDialogNoticeIsAnnouncedAndDescribed()
{
    showAndFocusSend();
    auto *announcer = child<StatusAnnouncer>(*window, "statusAnnouncer");
    QSignalSpy announcements(announcer, &StatusAnnouncer::announced);
    CredentialsDialog *dialog = CredentialsDriver::open(*window);
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    CredentialsDriver::setRemember(dialog, true);
    // The dialog is accepted with the password to be remembered, which leads to a notice from the
    // keychain while the dialog stays open.
    CredentialsDriver::field<QDialogButtonBox>(dialog, "buttonBox")
        ->button(QDialogButtonBox::Ok)
        ->click();
    QTRY_VERIFY(CredentialsDriver::showsKeychainAnswer(dialog));

    const QString notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel")->text();
    QVERIFY(!announcements.isEmpty());
    // Other announcements may have come before, so the last one is compared, and the notice is
    // then counted over the whole list to show it was not repeated.
    QCOMPARE(announcements.last().at(0).toString(), notice);
    QCOMPARE(announcements.count(QVariantList{notice}), 1);
    QCOMPARE(QAccessible::queryAccessibleInterface(dialog)->text(QAccessible::Description), notice);
    QVERIFY(dialog->isVisible());
}

// In the credentials dialog Tab stops at the chosen source, and at it alone, so a listener
// going round hears which one is chosen.
void TestScreenReader::tabStopsAtTheChosenSource()
{
    showAndFocusSend();
    CredentialsDialog *dialog = CredentialsDriver::open(*window);
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    // Presses Tab twelve times and notes where the focus lands after each press. The result is
    // searched for names, so neither the order nor a stop visited twice matters.
    const auto tabStopsRound = [dialog] {
        QStringList stops;
        for (int press = 0; press < 12; ++press) {
            QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
            stops << dialog->focusWidget()->objectName();
        }
        return stops;
    };

    // The dialog opens with the entered credentials chosen, so their radio button is the stop
    // expected in the first round.
    const QStringList entered = tabStopsRound();
    QVERIFY2(entered.contains(QStringLiteral("enteredRadio"))
                 && !entered.contains(QStringLiteral("fileRadio")),
             qPrintable(entered.join(QLatin1Char(' '))));
    auto *fileRadio = dialog->findChild<QRadioButton *>(QStringLiteral("fileRadio"));
    // Chosen with the mouse, as Tab does not reach a button that is not chosen. The stop must then
    // move over to it.
    QTest::mouseClick(fileRadio, Qt::LeftButton);
    QVERIFY(fileRadio->isChecked());
    const QStringList fromFile = tabStopsRound();
    QVERIFY2(fromFile.contains(QStringLiteral("fileRadio"))
                 && !fromFile.contains(QStringLiteral("enteredRadio")),
             qPrintable(fromFile.join(QLatin1Char(' '))));
}

// Three tabs are three children: the scroll buttons are not counted as tabs.
void TestScreenReader::theTabBarCountsItsTabs()
{
    QAccessibleInterface *tabBar = QAccessible::queryAccessibleInterface(
        child<QTabWidget>(*window, "tabWidget")->tabBar());
    QCOMPARE(tabBar->role(), QAccessible::PageTabList);
    QCOMPARE(tabBar->childCount(), 3);
    QStringList names;
    for (int index = 0; index < tabBar->childCount(); ++index) {
        QAccessibleInterface *tab = tabBar->child(index);
        QCOMPARE(tab->role(), QAccessible::PageTab);
        // A screen reader walks the tree in both directions, so the index and the parent of a tab
        // have to agree with the way it was reached.
        QCOMPARE(tabBar->indexOfChild(tab), index);
        QCOMPARE(tab->parent(), tabBar);
        names << tab->text(QAccessible::Name);
    }
    QCOMPARE(names, (QStringList{"Overview", "Send", "Page"}));
    // The window opens on the second tab, and the bar's own name is the name of the selected tab.
    QVERIFY(tabBar->child(1)->state().selected);
    QCOMPARE(tabBar->text(QAccessible::Name), QStringLiteral("Send"));

    // Pressing the tab through its interface must switch the page itself and not merely the state
    // reported for the tab.
    tabBar->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(child<QTabWidget>(*window, "tabWidget")->currentIndex(), 0);
    QVERIFY(tabBar->child(0)->state().selected);
}

// This main creates a QApplication, which the widgets and their accessible interfaces need.
QTEST_MAIN(TestScreenReader)
#include "tst_screenreader.moc"
