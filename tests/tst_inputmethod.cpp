#include "credentialsdriver.h"
#include "mainwindow.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QInputMethodQueryEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

const QString password = QStringLiteral("Qz7#Wx9K");

// What a field tells an input method that asks it everything: every query the toolkit knows.
struct Answers
{
    explicit Answers(QLineEdit *field)
        : query(Qt::ImQueryAll)
    {
        QCoreApplication::sendEvent(field, &query);
    }
    QString text(Qt::InputMethodQuery which) const { return query.value(which).toString(); }
    int number(Qt::InputMethodQuery which) const { return query.value(which).toInt(); }
    QRectF area(Qt::InputMethodQuery which) const { return query.value(which).toRectF(); }
    Qt::InputMethodHints hints() const { return Qt::InputMethodHints(number(Qt::ImHints)); }

    QInputMethodQueryEvent query;
};

// One message the stand-in ibus daemon received.
struct Message
{
    QString member;
    QJsonArray args;
    QStringList strings;
    QList<qint64> numbers;

    // SetSurroundingText's text, inside the IBusText it is sent as.
    QString surroundingText() const { return args.at(0).toArray().at(2).toString(); }
    QString described() const
    {
        return member + QLatin1Char(' ')
               + QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact));
    }
};

QList<Message> daemonRecord()
{
    QFile file(qEnvironmentVariable("IBUS_RECORD"));
    QList<Message> messages;
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.isEmpty())
            continue;
        Message message{entry.value(QLatin1String("member")).toString(),
                        entry.value(QLatin1String("args")).toArray(), {}, {}};
        for (const QJsonValue value : entry.value(QLatin1String("strings")).toArray())
            message.strings << value.toString();
        for (const QJsonValue value : entry.value(QLatin1String("numbers")).toArray())
            message.numbers << qint64(value.toDouble());
        messages << message;
    }
    return messages;
}

constexpr qint64 releaseMask = 1 << 30;

// The index of the first message from `from` on that is the key `keysym` pressed, or let go
// of, or -1.
qsizetype keyEventAt(const QList<Message> &messages, qsizetype from, char32_t keysym,
                     bool letGo)
{
    for (qsizetype index = from; index < messages.size(); ++index) {
        const Message &message = messages.at(index);
        if (message.member == QLatin1String("ProcessKeyEvent")
            && message.numbers.value(0) == qint64(keysym)
            && bool(message.numbers.value(2) & releaseMask) == letGo)
            return index;
    }
    return -1;
}

qsizetype surroundingTextAt(const QList<Message> &messages, qsizetype from, const QString &text)
{
    for (qsizetype index = from; index < messages.size(); ++index) {
        const Message &message = messages.at(index);
        if (message.member == QLatin1String("SetSurroundingText")
            && message.surroundingText() == text)
            return index;
    }
    return -1;
}

qsizetype memberAt(const QList<Message> &messages, qsizetype from, const char *member)
{
    for (qsizetype index = from; index < messages.size(); ++index) {
        if (messages.at(index).member == QLatin1String(member))
            return index;
    }
    return -1;
}

// Keys pressed on the X server, as a keyboard does: they pass the toolkit's input method
// plugin on their way to the field with the focus.
bool pressKeys(const QStringList &arguments)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), arguments);
    return xdotool.waitForFinished(30000) && xdotool.exitStatus() == QProcess::NormalExit
           && xdotool.exitCode() == 0;
}

bool typeOnTheKeyboard(const QString &text)
{
    return pressKeys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                      QStringLiteral("--"), text});
}

// Two characters side by side, so that a password's pieces are told apart from the letters
// of the protocol's own names.
QStringList piecesOf(const QString &text)
{
    QStringList pieces;
    for (qsizetype index = 0; index + 1 < text.size(); ++index)
        pieces << text.mid(index, 2);
    return pieces;
}

} // namespace

Q_DECLARE_METATYPE(QLineEdit::EchoMode)

// What an input method learns of a password typed or pasted into the credentials dialog:
// nothing. The fields that hold no secret still work with it, in any script.
class TestInputMethod : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void aSecretFieldAnswersAsAnEmptyOne_data();
    void aSecretFieldAnswersAsAnEmptyOne();
    void otherFieldsAnswerWithTheirText_data();
    void otherFieldsAnswerWithTheirText();
    void nothingOfAPasswordReachesTheInputMethod_data();
    void nothingOfAPasswordReachesTheInputMethod();

private:
    QLineEdit *field(const char *name) { return CredentialsDriver::field<QLineEdit>(dialog, name); }
    void typeChineseUserName();

    std::unique_ptr<WindowStage> stage;
    std::unique_ptr<MainWindow> window;
    CredentialsDialog *dialog = nullptr;
    // Where the daemon's record shows the Chinese user name as surrounding text.
    qsizetype userNameTold = -1;
};

void TestInputMethod::initTestCase()
{
    prepareTestEnvironment();
}

void TestInputMethod::init()
{
    stage = std::make_unique<WindowStage>();
    stage->server.setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":12.5})");
    });
    window = std::make_unique<MainWindow>();
    window->show();
    dialog = CredentialsDriver::open(*window);
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowActive(dialog));
}

void TestInputMethod::cleanup()
{
    window.reset();
    stage.reset();
}

void TestInputMethod::aSecretFieldAnswersAsAnEmptyOne_data()
{
    QTest::addColumn<QLineEdit::EchoMode>("echoMode");
    QTest::newRow("password") << QLineEdit::Password;
    QTest::newRow("echo on edit") << QLineEdit::PasswordEchoOnEdit;
    QTest::newRow("no echo") << QLineEdit::NoEcho;
}

// Asked about its text, its selection and its caret, a field that hides its text answers as an
// empty field, and marks what it holds as hidden and sensitive; it still takes input.
void TestInputMethod::aSecretFieldAnswersAsAnEmptyOne()
{
    QFETCH(QLineEdit::EchoMode, echoMode);
    QLineEdit *passwordField = field("passwordEdit");
    passwordField->setEchoMode(echoMode);
    passwordField->setFocus();
    passwordField->setText(password);
    passwordField->setSelection(2, 3);

    const Answers answers(passwordField);
    for (const Qt::InputMethodQuery text : {Qt::ImSurroundingText, Qt::ImCurrentSelection,
                                            Qt::ImTextBeforeCursor, Qt::ImTextAfterCursor})
        QCOMPARE(answers.text(text), QString());
    for (const Qt::InputMethodQuery place :
         {Qt::ImCursorPosition, Qt::ImAnchorPosition, Qt::ImAbsolutePosition})
        QCOMPARE(answers.number(place), 0);
    QVERIFY(!answers.area(Qt::ImCursorRectangle).isValid());
    QVERIFY(!answers.area(Qt::ImAnchorRectangle).isValid());
    const Qt::InputMethodHints hidden = Qt::ImhHiddenText | Qt::ImhSensitiveData
                                        | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
    QCOMPARE(answers.hints() & hidden, hidden);
    // Input methods inside the program (compose keys, dead keys) still type into it.
    QVERIFY(answers.query.value(Qt::ImEnabled).toBool());
}

void TestInputMethod::otherFieldsAnswerWithTheirText_data()
{
    QTest::addColumn<QByteArray>("fieldName");
    QTest::newRow("user name") << QByteArray("userNameEdit");
    QTest::newRow("node file") << QByteArray("credentialsFileEdit");
}

void TestInputMethod::otherFieldsAnswerWithTheirText()
{
    QFETCH(QByteArray, fieldName);
    CredentialsDriver::field<QRadioButton>(dialog, fieldName == "userNameEdit" ? "enteredRadio"
                                                                                : "fileRadio")
        ->setChecked(true);
    QLineEdit *plain = field(fieldName.constData());
    plain->setFocus();
    const QString text = QStringLiteral("用户 Qz7#Wx9K");
    plain->setText(text);
    plain->setSelection(3, 5);

    const Answers answers(plain);
    QCOMPARE(answers.text(Qt::ImSurroundingText), text);
    QCOMPARE(answers.text(Qt::ImCurrentSelection), QStringLiteral("Qz7#W"));
    QCOMPARE(answers.text(Qt::ImTextBeforeCursor), QStringLiteral("用户 Qz7#W"));
    QCOMPARE(answers.text(Qt::ImTextAfterCursor), QStringLiteral("x9K"));
    QCOMPARE(answers.number(Qt::ImCursorPosition), 8);
    QCOMPARE(answers.number(Qt::ImAnchorPosition), 3);
    QVERIFY(answers.area(Qt::ImCursorRectangle).isValid());
    QCOMPARE(answers.hints() & (Qt::ImhHiddenText | Qt::ImhSensitiveData), Qt::ImhNone);
    QVERIFY(answers.query.value(Qt::ImEnabled).toBool());
}

// The user name goes through the stand-in's engine: it types Chinese, and the engine is told
// the text around the caret, as engines are.
void TestInputMethod::typeChineseUserName()
{
    const qsizetype typingStarts = daemonRecord().size();
    QLineEdit *userName = field("userNameEdit");
    userName->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), userName);
    QVERIFY(typeOnTheKeyboard(QStringLiteral("nihao ")));
    QTRY_COMPARE(userName->text(), QStringLiteral("你好"));
    QTRY_VERIFY(surroundingTextAt(daemonRecord(), typingStarts, QStringLiteral("你好")) >= 0);
    userNameTold = surroundingTextAt(daemonRecord(), typingStarts, QStringLiteral("你好"));
}

void TestInputMethod::nothingOfAPasswordReachesTheInputMethod_data()
{
    QTest::addColumn<QLineEdit::EchoMode>("echoMode");
    QTest::addColumn<bool>("pasted");
    const struct
    {
        const char *name;
        QLineEdit::EchoMode mode;
    } modes[] = {{"password", QLineEdit::Password},
                 {"echo on edit", QLineEdit::PasswordEchoOnEdit},
                 {"no echo", QLineEdit::NoEcho}};
    for (const auto &mode : modes) {
        QTest::addRow("%s, typed", mode.name) << mode.mode << false;
        QTest::addRow("%s, pasted", mode.name) << mode.mode << true;
    }
}

// The toolkit's real ibus plugin and a stand-in daemon that records every message: while a
// password is typed or pasted, the daemon gets no key of it, no character of it as surrounding
// text, and not even where the caret stands; the password still lands in the field. Before
// and after, the user name field talks to the engine as usual.
void TestInputMethod::nothingOfAPasswordReachesTheInputMethod()
{
    if (!qEnvironmentVariableIsSet("IBUS_RECORD"))
        QSKIP("needs the stand-in ibus daemon: run through tests/with-input-method.sh");
    QFETCH(QLineEdit::EchoMode, echoMode);
    QFETCH(bool, pasted);
    QTRY_VERIFY_WITH_TIMEOUT(memberAt(daemonRecord(), 0, "CreateInputContext") >= 0, 20000);
    const qsizetype rowStarts = daemonRecord().size();
    QLineEdit *passwordField = field("passwordEdit");
    passwordField->setEchoMode(echoMode);
    typeChineseUserName();
    if (QTest::currentTestFailed())
        return;

    // A key the engine takes and keeps changes nothing in the field: once the daemon has it,
    // the user name has told all it will, and what follows is the password's.
    QVERIFY(typeOnTheKeyboard(QStringLiteral("u")));
    QTRY_VERIFY(keyEventAt(daemonRecord(), userNameTold, U'u', true) >= 0);
    const qsizetype passwordStarts = keyEventAt(daemonRecord(), userNameTold, U'u', true) + 1;

    passwordField->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), passwordField);
    if (pasted) {
        QApplication::clipboard()->setText(password);
        QVERIFY(pressKeys({QStringLiteral("key"), QStringLiteral("ctrl+v")}));
    } else {
        QVERIFY(typeOnTheKeyboard(password));
    }
    // Keys an engine took would never arrive; what it was told is the first thing to show.
    const bool arrived =
        QTest::qWaitFor([passwordField] { return passwordField->text() == password; });

    // Back in the user name, the engine gets the focus again and then a key: the daemon has
    // every message of the password's part by then, as it gets them in the order sent.
    field("userNameEdit")->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), field("userNameEdit"));
    QVERIFY(typeOnTheKeyboard(QStringLiteral("u")));
    QTRY_VERIFY(keyEventAt(daemonRecord(), passwordStarts, U'u', false) >= 0);
    const QList<Message> record = daemonRecord();
    const qsizetype focusBack = memberAt(record, passwordStarts, "FocusIn");
    const qsizetype passwordEnds = focusBack < 0 ? record.size() : focusBack;

    QStringList toldOfThePassword;
    bool surroundingTextAsked = false;
    for (qsizetype index = passwordStarts; index < passwordEnds; ++index) {
        const Message &message = record.at(index);
        if (message.member == QLatin1String("SetSurroundingText")) {
            surroundingTextAsked = true;
            if (!message.surroundingText().isEmpty() || message.numbers != QList<qint64>{0, 0})
                toldOfThePassword << message.described();
        }
        if (message.member == QLatin1String("ProcessKeyEvent")
            || message.member.startsWith(QLatin1String("SetCursorLocation")))
            toldOfThePassword << message.described();
    }
    // Nowhere in the whole conversation: a key other than the user name's, a character of the
    // password as surrounding text, a piece of it in any text.
    const QString userNameKeys = QStringLiteral("nihao u");
    const QStringList pieces = piecesOf(password);
    for (const Message &message : record.mid(rowStarts)) {
        const bool keyOfThePassword =
            message.member == QLatin1String("ProcessKeyEvent")
            && !userNameKeys.contains(QChar(char16_t(message.numbers.value(0))));
        const bool charactersOfThePassword =
            message.member == QLatin1String("SetSurroundingText")
            && std::any_of(password.cbegin(), password.cend(),
                           [&message](QChar c) { return message.surroundingText().contains(c); });
        const bool pieceOfThePassword = std::any_of(
            message.strings.cbegin(), message.strings.cend(), [&pieces](const QString &text) {
                return std::any_of(pieces.cbegin(), pieces.cend(),
                                   [&text](const QString &piece) { return text.contains(piece); });
            });
        if (keyOfThePassword || charactersOfThePassword || pieceOfThePassword)
            toldOfThePassword << message.described();
    }
    toldOfThePassword.removeDuplicates();
    QCOMPARE(toldOfThePassword.join(QLatin1Char('\n')), QString());
    // The plugin did ask the field, so the silence above is the field's.
    QVERIFY(surroundingTextAsked);
    QVERIFY2(arrived,
             qPrintable(QStringLiteral("the field holds \"%1\"").arg(passwordField->text())));
}

QTEST_MAIN(TestInputMethod)
#include "tst_inputmethod.moc"
