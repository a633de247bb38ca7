/*
 * Drives the credentials dialog, and the NodeCredentials object behind it, against a recording
 * server and keychains under the test's control, and checks which Authorization header each call
 * carries. Some tests work a whole MainWindow through CredentialsDriver; others join
 * NodeCredentials directly to an RPCClient. A ScriptedKeychain keeps requests waiting until the
 * test answers them, so the test fixes the order of keychain answers, user actions and calls. A
 * restart is played by destroying the first window or NodeCredentials and building another over
 * the same settings and keychain. The settings are therefore cleared before each test and data
 * row.
 */
#include "accessibility.h"
#include "credentialsdriver.h"
#include "credentialstore.h"
#include "filecontents.h"
#include "nodecredentials.h"
#include "rpcclient.h"
#include "scriptedkeychain.h"
#include "standinnode.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalSpy>

#include <chrono>
#include <memory>

namespace {

// Collects messages over the whole run, so a test that searches it has to clear it first.
QStringList capturedMessages;
// Set in initTestCase() to the handler that was installed before; captureMessage() passes messages
// on to it, so they still reach the test's output.
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    capturedMessages.append(message);
    previousHandler(type, context, message);
}

// Builds the HTTP Basic header expected for a pair. The colon is there even when both halves are
// empty: no credentials at all give ":", which is "Basic Og==".
QByteArray authorizationFor(const QString &userName, const QString &password)
{
    return "Basic " + (userName + ':' + password).toLocal8Bit().toBase64();
}

// Which call a request carries: each call here is told apart by its one parameter.
int callIn(const QByteArray &request)
{
    // A body that is not JSON, or has no number as its first parameter, falls through to -1, which
    // matches none of the call numbers 0, 1 and 2 used here.
    const QJsonDocument body = QJsonDocument::fromJson(RecordingServer::bodyOf(request));
    return body.object().value(QStringLiteral("params")).toArray().first().toInt(-1);
}

// The pair an earlier run is taken to have left behind: the name in the settings, the password in
// the keychain.
const QString rememberedUser = QStringLiteral("heidi");
const QString rememberedPassword = QStringLiteral("kc-pw");

// What the keychain holds, as a row of a table writes it: empty for nothing.
QString heldOrEmpty(const ScriptedKeychain &keychain)
{
    // A null string compares equal to the empty one a table row holds, so "nothing held" matches
    // "".
    return keychain.held().value_or(QString());
}

// Answers, as asked, whatever the keychain was asked and asks next, until nothing waits.
void keychainAnswersEverything(ScriptedKeychain &keychain)
{
    // An answer takes its request off the list, so index 0 is the next one each time round. The
    // wait lets the reply run and ask for something further before the list is looked at again.
    while (!keychain.pendingRequests().isEmpty()) {
        keychain.answer(0, ScriptedKeychain::Response::AsAsked);
        QTest::qWait(20);
    }
}

// How an OK puts a change to the keychain in hand.
enum class Change { Store, Untick, Retick };

// Hands the remembered password over, then finds nothing to remove: another program (a
// keyring manager, say) deleted the entry in between. It answers at once, from the event loop.
class EntryDeletedElsewhere : public PasswordKeychain
{
public:
    void read(QObject *context, const Reply &reply) override
    {
        // The same password as rememberedPassword, so a header built from either can be compared.
        answerLater(context, reply, {Outcome::Done, QStringLiteral("kc-pw"), {}});
    }
    void write(const QString &, QObject *context, const Reply &reply) override
    {
        // Reports success without storing anything; this keychain is there for its answer to
        // remove().
        answerLater(context, reply, {Outcome::Done, {}, {}});
    }
    void remove(QObject *context, const Reply &reply) override
    {
        // NotFound rather than Refused: the caller has to tell "already gone" from a removal that
        // failed.
        answerLater(context, reply, {Outcome::NotFound, {}, QStringLiteral("Entry not found")});
    }

private:
    static void answerLater(QObject *context, const Reply &reply, const Answer &answer)
    {
        // The queued call runs after the asking function has returned, and is dropped if context
        // is destroyed first. The reply and the answer are captured by value because the
        // references would be gone by then.
        QMetaObject::invokeMethod(context, [reply, answer] { reply(answer); }, Qt::QueuedConnection);
    }
};

// Refuses every store with the text given, as a faulty keychain might word it.
class RefusesWith : public PasswordKeychain
{
public:
    explicit RefusesWith(const QString &text)
        : text(text)
    {
    }
    // No entry is ever found, so a start with this keychain has no remembered password.
    void read(QObject *context, const Reply &reply) override { answerLater(context, reply, {Outcome::NotFound, {}, {}}); }
    void write(const QString &, QObject *context, const Reply &reply) override
    {
        // The text travels in the answer's last member, the place where EntryDeletedElsewhere puts
        // its "Entry not found".
        answerLater(context, reply, {Outcome::Refused, {}, text});
    }
    void remove(QObject *context, const Reply &reply) override { answerLater(context, reply, {Outcome::NotFound, {}, {}}); }

private:
    static void answerLater(QObject *context, const Reply &reply, const Answer &answer)
    {
        // Queued for the same reason as in EntryDeletedElsewhere: the refusal comes after write()
        // has returned, as from a real service.
        QMetaObject::invokeMethod(context, [reply, answer] { reply(answer); }, Qt::QueuedConnection);
    }
    const QString text;
};

} // namespace

// Objects a NodeCredentials points to, such as a keychain on the stack, are declared before it in
// these tests, so they are destroyed after it.
class TestCredentials : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void offersTheDialogFromTheSettingsMenu();
    void okAppliesCredentialsAndAsksAgain();
    void dialogIsKeyboardComplete();
    void prefillsWhatIsInUse();
    void cancelChangesNothing();
    void passwordAppearsNowhere_data();
    void passwordAppearsNowhere();
    void savedUserNameIsInPlaceAtStart();
    void acceptedCredentialsShowTheBalance();
    void choosingTheNodeFileReleasesCallsWaitingForTheKeychain_data();
    void choosingTheNodeFileReleasesCallsWaitingForTheKeychain();
    void lookupStartedBeforeAStoreIsSetAsideWhileItRuns_data();
    void lookupStartedBeforeAStoreIsSetAsideWhileItRuns();
    void untickingWhenTheEntryIsGoneElsewhereSucceeds();
    void trustingOurOwnAccountAgainForgetsTheOtherOne();
    void trustCountsAsTheBoxWasAtOk_data();
    void trustCountsAsTheBoxWasAtOk();
    void aMemoryOnlyOkChangesNoSetting_data();
    void aMemoryOnlyOkChangesNoSetting();
    void typedCredentialsNeverWaitForASilentKeychain();
    void quittingWaitsForWhatTheLastOkAsked_data();
    void quittingWaitsForWhatTheLastOkAsked();
    void aQuitPastTheBoundLeavesTheNextStartWhole_data();
    void aQuitPastTheBoundLeavesTheNextStartWhole();
    void anOwedRemovalTheSettingsContradictRemovesNothing();
    void theKeychainsTextIsShownAsWritten();
    void anEmptyFieldNeverOverwritesTheKeychainsPassword();

private:
    // Holds the recording server and a scratch folder; made in init() and dropped in cleanup(), so
    // the requests counted in a test are its own.
    std::unique_ptr<WindowStage> stage;
};

void TestCredentials::initTestCase()
{
    prepareTestEnvironment();
    // The handler stays in place for the rest of the run, so messages from the windows' start are
    // captured as well.
    previousHandler = qInstallMessageHandler(captureMessage);
}

void TestCredentials::init()
{
    // The settings outlive a window, which the restart tests depend on. Without this, a user name
    // saved by one row would sign the first call of the next.
    QSettings().clear();
    stage = std::make_unique<WindowStage>();
    // The default reply accepts any request, whatever its credentials, with a balance of 1.5.
    // Tests that need a refusal set their own responder or start another node.
    stage->server.setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":1.5})");
    });
}

void TestCredentials::cleanup()
{
    stage.reset();
}

void TestCredentials::offersTheDialogFromTheSettingsMenu()
{
    MainWindow window;
    // Exactly one menu is expected, and the first() below relies on it being there.
    QCOMPARE(window.menuBar()->actions().size(), 1);
    QVERIFY(CredentialsDriver::credentialsAction(window));
    // Both reachable from the keyboard: Alt+S, then C.
    QCOMPARE(QKeySequence::mnemonic(window.menuBar()->actions().first()->text()),
             QKeySequence(Qt::ALT | Qt::Key_S));
    QCOMPARE(QKeySequence::mnemonic(CredentialsDriver::credentialsAction(window)->text()),
             QKeySequence(Qt::ALT | Qt::Key_C));

    CredentialsDialog *dialog = CredentialsDriver::open(window);
    QVERIFY(dialog);
    QVERIFY(dialog->isModal());
    QTRY_VERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Node credentials"));
    QCOMPARE(CredentialsDriver::field<QLineEdit>(dialog, "passwordEdit")->echoMode(),
             QLineEdit::Password);
    QCOMPARE(CredentialsDriver::field<QCheckBox>(dialog, "rememberCheckBox")->text(),
             QStringLiteral("Remember the password in the system keychain"));
    // Checked after the dialog is on screen, because a child of a hidden dialog is never visible
    // and the check would prove nothing.
    QVERIFY(!CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel")->isVisible());
}

void TestCredentials::okAppliesCredentialsAndAsksAgain()
{
    MainWindow window;
    // The window asks for the balance by itself at start, so request counts in the window tests
    // begin at one, not zero.
    QTRY_COMPARE(stage->server.requests().size(), 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(0), "Authorization"), authorizationFor("", ""));

    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("alice"), QStringLiteral("s3cret"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);

    // Pressing OK is enough to bring the second request; the test sends none itself.
    QTRY_COMPARE(stage->server.requests().size(), 2);
    QVERIFY(RecordingServer::bodyOf(stage->server.requests().at(1)).contains("\"getbalance\""));
    QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"), authorizationFor("alice", "s3cret"));
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());
}

void TestCredentials::dialogIsKeyboardComplete()
{
    MainWindow window;
    // The window has to be on screen and the dialog active before key presses can be judged by
    // where the focus is.
    window.show();
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    QVERIFY(QTest::qWaitForWindowActive(dialog));

    auto *userNameEdit = CredentialsDriver::field<QLineEdit>(dialog, "userNameEdit");
    auto *passwordEdit = CredentialsDriver::field<QLineEdit>(dialog, "passwordEdit");
    auto *remember = CredentialsDriver::field<QCheckBox>(dialog, "rememberCheckBox");
    auto *ok = CredentialsDriver::field<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok);
    // Return pressed in a line edit triggers the default button, which the end of this test
    // depends on.
    QVERIFY(ok->isDefault());
    QTRY_COMPARE(QApplication::focusWidget(), userNameEdit);

    // The keys go to whatever has the focus, not to a named field, so a wrong tab order makes the
    // test fail instead of being bypassed.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("bob"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), passwordEdit);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), remember);
    // Back from the check box to the password field, so that Return is pressed in a line edit and
    // has to reach OK through the default button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);

    QTRY_COMPARE(stage->server.requests().size(), 2);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"), authorizationFor("bob", "pw"));
}

void TestCredentials::prefillsWhatIsInUse()
{
    MainWindow window;
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("dave"), QStringLiteral("kept-pw"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_COMPARE(stage->server.requests().size(), 2);
    // The first dialog has to be gone before the next is opened, or a search for the dialog could
    // find the old one. The old pointer is not used again.
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());

    dialog = CredentialsDriver::open(window);

    QCOMPARE(CredentialsDriver::field<QLineEdit>(dialog, "userNameEdit")->text(), QStringLiteral("dave"));
    auto *passwordEdit = CredentialsDriver::field<QLineEdit>(dialog, "passwordEdit");
    // The password in use is not put back into the field; a placeholder has to stand there
    // instead.
    QVERIFY(passwordEdit->text().isEmpty());
    QVERIFY(!passwordEdit->placeholderText().isEmpty());

    // With the field left empty, OK keeps the password in use: the third request carries
    // "dave:kept-pw", not "dave:".
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_COMPARE(stage->server.requests().size(), 3);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(2), "Authorization"), authorizationFor("dave", "kept-pw"));
}

void TestCredentials::cancelChangesNothing()
{
    MainWindow window;
    QTRY_COMPARE(stage->server.requests().size(), 1);
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("mallory"), QStringLiteral("nope"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Cancel);

    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());
    // The check is that nothing happens, so a wrong request needs time to arrive before the count
    // is compared.
    QTest::qWait(100);
    QCOMPARE(stage->server.requests().size(), 1);
    QCOMPARE(window.findChild<NodeCredentials *>()->enteredUserName(), QString());
    // The key itself must be absent; an empty value under it would already be a change to the
    // settings.
    QVERIFY(!QSettings().contains(QStringLiteral("node/rpcUserName")));
}

void TestCredentials::passwordAppearsNowhere_data()
{
    QTest::addColumn<bool>("remember");
    QTest::newRow("not remembered") << false;
    QTest::newRow("remember ticked, no keychain here") << true;
}

void TestCredentials::passwordAppearsNowhere()
{
    QFETCH(bool, remember);
    const QString password = QStringLiteral("Pw-7f3a-unique");
    // The refusal takes the calls down the error path, where the log and the messages are written.
    stage->server.setResponder([](const QByteArray &) { return RecordingServer::httpResponse(401, ""); });
    // Drops what earlier tests have logged, so the search below covers this row alone.
    capturedMessages.clear();

    MainWindow window;
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("erin"), password);
    CredentialsDriver::setRemember(dialog, remember);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    // With the box ticked, the first OK leads to the keychain's answer and leaves the dialog open.
    // A second OK then uses the pair for this run. Without the tick, one OK does it.
    if (remember) {
        QTRY_VERIFY(CredentialsDriver::showsKeychainAnswer(dialog));
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    }
    QTRY_COMPARE(stage->server.requests().size(), 2);
    // Two refused calls, the one at start and the one after OK, leave two lines in the log.
    // Waiting for both means the text is complete when it is searched.
    QTRY_COMPARE(window.findChild<QPlainTextEdit *>(QStringLiteral("textEditLog"))->blockCount(), 2);

    QSettings settings;
    // Writes out what QSettings still holds in memory, because the check reads the file's bytes
    // and not the settings object.
    settings.sync();
    // Makes sure the file read below is the test's own and not the settings of whoever runs the
    // test.
    QVERIFY(settings.fileName().startsWith(QDir::tempPath()));
    QFile settingsFile(settings.fileName());
    // A file that does not open counts as empty. The check for the user name still tells the two
    // rows apart: "erin" has to be there in the row without the tick.
    const QByteArray settingsBytes = settingsFile.open(QIODevice::ReadOnly) ? settingsFile.readAll() : QByteArray();
    // Used until the program closes, the pair leaves nothing in the settings.
    QCOMPARE(settingsBytes.contains("erin"), !remember);
    QVERIFY(!settingsBytes.contains(password.toUtf8()));
    QVERIFY(!window.findChild<QPlainTextEdit *>(QStringLiteral("textEditLog"))->toPlainText().contains(password));
    for (const QString &message : capturedMessages)
        QVERIFY2(!message.contains(password), qPrintable(message));
}

void TestCredentials::savedUserNameIsInPlaceAtStart()
{
    {
        // The block destroys this window before the next one is built, as a restart would; the
        // settings are what passes from one to the other.
        MainWindow window;
        CredentialsDialog *dialog = CredentialsDriver::open(window);
        CredentialsDriver::type(dialog, QStringLiteral("frank"), QStringLiteral("this-run-only"));
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QTRY_COMPARE(stage->server.requests().size(), 2);
    }

    MainWindow restarted;
    // The server has counted both windows: two requests from the first and one from the start of
    // the second.
    QTRY_COMPARE(stage->server.requests().size(), 3);
    // The name came back from the settings, but the password lasted for the first run only, so the
    // pair is "frank:".
    QCOMPARE(RecordingServer::header(stage->server.requests().at(2), "Authorization"), authorizationFor("frank", ""));
}

void TestCredentials::acceptedCredentialsShowTheBalance()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The node is given the password through its environment, while the user name goes in as an
    // argument.
    environment.insert(QStringLiteral("STANDIN_NODE_RPC_PASSWORD"), QStringLiteral("node-pw"));
    StandinNode node;
    QVERIFY(node.start({QStringLiteral("--user"), QStringLiteral("grace")}, 0, environment));
    // Has to come before the window is built, because the window's first call goes out by itself.
    NodeEndpoint::setPortForTesting(node.port());

    MainWindow window;
    auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("textEditLog"));
    auto *balance = window.findChild<QLabel *>(QStringLiteral("labelBalanceValue"));
    // The whole log is compared, so the refusal must be the one line there before any credentials
    // are typed.
    QTRY_COMPARE(log->toPlainText(), QStringLiteral("[RPC Node Error]: Host requires authentication"));

    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("grace"), QStringLiteral("node-pw"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);

    // The amount is shown with eight decimals, so a balance of 12.5 reads 12.50000000.
    QTRY_COMPARE(balance->text(), QStringLiteral("12.50000000 VELMOR"));
    QVERIFY(log->toPlainText().endsWith(QStringLiteral("[RPC Success] Balance verified via node runtime.")));
}

void TestCredentials::choosingTheNodeFileReleasesCallsWaitingForTheKeychain_data()
{
    QTest::addColumn<bool>("keychainAnswersLater");
    QTest::newRow("the keychain never answers") << false;
    QTest::newRow("the keychain answers after the choice") << true;
}

// The remembered password is asked for and the keychain keeps silent, as a locked keyring
// waiting for its user does; calls wait for it. The user picks the node's file instead: the
// calls leave with the file's pair, in order, and the keychain's late answer changes nothing.
void TestCredentials::choosingTheNodeFileReleasesCallsWaitingForTheKeychain()
{
    QFETCH(bool, keychainAnswersLater);
    // Writes the settings an earlier run would have left. It has to come before NodeCredentials is
    // built, which then knows there is a password to ask the keychain for.
    CredentialStore::recordEntered(rememberedUser, true);
    ScriptedKeychain keychain;
    keychain.holdFromAnEarlierRun(QStringLiteral("kc-pw"));
    NodeCredentials credentials(nullptr, &keychain);
    RPCClient client;
    client.setCredentials(&credentials);

    client.sendRPCRequest(QStringLiteral("getbalance"), {0});
    client.sendRPCRequest(QStringLiteral("getbalance"), {1});
    // Two calls are waiting, yet the keychain is asked just once for the password both need.
    QTRY_COMPARE(keychain.pendingRequests().size(), 1);
    QTest::qWait(100);
    // Neither call may leave unsigned while the lookup is open.
    QCOMPARE(stage->server.requests().size(), 0);

    const QString nodeFile = stage->scratch.filePath(QStringLiteral(".rpc-credentials"));
    // The line break ends the line and is not part of the password: the header expected below
    // encodes "node:from-the-file" without it.
    QVERIFY(writeFile(nodeFile, "node:from-the-file\n"));
    credentials.useNodeFile(nodeFile);
    QTRY_COMPARE(stage->server.requests().size(), 2);
    // The answer comes after the file's pair is in use and before call 2 is sent, so call 2 shows
    // whether the late password replaced that pair.
    if (keychainAnswersLater)
        keychain.answer(0, ScriptedKeychain::Response::AsAsked);
    client.sendRPCRequest(QStringLiteral("getbalance"), {2});

    QTRY_COMPARE(stage->server.requests().size(), 3);
    // The calls are numbered by their parameter, so request 0 must carry 0, request 1 must carry
    // 1, and so on; a call overtaking another fails here.
    for (int call = 0; call < 3; ++call) {
        const QByteArray request = stage->server.requests().at(call);
        QCOMPARE(callIn(request), call);
        QCOMPARE(RecordingServer::header(request, "Authorization"),
                 "Basic " + QByteArray("node:from-the-file").toBase64());
    }
}

void TestCredentials::lookupStartedBeforeAStoreIsSetAsideWhileItRuns_data()
{
    QTest::addColumn<ScriptedKeychain::Response>("lookupAnswer");
    // Neither answer brings a password; the rows differ in how the lookup fails.
    QTest::newRow("the keychain is locked") << ScriptedKeychain::Response::Locked;
    QTest::newRow("the lookup is refused") << ScriptedKeychain::Response::Refuses;
}

// The remembered password is on its way and a call waits for it; the user types a new
// password with the box ticked, so the keychain stores it. The lookup's answer comes while
// the store runs and may be older than what the keychain holds: it is set aside. The call
// leaves once the store is done, with the new pair, and no line says the keychain failed.
void TestCredentials::lookupStartedBeforeAStoreIsSetAsideWhileItRuns()
{
    QFETCH(ScriptedKeychain::Response, lookupAnswer);
    CredentialStore::recordEntered(rememberedUser, true);
    ScriptedKeychain keychain;
    keychain.holdFromAnEarlierRun(QStringLiteral("old-pw"));
    NodeCredentials credentials(nullptr, &keychain);
    // Connected before the lookup is answered, so a line about its failure cannot slip by
    // uncounted.
    QSignalSpy notices(&credentials, &NodeCredentials::notice);
    RPCClient client;
    client.setCredentials(&credentials);
    client.sendRPCRequest(QStringLiteral("getbalance"), {0});
    QTRY_COMPARE(keychain.pendingRequests().size(), 1);

    // A plain QObject stands in for the dialog: it serves as the context the outcome is reported
    // to, and lives until the end of the test.
    QObject dialog;
    QList<NodeCredentials::SaveOutcome> outcomes;
    credentials.saveEntered({rememberedUser, QStringLiteral("new-pw")}, true, &dialog,
                            [&outcomes](NodeCredentials::SaveOutcome outcome, const QString &) {
                                outcomes.append(outcome);
                            });
    // Compared without waiting: saveEntered() puts its request to the keychain before it returns.
    // The lookup is still at index 0 and the store follows at index 1.
    QCOMPARE(keychain.pendingRequests().size(), 2);
    QCOMPARE(keychain.pendingRequests().at(1).kind, ScriptedKeychain::Kind::Write);
    // Answers the lookup and takes it off the list, which moves the store to index 0 for the next
    // answer.
    keychain.answer(0, lookupAnswer);
    QTest::qWait(100);
    // The failed lookup must not release the call, neither with an empty password nor with the new
    // one before the store is done.
    QCOMPARE(stage->server.requests().size(), 0);
    QCOMPARE(notices.size(), 0);

    keychain.answer(0, ScriptedKeychain::Response::AsAsked);
    QTRY_COMPARE(stage->server.requests().size(), 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(0), "Authorization"),
             authorizationFor(rememberedUser, QStringLiteral("new-pw")));
    // Comparing the whole list also catches an outcome reported twice.
    QCOMPARE(outcomes, QList<NodeCredentials::SaveOutcome>{NodeCredentials::SaveOutcome::Saved});
    QCOMPARE(notices.size(), 0);
    QVERIFY(CredentialStore::isPasswordRemembered());
    QCOMPARE(keychain.held(), QStringLiteral("new-pw"));
}

// Unticking asks for the removal of an entry that is no longer there: what was asked is done.
// The settings stop saying a password is remembered, and the password the program was
// handed stays in use for this run.
void TestCredentials::untickingWhenTheEntryIsGoneElsewhereSucceeds()
{
    CredentialStore::recordEntered(rememberedUser, true);
    EntryDeletedElsewhere keychain;
    NodeCredentials credentials(nullptr, &keychain);
    RPCClient client;
    client.setCredentials(&credentials);
    // This call gets the password from the keychain first, so there is one in use when the box is
    // unticked.
    client.sendRPCRequest(QStringLiteral("getbalance"), {0});
    QTRY_COMPARE(stage->server.requests().size(), 1);

    QObject dialog;
    QList<NodeCredentials::SaveOutcome> outcomes;
    // An empty password means none was typed, and false is the box unticked: this asks for a
    // removal and leaves the pair in use alone.
    credentials.saveEntered({rememberedUser, QString()}, false, &dialog,
                            [&outcomes](NodeCredentials::SaveOutcome outcome, const QString &) {
                                outcomes.append(outcome);
                            });
    // The keychain answered NotFound, yet the outcome is Saved, since the entry is gone either
    // way.
    QTRY_COMPARE(outcomes, QList<NodeCredentials::SaveOutcome>{NodeCredentials::SaveOutcome::Saved});
    QVERIFY(!CredentialStore::isPasswordRemembered());
    // Unticking gives up the password only; the user name stays saved for the next start.
    QCOMPARE(CredentialStore::savedUserName(), rememberedUser);
    QVERIFY(!credentials.isPasswordRemembered());

    client.sendRPCRequest(QStringLiteral("getbalance"), {1});
    QTRY_COMPARE(stage->server.requests().size(), 2);
    // The request from before the removal and the one after it must carry the same pair.
    for (const QByteArray &request : stage->server.requests())
        QCOMPARE(RecordingServer::header(request, "Authorization"),
                 authorizationFor(rememberedUser, QStringLiteral("kc-pw")));
}

// Another account was trusted as the node's once; now the node runs as ours, and the user
// trusts it in the dialog. From then on, this run and the next, only our account gets the
// credentials: the other one is forgotten, not kept beside.
void TestCredentials::trustingOurOwnAccountAgainForgetsTheOtherOne()
{
    // Any number other than our own account's will do; the listener really runs under ours.
    const uint otherAccount = NodeCredentials::ownAccount() + 1;
    CredentialStore::recordConfirmedNodeAccount(otherAccount);
    {
        // Our own listener is not the account the settings name: even the first call, which
        // carries no secret, waits for the user's word.
        MainWindow window;
        CredentialsDialog *dialog = CredentialsDriver::open(window);
        auto *trust = CredentialsDriver::field<QCheckBox>(dialog, "trustListenerCheckBox");
        // isVisibleTo() asks whether the box would show along with the dialog, so the dialog need
        // not be on screen yet.
        QVERIFY(trust->isVisibleTo(dialog));
        CredentialsDriver::type(dialog, QStringLiteral("alice"), QStringLiteral("s3cret"));
        trust->setChecked(true);
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        // One request in all: had the call at start not been held back, there would be two by now.
        QTRY_COMPARE(stage->server.requests().size(), 1);
    }
    // Trusting our own account clears the record instead of writing our number into it.
    QCOMPARE(CredentialStore::confirmedNodeAccount(), std::nullopt);

    MainWindow restarted;
    QTRY_COMPARE(stage->server.requests().size(), 2);
    // The restarted window sends its first call without asking again. The password was not
    // remembered, so the pair is "alice:".
    QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"),
             authorizationFor(QStringLiteral("alice"), QString()));
}

void TestCredentials::trustCountsAsTheBoxWasAtOk_data()
{
    QTest::addColumn<bool>("tickedAtOk");
    QTest::addColumn<bool>("okAgain");
    QTest::addColumn<bool>("trusted");
    // In the first two rows the flip comes after the only OK and has no effect, so trusted equals
    // tickedAtOk. In the third a second OK follows the flip and takes the box as it is then,
    // ticked.
    QTest::newRow("ticked while waiting, no OK after it") << false << false << false;
    QTest::newRow("unticked while waiting, no OK after it") << true << false << true;
    QTest::newRow("ticked while waiting, then OK") << false << true << true;
}

// OK is pressed with remember ticked and the keychain takes its time; meanwhile the user
// flips the trust box. Only an OK decides whom the credentials go to.
void TestCredentials::trustCountsAsTheBoxWasAtOk()
{
    QFETCH(bool, tickedAtOk);
    QFETCH(bool, okAgain);
    QFETCH(bool, trusted);
    const uint stranger = NodeCredentials::ownAccount() + 1;
    ScriptedKeychain keychain;
    // The third argument replaces the lookup of who owns the listening port, so the test can name
    // a stranger's account without running anything under it.
    NodeCredentials credentials(nullptr, &keychain, [stranger] {
        return ListenerOwner{ListenerOwner::Account, stranger, QString()};
    });
    QWidget window;
    auto *dialog = new CredentialsDialog(&credentials, &window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    CredentialsDriver::type(dialog, QStringLiteral("bob"), QStringLiteral("q-pw"));
    CredentialsDriver::setRemember(dialog, true);
    auto *trust = CredentialsDriver::field<QCheckBox>(dialog, "trustListenerCheckBox");
    QVERIFY(trust->isVisible());
    trust->setChecked(tickedAtOk);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    // The store is still waiting and the dialog stays open, which is what gives the user the
    // chance to flip the box.
    QCOMPARE(keychain.pendingRequests().size(), 1);
    QVERIFY(dialog->isVisible());

    trust->setChecked(!tickedAtOk);
    if (okAgain)
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    // The dialog closes once the store is answered, with or without a second OK.
    keychain.answer(0, ScriptedKeychain::Response::AsAsked);
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());

    // Both places have to agree: the account used in this run and the one written for the next.
    // Our own account is recorded as nothing at all.
    QCOMPARE(credentials.nodeAccountForEntered(), trusted ? stranger : NodeCredentials::ownAccount());
    QCOMPARE(CredentialStore::confirmedNodeAccount(), trusted ? std::optional<uint>(stranger) : std::nullopt);
}

void TestCredentials::aMemoryOnlyOkChangesNoSetting_data()
{
    QTest::addColumn<bool>("rememberedBefore");
    QTest::addColumn<ScriptedKeychain::Response>("storeAnswer");
    // The user name and password columns are what stands in the fields at the second OK; the first
    // OK types "bob" and "pw-new" in each row.
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("signedThisRun");
    QTest::addColumn<QByteArray>("nextStartSigns");
    using Response = ScriptedKeychain::Response;
    // The password field is empty, so the password in use, "kc-pw", goes with the new name for
    // this run: "bob:kc-pw". The next start is back to "heidi:kc-pw".
    QTest::newRow("another user name, the password field empty")
        << true << Response::Refuses << "bob" << "" << QByteArray("bob:kc-pw") << QByteArray("heidi:kc-pw");
    QTest::newRow("another user name, a password typed")
        << true << Response::Refuses << "bob" << "pw-b" << QByteArray("bob:pw-b") << QByteArray("heidi:kc-pw");
    QTest::newRow("the same user name, a password typed")
        << true << Response::Refuses << "heidi" << "pw-b" << QByteArray("heidi:pw-b") << QByteArray("heidi:kc-pw");
    // Nothing was saved before and nothing may be saved now, so the next start signs with an empty
    // pair, ":".
    QTest::newRow("nothing remembered, no keychain service")
        << false << Response::NoService << "bob" << "pw-b" << QByteArray("bob:pw-b") << QByteArray(":");
}

// The keychain does not store a new password; the user presses OK again, with whatever user
// name, to use the credentials until the program closes. The settings and the keychain stay
// as they were, and the next start signs with what was remembered.
void TestCredentials::aMemoryOnlyOkChangesNoSetting()
{
    QFETCH(bool, rememberedBefore);
    QFETCH(ScriptedKeychain::Response, storeAnswer);
    QFETCH(QString, userName);
    QFETCH(QString, password);
    QFETCH(QByteArray, signedThisRun);
    QFETCH(QByteArray, nextStartSigns);
    // Declared outside the block below, since a system keychain keeps its contents when the
    // program ends.
    ScriptedKeychain keychain;
    if (rememberedBefore) {
        CredentialStore::recordEntered(rememberedUser, true);
        keychain.holdFromAnEarlierRun(rememberedPassword);
    }
    {
        NodeCredentials credentials(nullptr, &keychain);
        RPCClient client;
        client.setCredentials(&credentials);
        if (rememberedBefore) {
            // The lookup is answered before the dialog opens, so "heidi:kc-pw" is the pair in use
            // and the store is the one request pending later.
            QTRY_COMPARE(keychain.pendingRequests().size(), 1);
            keychain.answer(0, ScriptedKeychain::Response::AsAsked);
        }
        QWidget window;
        auto *dialog = new CredentialsDialog(&credentials, &window);
        dialog->open();
        CredentialsDriver::type(dialog, QStringLiteral("bob"), QStringLiteral("pw-new"));
        CredentialsDriver::setRemember(dialog, true);
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QCOMPARE(keychain.pendingRequests().size(), 1);
        keychain.answer(0, storeAnswer);
        // The failed store has to be on show before the second OK, because that is what makes this
        // OK mean "use until the program closes".
        QTRY_VERIFY(CredentialsDriver::showsKeychainAnswer(dialog));
        CredentialsDriver::field<QLineEdit>(dialog, "userNameEdit")->setText(userName);
        CredentialsDriver::field<QLineEdit>(dialog, "passwordEdit")->setText(password);
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        // This dialog is not deleted on close, so it is its visibility that tells it has finished,
        // not its absence from the window.
        QTRY_VERIFY(!dialog->isVisible());
        client.sendRPCRequest(QStringLiteral("getbalance"), {0});
        QTRY_COMPARE(stage->server.requests().size(), 1);
        QCOMPARE(RecordingServer::header(stage->server.requests().at(0), "Authorization"),
                 "Basic " + signedThisRun.toBase64());
    }
    // The failed store and the second OK must both have left the settings as they were before the
    // dialog opened.
    QCOMPARE(CredentialStore::savedUserName(), rememberedBefore ? rememberedUser : QString());
    QCOMPARE(CredentialStore::isPasswordRemembered(), rememberedBefore);
    QCOMPARE(heldOrEmpty(keychain), rememberedBefore ? rememberedPassword : QString());

    // From here on the same keychain serves a second NodeCredentials, as it would the next start
    // of the program.
    keychain.programRestarted();
    NodeCredentials restarted(nullptr, &keychain);
    RPCClient client;
    client.setCredentials(&restarted);
    client.sendRPCRequest(QStringLiteral("getbalance"), {1});
    // With nothing remembered, the call leaves without a question to the keychain, so there is
    // nothing to answer.
    if (rememberedBefore) {
        QTRY_COMPARE(keychain.pendingRequests().size(), 1);
        keychain.answer(0, ScriptedKeychain::Response::AsAsked);
    }
    QTRY_COMPARE(stage->server.requests().size(), 2);
    // This is where a pair that was meant for one run, but got into the settings, would show.
    QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"),
             "Basic " + nextStartSigns.toBase64());
}

// The start's lookup waits on an unlock prompt nobody answers. Untick, OK, Cancel; the dialog
// opened again says what the keychain is waiting for, which is no save, and a password typed
// there goes into use at once: the call waiting since the start leaves with it.
void TestCredentials::typedCredentialsNeverWaitForASilentKeychain()
{
    CredentialStore::recordEntered(rememberedUser, true);
    ScriptedKeychain keychain;
    keychain.holdFromAnEarlierRun(rememberedPassword);
    NodeCredentials credentials(nullptr, &keychain);
    RPCClient client;
    client.setCredentials(&credentials);
    // Call 0 waits for the lookup, which this test never answers; what finally releases it is the
    // typed password.
    client.sendRPCRequest(QStringLiteral("getbalance"), {0});
    QTRY_COMPARE(keychain.pendingRequests().size(), 1);

    QWidget window;
    auto *dialog = new CredentialsDialog(&credentials, &window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    CredentialsDriver::setRemember(dialog, false);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    // Read straight after the press with no wait: the dialog has to say at once what it is waiting
    // for.
    const QString waiting = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel")->text();
    QVERIFY2(waiting.contains(QLatin1String("hand over the remembered password")), qPrintable(waiting));
    CredentialsDriver::press(dialog, QDialogButtonBox::Cancel);
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());

    dialog = new CredentialsDialog(&credentials, &window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    const QString reopened = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel")->text();
    // The OK before was cancelled and the keychain was asked to save nothing, so the word "saving"
    // would be untrue here.
    QVERIFY2(reopened.contains(QLatin1String("hand over the remembered password"))
                 && !reopened.contains(QLatin1String("saving")),
             qPrintable(reopened));
    // Just the password is filled in; the user name in the header below is the one the dialog
    // opened with.
    CredentialsDriver::field<QLineEdit>(dialog, "passwordEdit")->setText(QStringLiteral("typed-now"));
    QVERIFY(CredentialsDriver::field<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok)->isEnabled());
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());
    client.sendRPCRequest(QStringLiteral("getbalance"), {1});

    // Both calls must leave with the typed password, the waiting one first.
    QTRY_COMPARE(stage->server.requests().size(), 2);
    for (int call = 0; call < 2; ++call) {
        QCOMPARE(callIn(stage->server.requests().at(call)), call);
        QCOMPARE(RecordingServer::header(stage->server.requests().at(call), "Authorization"),
                 authorizationFor(rememberedUser, QStringLiteral("typed-now")));
    }
}

void TestCredentials::quittingWaitsForWhatTheLastOkAsked_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("keychainHolds");
    QTest::addColumn<QString>("savedUserName");
    QTest::addColumn<bool>("remembered");
    QTest::addColumn<QByteArray>("nextStartSigns");
    // The store names another user, so the settings must end up with "bob" together with his
    // password and not with one of the two.
    QTest::newRow("a store for another user name")
        << Change::Store << "pw-bob" << "bob" << true << QByteArray("bob:pw-bob");
    // The entry is first removed and then wanted back: the keychain has to end up holding "kc-pw"
    // again.
    QTest::newRow("untick, then tick again")
        << Change::Retick << "kc-pw" << "heidi" << true << QByteArray("heidi:kc-pw");
    // No password is left, but the user name is, so the next start signs "heidi:".
    QTest::newRow("untick") << Change::Untick << "" << "heidi" << false << QByteArray("heidi:");
}

// heidi's password is remembered and handed over; an OK asks the keychain for a change, and
// the window is closed before the keychain answers. The window stays, saying what it waits
// for, until the keychain has done what the last OK asked; what the keychain was asked and
// had not done by the time the program ended would still happen. The next start signs with
// the last OK's pair, and the settings say what the keychain holds.
void TestCredentials::quittingWaitsForWhatTheLastOkAsked()
{
    QFETCH(Change, change);
    QFETCH(QString, keychainHolds);
    QFETCH(QString, savedUserName);
    QFETCH(bool, remembered);
    QFETCH(QByteArray, nextStartSigns);
    CredentialStore::recordEntered(rememberedUser, true);
    ScriptedKeychain keychain;
    keychain.holdFromAnEarlierRun(rememberedPassword);
    // Held by pointer so that it can be destroyed in the middle of the test, before the restarted
    // window is built.
    auto window = std::make_unique<MainWindow>(nullptr, &keychain);
    window->show();
    QTRY_COMPARE(keychain.pendingRequests().size(), 1);
    // Clears the lookup made at start, so what is pending later comes from the OK alone.
    keychain.answer(0, ScriptedKeychain::Response::AsAsked);
    QTRY_COMPARE(stage->server.requests().size(), 1);

    CredentialsDialog *dialog = CredentialsDriver::open(*window);
    // For a store the box is left as the dialog opened it; the other two changes begin by
    // unticking it.
    if (change == Change::Store)
        CredentialsDriver::type(dialog, QStringLiteral("bob"), QStringLiteral("pw-bob"));
    else
        CredentialsDriver::setRemember(dialog, false);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    // The second OK comes while the removal is still waiting. It closes the dialog by itself; in
    // the other cases Cancel closes it, and that does not withdraw what OK has asked.
    if (change == Change::Retick) {
        CredentialsDriver::setRemember(dialog, true);
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    } else {
        CredentialsDriver::press(dialog, QDialogButtonBox::Cancel);
    }
    QTRY_VERIFY(!window->findChild<CredentialsDialog *>());
    // After untick and tick again there is still one request: the removal under way, with no
    // second one put beside it.
    QCOMPARE(keychain.pendingRequests().size(), 1);

    auto *announcer = window->findChild<StatusAnnouncer *>();
    QSignalSpy announced(announcer, &StatusAnnouncer::announced);
    window->close();
    // Noted at once but verified near the end, so the state of the keychain and the settings is
    // checked first.
    const bool heldOpen = window->isVisible();
    // Answers one request at a time for as long as the window holds out. After untick and tick
    // again, the answered removal has to be followed by a store that puts the password back.
    while (window->isVisible() && !keychain.pendingRequests().isEmpty()) {
        keychain.answer(0, ScriptedKeychain::Response::AsAsked);
        QTest::qWait(20);
    }
    QTRY_VERIFY(!window->isVisible());
    window.reset();
    // Requests left over when the window went are still carried out, as a keychain service would
    // do without the program.
    keychainAnswersEverything(keychain);

    keychain.programRestarted();
    // The first window's calls are counted here, so the check below asks for exactly one more from
    // the restart, however many came before.
    const qsizetype callsBefore = stage->server.requests().size();
    MainWindow restarted(nullptr, &keychain);
    // Gives the new start time to put its own questions to the keychain before they are answered.
    QTest::qWait(600);
    keychainAnswersEverything(keychain);
    QTRY_COMPARE(stage->server.requests().size(), callsBefore + 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().last(), "Authorization"),
             "Basic " + nextStartSigns.toBase64());
    QCOMPARE(heldOrEmpty(keychain), keychainHolds);
    QCOMPARE(CredentialStore::savedUserName(), savedUserName);
    QCOMPARE(CredentialStore::isPasswordRemembered(), remembered);
    QVERIFY(heldOpen);
    // The window may say what it waits for once; a line repeated with each answer would make the
    // count wrong.
    QStringList waitingLines;
    for (const QList<QVariant> &announcement : announced) {
        if (announcement.at(0).toString().startsWith(QLatin1String("Closing once the keychain")))
            waitingLines.append(announcement.at(0).toString());
    }
    QCOMPARE(waitingLines.size(), 1);
}

void TestCredentials::aQuitPastTheBoundLeavesTheNextStartWhole_data()
{
    QTest::addColumn<bool>("rememberedBefore");
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("typedUser");
    QTest::addColumn<bool>("keychainDoesItLater");
    // This column and the next three describe the state after the second start has settled, not
    // the state at the moment of quitting.
    QTest::addColumn<QByteArray>("nextStartSigns");
    QTest::addColumn<QString>("keychainHolds");
    QTest::addColumn<QString>("savedUserName");
    QTest::addColumn<bool>("remembered");
    QTest::addColumn<QString>("lineSays");

    const QString maybeTheOneBefore = QStringLiteral("which may be the one before it");
    const QString holdsNone = QStringLiteral("the keychain holds no remembered password");
    const QString eitherOne = QStringLiteral("holds either that one or the one remembered for \"heidi\"");
    // Old or new, the password in the keychain is heidi's, so the next start can sign with
    // whichever it finds. What it cannot know is which of the two it is, and the line says so.
    QTest::newRow("store for the same user name, done after the quit")
        << true << Change::Store << "heidi" << true << QByteArray("heidi:pw-new") << "pw-new" << "heidi"
        << true << maybeTheOneBefore;
    QTest::newRow("store for the same user name, never done")
        << true << Change::Store << "heidi" << false << QByteArray("heidi:kc-pw") << "kc-pw" << "heidi"
        << true << maybeTheOneBefore;
    // The settings still name heidi while the keychain holds bob's new password. Signing
    // "heidi:pw-new" would pair the wrong two, so the start signs "heidi:" with no password.
    QTest::newRow("store for another user name, done after the quit")
        << true << Change::Store << "bob" << true << QByteArray("heidi:") << "pw-new" << "heidi" << true
        << eitherOne;
    // The entry is in fact heidi's own, but the start cannot tell this from the row above, so it
    // must act the same way.
    QTest::newRow("store for another user name, never done")
        << true << Change::Store << "bob" << false << QByteArray("heidi:") << "kc-pw" << "heidi" << true
        << eitherOne;
    // Nothing was remembered before, so a password found now can only be the one being stored:
    // bob's name is completed from the record and no line is needed.
    QTest::newRow("store with nothing remembered, done after the quit")
        << false << Change::Store << "bob" << true << QByteArray("bob:pw-new") << "pw-new" << "bob" << true
        << QString();
    // The store never took place, so there is neither a name nor a password to sign with, and the
    // user is told the keychain holds none.
    QTest::newRow("store with nothing remembered, never done")
        << false << Change::Store << "bob" << false << QByteArray(":") << "" << "" << false << holdsNone;
    QTest::newRow("untick, done after the quit")
        << true << Change::Untick << "heidi" << true << QByteArray("heidi:") << "" << "heidi" << false
        << QString();
    // The request was lost with the first run, yet the entry is gone at the end: the next start
    // has to carry out the removal itself.
    QTest::newRow("untick, never done")
        << true << Change::Untick << "heidi" << false << QByteArray("heidi:") << "" << "heidi" << false
        << QString();
    // The removal took effect after the program had ended, so the password can no longer be put
    // back. The settings stop calling it remembered and a line says so.
    QTest::newRow("untick then tick again, the removal done after the quit")
        << true << Change::Retick << "heidi" << true << QByteArray("heidi:") << "" << "heidi" << false
        << holdsNone;
    // The removal was lost and the last OK wanted the password kept, so the entry still there is
    // already right and nothing is said.
    QTest::newRow("untick then tick again, the removal never done")
        << true << Change::Retick << "heidi" << false << QByteArray("heidi:kc-pw") << "kc-pw" << "heidi"
        << true << QString();
}

// As above, but the keychain does not answer within the quit's bound: the settings record
// what is owed, and the next start finishes it or says plainly what the keychain holds. It
// never signs a user name with another's password, and once it has settled, the settings say
// what the keychain holds.
void TestCredentials::aQuitPastTheBoundLeavesTheNextStartWhole()
{
    QFETCH(bool, rememberedBefore);
    QFETCH(Change, change);
    QFETCH(QString, typedUser);
    QFETCH(bool, keychainDoesItLater);
    QFETCH(QByteArray, nextStartSigns);
    QFETCH(QString, keychainHolds);
    QFETCH(QString, savedUserName);
    QFETCH(bool, remembered);
    QFETCH(QString, lineSays);
    ScriptedKeychain keychain;
    if (rememberedBefore) {
        CredentialStore::recordEntered(rememberedUser, true);
        keychain.holdFromAnEarlierRun(rememberedPassword);
    }
    {
        NodeCredentials credentials(nullptr, &keychain);
        if (rememberedBefore) {
            // Without this answer the start's lookup would still be open and the count of one
            // pending request below would not hold.
            QTRY_COMPARE(keychain.pendingRequests().size(), 1);
            keychain.answer(0, ScriptedKeychain::Response::AsAsked);
        }
        QObject dialog;
        const NodeCredentials::SaveDone ignored = [](NodeCredentials::SaveOutcome, const QString &) {};
        // Typing and ticking go together: a store passes "pw-new" with the box ticked, while the
        // other two changes begin with no password and the box unticked.
        const bool typed = change == Change::Store;
        credentials.saveEntered({typedUser, typed ? QStringLiteral("pw-new") : QString()}, typed, &dialog, ignored);
        if (change == Change::Retick)
            credentials.saveEntered({typedUser, QString()}, true, &dialog, ignored);
        // As in the test above, a second save does not put another request beside the removal
        // under way.
        QCOMPARE(keychain.pendingRequests().size(), 1);

        QSignalSpy notices(&credentials, &NodeCredentials::notice);
        bool quit = false;
        // Nobody answers the keychain in the meantime, so it is the 50 ms bound that brings the
        // callback.
        credentials.finishBeforeQuit(std::chrono::milliseconds(50), &dialog, [&quit] { quit = true; });
        QTRY_VERIFY(quit);
        // Giving up on the keychain is announced once, in the run that is ending.
        QCOMPARE(notices.size(), 1);
    }
    // NodeCredentials is already gone at this point: the keychain's contents change, but no one in
    // the program hears of it.
    if (keychainDoesItLater)
        keychainAnswersEverything(keychain);
    // Drops requests that were never carried out, so they cannot take effect during the second
    // start.
    keychain.forgetPending();

    keychain.programRestarted();
    NodeCredentials restarted(nullptr, &keychain);
    // A new spy on the new object; the line from the ending run is not counted here.
    QSignalSpy notices(&restarted, &NodeCredentials::notice);
    QTest::qWait(600);
    // Covers the password lookup as well as any work the first run left owing.
    keychainAnswersEverything(keychain);
    RPCClient client;
    client.setCredentials(&restarted);
    client.sendRPCRequest(QStringLiteral("getbalance"), {0});
    QTRY_COMPARE(stage->server.requests().size(), 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(0), "Authorization"),
             "Basic " + nextStartSigns.toBase64());
    // The keychain and the settings are read after the call has left, when the start has finished
    // what it owed.
    QCOMPARE(heldOrEmpty(keychain), keychainHolds);
    QCOMPARE(CredentialStore::savedUserName(), savedUserName);
    QCOMPARE(CredentialStore::isPasswordRemembered(), remembered);
    // An empty lineSays means silence: the start must then give no notice, not merely a different
    // one.
    QCOMPARE(notices.size(), lineSays.isEmpty() ? 0 : 1);
    if (!lineSays.isEmpty())
        QVERIFY2(notices.at(0).at(0).toString().contains(lineSays), qPrintable(notices.at(0).at(0).toString()));
}

// The settings file is the user's own: one whose record says a removal is owed while it names
// the password remembered (an older copy restored, an edit) cannot tell which is true, and a
// password the settings say is kept is never removed on such a record's word.
void TestCredentials::anOwedRemovalTheSettingsContradictRemovesNothing()
{
    CredentialStore::recordEntered(rememberedUser, true);
    // Together with the line above this makes the contradiction: one record says the password is
    // kept, the other says its removal is still owed.
    KeychainWorkOwed::record({KeychainWorkOwed::Kind::Removal, {}, {}, {}});
    ScriptedKeychain keychain;
    keychain.holdFromAnEarlierRun(rememberedPassword);
    NodeCredentials credentials(nullptr, &keychain);
    RPCClient client;
    client.setCredentials(&credentials);
    client.sendRPCRequest(QStringLiteral("getbalance"), {0});
    QTest::qWait(600);
    // Everything asked is carried out, so a removal requested by mistake would really empty the
    // keychain and show up below.
    keychainAnswersEverything(keychain);

    QTRY_COMPARE(stage->server.requests().size(), 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(0), "Authorization"),
             authorizationFor(rememberedUser, rememberedPassword));
    QCOMPARE(heldOrEmpty(keychain), rememberedPassword);
    QVERIFY(CredentialStore::isPasswordRemembered());
    // The contradictory record has to be cleared, or the next start would meet it again.
    QCOMPARE(KeychainWorkOwed::read().kind, KeychainWorkOwed::Kind::Nothing);
}

// The keychain's own words sit inside the dialog's sentence: markup in them is shown as
// written, so they cannot restyle, hide or rewrite the sentence on screen, and the screen
// reader hears the same text.
void TestCredentials::theKeychainsTextIsShownAsWritten()
{
    // One tag pair that is closed and one tag left open, which could affect the words after it if
    // the label read them as markup.
    const QString refusal = QStringLiteral("<h1>denied</h1><font size=1>");
    RefusesWith keychain(refusal);
    NodeCredentials credentials(nullptr, &keychain);
    QWidget window;
    auto *dialog = new CredentialsDialog(&credentials, &window);
    dialog->open();
    CredentialsDriver::type(dialog, QStringLiteral("bob"), QStringLiteral("pw-new"));
    CredentialsDriver::setRemember(dialog, true);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_VERIFY(CredentialsDriver::showsKeychainAnswer(dialog));

    auto *notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel");
    // The tags must be in the label's text unchanged, neither stripped nor escaped.
    QVERIFY2(notice->text().contains(refusal), qPrintable(notice->text()));
    QAccessibleInterface *heard = QAccessible::queryAccessibleInterface(notice);
    QVERIFY(heard);
    // The name given to a screen reader must be the same string, tags included.
    QCOMPARE(heard->text(QAccessible::Name), notice->text());
}

// After a run closed while a password typed for another user name was being stored, the
// entry holds one of two users' passwords and the pair in use has none. Ticking the box and
// pressing OK with the field empty types no password: the keychain keeps what it holds, and
// the next start says the same again.
void TestCredentials::anEmptyFieldNeverOverwritesTheKeychainsPassword()
{
    CredentialStore::recordEntered(rememberedUser, true);
    // Marks the entry as holding the password of either heidi, named in the settings, or "bob",
    // named here.
    KeychainWorkOwed::record({KeychainWorkOwed::Kind::UnknownOwner, {}, {}, QStringLiteral("bob")});
    ScriptedKeychain keychain;
    keychain.holdFromAnEarlierRun(rememberedPassword);
    {
        NodeCredentials credentials(nullptr, &keychain);
        QObject dialog;
        // The box is ticked and the password is empty. A store made from this would write an empty
        // password over the one entry there is.
        credentials.saveEntered({rememberedUser, QString()}, true, &dialog,
                                [](NodeCredentials::SaveOutcome, const QString &) {});
        // Carries out whatever was asked, so a mistaken store would have replaced the password by
        // the time it is compared.
        keychainAnswersEverything(keychain);
    }
    QCOMPARE(heldOrEmpty(keychain), rememberedPassword);
    QCOMPARE(CredentialStore::savedUserName(), rememberedUser);
    QVERIFY(CredentialStore::isPasswordRemembered());
    // The doubt about whose password it is has not been settled by this OK, so the record has to
    // survive it.
    QCOMPARE(KeychainWorkOwed::read().kind, KeychainWorkOwed::Kind::UnknownOwner);
}

QTEST_MAIN(TestCredentials)
#include "tst_credentials.moc"
