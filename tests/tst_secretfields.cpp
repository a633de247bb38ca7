/*
 * Edits a field of the credentials dialog and compares the accessibility text events it raises
 * with those expected for its echo mode. A plain callback turns text events into records in one
 * process-wide list, which both the per-row setup and the test body empty, so that only the edit
 * under test is left in it. Each data row names a field, an echo mode and an edit; the edit
 * supplies both the action and its plain-text changes, which are masked to form the expectation.
 * Both sides are then rendered as strings and compared in order.
 */
#include "credentialsdriver.h"
#include "mainwindow.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QStyle>
#include <QTest>

#include <functional>
#include <memory>

namespace {

const QString secret = QStringLiteral("SeCrEt99");
const QString earlierSecret = QStringLiteral("hunter2");

// One text change as the accessibility bridge is told of it.
struct TextChange
{
    // Selects which texts count: an insertion leaves removed empty, a removal leaves inserted
    // empty, and an update fills both.
    QAccessible::Event kind;
    int position;
    QString removed;
    QString inserted;
};

// Both the expected and the recorded changes pass through here, so a failed comparison prints
// readable lines, such as "remove at 7: '9'".
QString described(const TextChange &change)
{
    switch (change.kind) {
    case QAccessible::TextInserted:
        return QStringLiteral("insert at %1: '%2'").arg(change.position).arg(change.inserted);
    case QAccessible::TextRemoved:
        return QStringLiteral("remove at %1: '%2'").arg(change.position).arg(change.removed);
    default:
        // Both texts go in through a single arg() call, which substitutes them in one pass: a "%3"
        // inside the removed text would stay as it is instead of being taken for a placeholder.
        return QStringLiteral("update at %1: '%2' -> '%3'")
            .arg(change.position)
            .arg(change.removed, change.inserted);
    }
}

// Everything the update handler that the program's own hands events on to receives: the
// recorder is installed before the program's, so it sees what the bridge would be given.
struct Recorded
{
    // Only compared with the tested field's address and never dereferenced.
    QObject *source;
    TextChange change;
};

// The update handler is a bare function pointer with no context argument, so it shares its results
// with the tests through this function-local list.
QList<Recorded> &recordedChanges()
{
    static QList<Recorded> changes;
    return changes;
}

// The event type determines the concrete event class, which is what makes each static_cast below
// valid. Other events, such as focus or cursor changes, are dropped.
void recordTextChange(QAccessibleEvent *event)
{
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto *inserted = static_cast<QAccessibleTextInsertEvent *>(event);
        recordedChanges().append({event->object(), {event->type(), inserted->changePosition(),
                                                    QString(), inserted->textInserted()}});
        break;
    }
    case QAccessible::TextRemoved: {
        const auto *removed = static_cast<QAccessibleTextRemoveEvent *>(event);
        recordedChanges().append({event->object(), {event->type(), removed->changePosition(),
                                                    removed->textRemoved(), QString()}});
        break;
    }
    case QAccessible::TextUpdated: {
        const auto *updated = static_cast<QAccessibleTextUpdateEvent *>(event);
        recordedChanges().append(
            {event->object(),
             {event->type(), updated->changePosition(), updated->textRemoved(),
              updated->textInserted()}});
        break;
    }
    default:
        break;
    }
}

// Expects one insertion per character, starting in an empty field: "hunter2" gives seven changes,
// at positions 0 to 6.
QList<TextChange> typedOneByOne(const QString &text)
{
    QList<TextChange> changes;
    for (int position = 0; position < text.size(); ++position)
        changes.append({QAccessible::TextInserted, position, QString(), text.mid(position, 1)});
    return changes;
}

// What the user does to the field, and the changes it makes as a plain field tells them.
struct Edit
{
    std::function<void(QLineEdit *)> perform;
    QList<TextChange> changes;
};

// The names must match those in the data function, since any name not tested for here ends in the
// last branch, the edit made by the program. All the expected changes assume that the field starts
// out empty.
Edit editNamed(const QByteArray &name)
{
    if (name == "typed")
        return {[](QLineEdit *field) { QTest::keyClicks(field, secret); }, typedOneByOne(secret)};
    if (name == "select all, delete")
        return {[](QLineEdit *field) {
                    QTest::keyClicks(field, secret);
                    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
                    QTest::keyClick(field, Qt::Key_Delete);
                },
                typedOneByOne(secret) << TextChange{QAccessible::TextRemoved, 0, secret, {}}};
    // The secret has eight characters, so the backspace takes the last one, the "9" at position 7.
    if (name == "backspace")
        return {[](QLineEdit *field) {
                    QTest::keyClicks(field, secret);
                    QTest::keyClick(field, Qt::Key_Backspace);
                },
                typedOneByOne(secret) << TextChange{QAccessible::TextRemoved, 7, "9", {}}};
    if (name == "pasted")
        return {[](QLineEdit *field) {
                    QApplication::clipboard()->setText(secret);
                    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
                },
                {{QAccessible::TextInserted, 0, {}, secret}}};
    // Pasting over a selection counts as two changes, the removal of the old text and then the
    // insertion of the new, unlike setText() on a filled field, which counts as one update.
    if (name == "pasted over the selection")
        return {[](QLineEdit *field) {
                    QTest::keyClicks(field, earlierSecret);
                    QApplication::clipboard()->setText(secret);
                    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
                    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
                },
                typedOneByOne(earlierSecret)
                    << TextChange{QAccessible::TextRemoved, 0, earlierSecret, {}}
                    << TextChange{QAccessible::TextInserted, 0, {}, secret}};
    // The program sets and clears the field itself.
    return {[](QLineEdit *field) {
                // Each call yields a different kind of change: filling the empty field inserts,
                // replacing its text updates, and clearing it removes.
                field->setText(earlierSecret);
                field->setText(secret);
                field->clear();
            },
            {{QAccessible::TextInserted, 0, {}, earlierSecret},
             {QAccessible::TextUpdated, 0, earlierSecret, secret},
             {QAccessible::TextRemoved, 0, secret, {}}}};
}

// A field that hides its text shows its mask for each character, and nothing at all where
// it echoes nothing; the bridge must be told no more than the screen shows.
QString shownBy(const QLineEdit *field, const QString &text)
{
    // Password and PasswordEchoOnEdit both take the default branch, so the mask is expected for
    // either. The mask character comes from the field's own style, not from a constant, and is
    // repeated to keep the length: "hunter2" becomes seven of them.
    switch (field->echoMode()) {
    case QLineEdit::Normal:
        return text;
    case QLineEdit::NoEcho:
        return QString();
    default:
        return QString(text.size(), QChar(field->style()->styleHint(
                                        QStyle::SH_LineEdit_PasswordCharacter, nullptr, field)));
    }
}

} // namespace

// What a listener on the accessibility bus learns while a password is typed, pasted and
// deleted in the credentials dialog: the mask, never a character of it.
class TestSecretFields : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void theBridgeIsToldWhatTheScreenShows_data();
    void theBridgeIsToldWhatTheScreenShows();

private:
    // Declared before the window, so that implicit destruction, which runs in reverse order, also
    // takes the window down first, as cleanup() does.
    std::unique_ptr<WindowStage> stage;
    std::unique_ptr<MainWindow> window;
    CredentialsDialog *dialog = nullptr;
};

void TestSecretFields::initTestCase()
{
    // Installing a handler replaces the current one and returns it, so one installed later can
    // pass events down to this recorder. Installing the recorder last would put it in front
    // instead.
    QAccessible::installUpdateHandler(recordTextChange);
    prepareTestEnvironment();
    // Events reach update handlers only while an assistive technology listens.
    QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 30000);
}

// Runs before each data row, so every edit gets a new stage, window and dialog.
void TestSecretFields::init()
{
    stage = std::make_unique<WindowStage>();
    // Any request gets the same successful JSON reply, whatever it contains.
    stage->server.setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":12.5})");
    });
    window = std::make_unique<MainWindow>();
    window->show();
    dialog = CredentialsDriver::open(*window);
    // A failure here keeps the test function from running with a null dialog.
    QVERIFY(dialog);
    recordedChanges().clear();
}

void TestSecretFields::cleanup()
{
    // The window goes before the stage it was created on, the reverse of the order in init().
    window.reset();
    stage.reset();
}

void TestSecretFields::theBridgeIsToldWhatTheScreenShows_data()
{
    QTest::addColumn<QByteArray>("fieldName");
    QTest::addColumn<QLineEdit::EchoMode>("echoMode");
    QTest::addColumn<QByteArray>("edit");

    const QByteArray edits[] = {"typed", "select all, delete", "backspace", "pasted",
                                "pasted over the selection", "set by the program"};
    const struct
    {
        const char *name;
        QLineEdit::EchoMode mode;
    } passwordModes[] = {{"password", QLineEdit::Password},
                         {"echo on edit", QLineEdit::PasswordEchoOnEdit},
                         {"no echo", QLineEdit::NoEcho}};
    // Three modes times six edits give 18 rows; the user name adds six more, 24 in all.
    for (const auto &mode : passwordModes) {
        for (const QByteArray &edit : edits)
            QTest::addRow("%s, %s", mode.name, edit.constData())
                << QByteArray("passwordEdit") << mode.mode << edit;
    }
    // The user name is no secret: it reaches the bridge as it is typed.
    for (const QByteArray &edit : edits)
        QTest::addRow("user name, %s", edit.constData())
            << QByteArray("userNameEdit") << QLineEdit::Normal << edit;
}

void TestSecretFields::theBridgeIsToldWhatTheScreenShows()
{
    QFETCH(QByteArray, fieldName);
    QFETCH(QLineEdit::EchoMode, echoMode);
    QFETCH(QByteArray, edit);
    auto *field = CredentialsDriver::field<QLineEdit>(dialog, fieldName.constData());
    QVERIFY(field);
    // Emptying the field makes positions count from 0. The records are cleared only after this
    // setup, because clearing a filled field would itself be recorded as a removal.
    field->clear();
    field->setEchoMode(echoMode);
    field->setFocus();
    recordedChanges().clear();

    const Edit performed = editNamed(edit);
    performed.perform(field);

    // With echo off the changes are still expected, with their positions but empty texts: the
    // backspace edit gives eight insertions and one removal in every mode.
    QStringList expected;
    for (const TextChange &change : performed.changes)
        expected << described({change.kind, change.position, shownBy(field, change.removed),
                               shownBy(field, change.inserted)});
    QStringList told;
    // Changes from other widgets are left out. What remains must match in number, order, position
    // and text, so an extra event fails the row just as a missing one does.
    for (const Recorded &recorded : std::as_const(recordedChanges())) {
        if (recorded.source == field)
            told << described(recorded.change);
    }
    QCOMPARE(told, expected);
}

QTEST_MAIN(TestSecretFields)
#include "tst_secretfields.moc"
