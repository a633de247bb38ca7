#include "credentialsdriver.h"
#include "mainwindow.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <memory>

using WindowProbe::child;

namespace {

// What the update handler the program's own hands events on to is told of the focus, of
// selections and of the caret, in order: it is installed before the program's, so it hears
// what the platform's bridge would. Each event is named by its object: a spin box's editor
// is not the box a screen reader was told has the focus.
QStringList &toldToTheBridge()
{
    static QStringList told;
    return told;
}

void recordFocusAndSelection(QAccessibleEvent *event)
{
    switch (event->type()) {
    case QAccessible::Focus: {
        // A choice is read as it takes the focus: what it says then is what it is then.
        const auto *choice = qobject_cast<QAbstractButton *>(event->object());
        const QString state = choice && choice->isCheckable()
                                  ? (choice->isChecked() ? QStringLiteral(", chosen")
                                                         : QStringLiteral(", not chosen"))
                                  : QString();
        toldToTheBridge() << event->object()->objectName() + QStringLiteral(": focus") + state;
        break;
    }
    case QAccessible::TextSelectionChanged: {
        const auto *selection = static_cast<QAccessibleTextSelectionEvent *>(event);
        toldToTheBridge() << QStringLiteral("%1: selection %2-%3, caret %4")
                                 .arg(event->object()->objectName())
                                 .arg(selection->selectionStart())
                                 .arg(selection->selectionEnd())
                                 .arg(selection->cursorPosition());
        break;
    }
    case QAccessible::TextCaretMoved:
        toldToTheBridge() << QStringLiteral("%1: caret %2")
                                 .arg(event->object()->objectName())
                                 .arg(static_cast<QAccessibleTextCursorEvent *>(event)
                                          ->cursorPosition());
        break;
    default:
        break;
    }
}

} // namespace

// What the keyboard and a screen reader meet as Tab, Shift+Tab or a shortcut moves the focus
// into a text field: its whole text selected, so that typing replaces it, and the screen
// reader told of the field before it is told of the selection.
class TestKeyboardFocus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void reachingAFieldSelectsItsTextAndTypingReplacesIt_data();
    void reachingAFieldSelectsItsTextAndTypingReplacesIt();
    void theFocusIsToldBeforeTheSelection_data();
    void theFocusIsToldBeforeTheSelection();
    void aClickFromElsewhereSelectsTheWholeText_data();
    void aClickFromElsewhereSelectsTheWholeText();

private:
    void addFocusMoves();
    QWidget *moveFocus(const QByteArray &from, QKeyCombination keys, const QByteArray &to);

    std::unique_ptr<WindowStage> stage;
    std::unique_ptr<MainWindow> window;
};

void TestKeyboardFocus::initTestCase()
{
    QAccessible::installUpdateHandler(recordFocusAndSelection);
    prepareTestEnvironment();
    // Events reach update handlers only while an assistive technology listens.
    QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 30000);
}

void TestKeyboardFocus::init()
{
    stage = std::make_unique<WindowStage>();
    stage->server.setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":12.5})");
    });
    window = std::make_unique<MainWindow>();
    // The start's balance reply is in, so that what follows is the test's own.
    QTRY_VERIFY(!child<QPlainTextEdit>(*window, "textEditLog")->toPlainText().isEmpty());
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    child<QTabWidget>(*window, "tabWidget")->setCurrentIndex(1);
    child<QDoubleSpinBox>(*window, "spinBoxAmount")->setValue(2.5);
}

void TestKeyboardFocus::cleanup()
{
    window.reset();
    stage.reset();
}

void TestKeyboardFocus::addFocusMoves()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QKeyCombination>("keys");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QStringList>("told");

    const QStringList address{QStringLiteral("lineEditAddress: focus"),
                              QStringLiteral("lineEditAddress: selection 0-7, caret 7")};
    // The box selects its editor's text, then puts the caret at its start: told once, as it
    // ends up.
    const QStringList amount{QStringLiteral("spinBoxAmount: focus"),
                             QStringLiteral("spinBoxAmount: selection 0-4, caret 0")};
    const QStringList userName{QStringLiteral("userNameEdit: focus"),
                               QStringLiteral("userNameEdit: selection 0-3, caret 3")};
    QTest::newRow("Tab into the address")
        << QByteArray("tabWidget") << QKeyCombination(Qt::Key_Tab)
        << QByteArray("lineEditAddress") << address;
    QTest::newRow("Shift+Tab into the address, out of the selected amount")
        << QByteArray("spinBoxAmount") << QKeyCombination(Qt::Key_Backtab)
        << QByteArray("lineEditAddress") << address;
    QTest::newRow("Tab into the amount, out of the selected address")
        << QByteArray("lineEditAddress") << QKeyCombination(Qt::Key_Tab)
        << QByteArray("spinBoxAmount") << amount;
    QTest::newRow("Shift+Tab into the amount")
        << QByteArray("btnSend") << QKeyCombination(Qt::Key_Backtab)
        << QByteArray("spinBoxAmount") << amount;
    QTest::newRow("Alt+U into the dialog's user name")
        << QByteArray("passwordEdit") << QKeyCombination(Qt::AltModifier, Qt::Key_U)
        << QByteArray("userNameEdit") << userName;
    // The toolkit leaves the caret after the text on these ways in.
    // The focus passes the tab bar on its way, as the page it left hides: the new page's tab
    // is heard first.
    QTest::newRow("Ctrl+Tab onto the Send page, into the address")
        << QByteArray("labelBalanceValue") << QKeyCombination(Qt::ControlModifier, Qt::Key_Tab)
        << QByteArray("lineEditAddress")
        << QStringList{QStringLiteral("qt_tabwidget_tabbar: focus")} + address;
    QTest::newRow("Alt+E, the source chosen, into the user name")
        << QByteArray("passwordEdit") << QKeyCombination(Qt::AltModifier, Qt::Key_E)
        << QByteArray("userNameEdit")
        << QStringList{QStringLiteral("enteredRadio: focus, chosen")} + userName;
}

// Puts the focus on from, with its text selected where it has any, and presses keys there.
QWidget *TestKeyboardFocus::moveFocus(const QByteArray &from, QKeyCombination keys,
                                      const QByteArray &to)
{
    QWidget *root = window.get();
    // What the window lacks is in the credentials dialog.
    if (!window->findChild<QWidget *>(QString::fromLatin1(to))) {
        CredentialsDialog *dialog = CredentialsDriver::open(*window);
        if (!dialog || !QTest::qWaitForWindowActive(dialog))
            return nullptr;
        CredentialsDriver::field<QLineEdit>(dialog, "userNameEdit")->setText(QStringLiteral("bob"));
        root = dialog;
    }
    QWidget *start = child<QWidget>(*root, from.constData());
    if (auto *tabs = qobject_cast<QTabWidget *>(start))
        start = tabs->tabBar();
    auto *pages = child<QTabWidget>(*window, "tabWidget");
    for (QWidget *page = start; page; page = page->parentWidget()) {
        if (pages->indexOf(page) >= 0)
            pages->setCurrentWidget(page);
    }
    start->setFocus(Qt::OtherFocusReason);
    if (!QTest::qWaitFor([start] { return start->hasFocus(); }))
        return nullptr;
    if (auto *edit = qobject_cast<QLineEdit *>(start))
        edit->selectAll();
    if (auto *spinBox = qobject_cast<QAbstractSpinBox *>(start))
        spinBox->selectAll();
    toldToTheBridge().clear();
    QTest::keyClick(start, keys.key(), keys.keyboardModifiers());
    QWidget *reached = child<QWidget>(*root, to.constData());
    return QTest::qWaitFor([reached] { return reached->hasFocus(); }) ? reached : nullptr;
}

void TestKeyboardFocus::reachingAFieldSelectsItsTextAndTypingReplacesIt_data()
{
    addFocusMoves();
}

void TestKeyboardFocus::reachingAFieldSelectsItsTextAndTypingReplacesIt()
{
    QFETCH(QByteArray, from);
    QFETCH(QKeyCombination, keys);
    QFETCH(QByteArray, field);
    QWidget *reached = moveFocus(from, keys, field);
    QVERIFY(reached);
    auto *edit = qobject_cast<QLineEdit *>(reached);
    if (!edit)
        edit = reached->findChild<QLineEdit *>();
    const QString before = edit->text();
    QVERIFY(!before.isEmpty());
    QCOMPARE(edit->selectedText(), before);

    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("7"));
    QCOMPARE(edit->text(), QStringLiteral("7"));
}

void TestKeyboardFocus::theFocusIsToldBeforeTheSelection_data()
{
    addFocusMoves();
    QTest::newRow("Tab out of the selected amount")
        << QByteArray("spinBoxAmount") << QKeyCombination(Qt::Key_Tab) << QByteArray("btnSend")
        << QStringList{QStringLiteral("btnSend: focus")};
    // The other source, whose field is empty: nothing to select.
    QTest::newRow("Alt+R, the other source chosen, into the file field")
        << QByteArray("userNameEdit") << QKeyCombination(Qt::AltModifier, Qt::Key_R)
        << QByteArray("credentialsFileEdit")
        << QStringList{QStringLiteral("fileRadio: focus, chosen"),
                       QStringLiteral("credentialsFileEdit: focus")};
}

void TestKeyboardFocus::aClickFromElsewhereSelectsTheWholeText_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("text");
    QTest::newRow("address") << QByteArray("lineEditAddress") << QStringLiteral("Address");
    QTest::newRow("amount") << QByteArray("spinBoxAmount") << QStringLiteral("2.50");
}

// A click that brings the focus selects the whole text, as Tab does; a drag keeps what it
// selected, and a click in the field that has the focus only moves the caret.
void TestKeyboardFocus::aClickFromElsewhereSelectsTheWholeText()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, text);
    QWidget *target = child<QWidget>(*window, field.constData());
    auto *edit = qobject_cast<QLineEdit *>(target);
    if (!edit)
        edit = target->findChild<QLineEdit *>();
    child<QWidget>(*window, "btnSend")->setFocus();
    QTRY_VERIFY(child<QWidget>(*window, "btnSend")->hasFocus());

    const QPoint inside(edit->width() / 4, edit->height() / 2);
    QTest::mouseClick(edit, Qt::LeftButton, {}, inside);
    QTRY_VERIFY(target->hasFocus());
    QCOMPARE(edit->selectedText(), text);
    QTest::mouseClick(edit, Qt::LeftButton, {}, inside);
    QVERIFY(!edit->hasSelectedText());

    child<QWidget>(*window, "btnSend")->setFocus();
    QTRY_VERIFY(child<QWidget>(*window, "btnSend")->hasFocus());
    QTest::mousePress(edit, Qt::LeftButton, {}, QPoint(1, edit->height() / 2));
    QMouseEvent drag(QEvent::MouseMove, QPointF(edit->width() - 2, edit->height() / 2),
                     edit->mapToGlobal(QPointF(edit->width() - 2, edit->height() / 2)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(edit, &drag);
    const QString dragged = edit->selectedText();
    QTest::mouseRelease(edit, Qt::LeftButton, {}, QPoint(edit->width() - 2, edit->height() / 2));
    QVERIFY(!dragged.isEmpty());
    QCOMPARE(edit->selectedText(), dragged);
}

// The field reached is told first, then its selection; the field left says nothing, though
// leaving clears its selection.
void TestKeyboardFocus::theFocusIsToldBeforeTheSelection()
{
    QFETCH(QByteArray, from);
    QFETCH(QKeyCombination, keys);
    QFETCH(QByteArray, field);
    QFETCH(QStringList, told);
    QVERIFY(moveFocus(from, keys, field));
    // What is held waits at most for the event loop's next turn.
    QTest::qWait(50);
    QCOMPARE(toldToTheBridge().join(QStringLiteral(" | ")), told.join(QStringLiteral(" | ")));
}

QTEST_MAIN(TestKeyboardFocus)
#include "tst_keyboardfocus.moc"
