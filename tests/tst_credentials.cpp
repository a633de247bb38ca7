#include "credentialsdriver.h"
#include "credentialstore.h"
#include "filecontents.h"
#include "nodecredentials.h"
#include "rpcclient.h"
#include "scriptedkeychain.h"
#include "standinnode.h"
#include "testenvironment.h"
#include "windowstage.h"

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

#include <memory>

namespace {

QStringList capturedMessages;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    capturedMessages.append(message);
    previousHandler(type, context, message);
}

QByteArray authorizationFor(const QString &userName, const QString &password)
{
    return "Basic " + (userName + ':' + password).toLocal8Bit().toBase64();
}

// Which call a request carries: each call here is told apart by its one parameter.
int callIn(const QByteArray &request)
{
    const QJsonDocument body = QJsonDocument::fromJson(RecordingServer::bodyOf(request));
    return body.object().value(QStringLiteral("params")).toArray().first().toInt(-1);
}

const QString rememberedUser = QStringLiteral("heidi");

// Hands the remembered password over, then finds nothing to remove: another program (a
// keyring manager, say) deleted the entry in between. It answers at once, from the event loop.
class EntryDeletedElsewhere : public PasswordKeychain
{
public:
    void read(QObject *context, const Reply &reply) override
    {
        answerLater(context, reply, {Outcome::Done, QStringLiteral("kc-pw"), {}});
    }
    void write(const QString &, QObject *context, const Reply &reply) override
    {
        answerLater(context, reply, {Outcome::Done, {}, {}});
    }
    void remove(QObject *context, const Reply &reply) override
    {
        answerLater(context, reply, {Outcome::NotFound, {}, QStringLiteral("Entry not found")});
    }

private:
    static void answerLater(QObject *context, const Reply &reply, const Answer &answer)
    {
        QMetaObject::invokeMethod(context, [reply, answer] { reply(answer); }, Qt::QueuedConnection);
    }
};

} // namespace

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

private:
    std::unique_ptr<WindowStage> stage;
};

void TestCredentials::initTestCase()
{
    prepareTestEnvironment();
    previousHandler = qInstallMessageHandler(captureMessage);
}

void TestCredentials::init()
{
    QSettings().clear();
    stage = std::make_unique<WindowStage>();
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
    QVERIFY(!CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel")->isVisible());
}

void TestCredentials::okAppliesCredentialsAndAsksAgain()
{
    MainWindow window;
    QTRY_COMPARE(stage->server.requests().size(), 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(0), "Authorization"), authorizationFor("", ""));

    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("alice"), QStringLiteral("s3cret"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);

    QTRY_COMPARE(stage->server.requests().size(), 2);
    QVERIFY(RecordingServer::bodyOf(stage->server.requests().at(1)).contains("\"getbalance\""));
    QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"), authorizationFor("alice", "s3cret"));
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());
}

void TestCredentials::dialogIsKeyboardComplete()
{
    MainWindow window;
    window.show();
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    QVERIFY(QTest::qWaitForWindowActive(dialog));

    auto *userNameEdit = CredentialsDriver::field<QLineEdit>(dialog, "userNameEdit");
    auto *passwordEdit = CredentialsDriver::field<QLineEdit>(dialog, "passwordEdit");
    auto *remember = CredentialsDriver::field<QCheckBox>(dialog, "rememberCheckBox");
    auto *ok = CredentialsDriver::field<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok);
    QVERIFY(ok->isDefault());
    QTRY_COMPARE(QApplication::focusWidget(), userNameEdit);

    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("bob"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), passwordEdit);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), remember);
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
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());

    dialog = CredentialsDriver::open(window);

    QCOMPARE(CredentialsDriver::field<QLineEdit>(dialog, "userNameEdit")->text(), QStringLiteral("dave"));
    auto *passwordEdit = CredentialsDriver::field<QLineEdit>(dialog, "passwordEdit");
    QVERIFY(passwordEdit->text().isEmpty());
    QVERIFY(!passwordEdit->placeholderText().isEmpty());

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
    QTest::qWait(100);
    QCOMPARE(stage->server.requests().size(), 1);
    QCOMPARE(window.findChild<NodeCredentials *>()->enteredUserName(), QString());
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
    stage->server.setResponder([](const QByteArray &) { return RecordingServer::httpResponse(401, ""); });
    capturedMessages.clear();

    MainWindow window;
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("erin"), password);
    CredentialsDriver::setRemember(dialog, remember);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    if (remember) {
        QTRY_VERIFY(CredentialsDriver::showsKeychainAnswer(dialog));
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    }
    QTRY_COMPARE(stage->server.requests().size(), 2);
    QTRY_COMPARE(window.findChild<QPlainTextEdit *>(QStringLiteral("textEditLog"))->blockCount(), 2);

    QSettings settings;
    settings.sync();
    QVERIFY(settings.fileName().startsWith(QDir::tempPath()));
    QFile settingsFile(settings.fileName());
    QVERIFY(settingsFile.open(QIODevice::ReadOnly));
    const QByteArray settingsBytes = settingsFile.readAll();
    QVERIFY(settingsBytes.contains("erin"));
    QVERIFY(!settingsBytes.contains(password.toUtf8()));
    QVERIFY(!window.findChild<QPlainTextEdit *>(QStringLiteral("textEditLog"))->toPlainText().contains(password));
    for (const QString &message : capturedMessages)
        QVERIFY2(!message.contains(password), qPrintable(message));
}

void TestCredentials::savedUserNameIsInPlaceAtStart()
{
    {
        MainWindow window;
        CredentialsDialog *dialog = CredentialsDriver::open(window);
        CredentialsDriver::type(dialog, QStringLiteral("frank"), QStringLiteral("this-run-only"));
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QTRY_COMPARE(stage->server.requests().size(), 2);
    }

    MainWindow restarted;
    QTRY_COMPARE(stage->server.requests().size(), 3);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(2), "Authorization"), authorizationFor("frank", ""));
}

void TestCredentials::acceptedCredentialsShowTheBalance()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("STANDIN_NODE_RPC_PASSWORD"), QStringLiteral("node-pw"));
    StandinNode node;
    QVERIFY(node.start({QStringLiteral("--user"), QStringLiteral("grace")}, 0, environment));
    NodeEndpoint::setPortForTesting(node.port());

    MainWindow window;
    auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("textEditLog"));
    auto *balance = window.findChild<QLabel *>(QStringLiteral("labelBalanceValue"));
    QTRY_COMPARE(log->toPlainText(), QStringLiteral("[RPC Node Error]: Host requires authentication"));

    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("grace"), QStringLiteral("node-pw"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);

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
    CredentialStore::recordEntered(rememberedUser, true);
    ScriptedKeychain keychain;
    keychain.holdFromAnEarlierRun(QStringLiteral("kc-pw"));
    NodeCredentials credentials(nullptr, &keychain);
    RPCClient client;
    client.setCredentials(&credentials);

    client.sendRPCRequest(QStringLiteral("getbalance"), {0});
    client.sendRPCRequest(QStringLiteral("getbalance"), {1});
    QTRY_COMPARE(keychain.pendingRequests().size(), 1);
    QTest::qWait(100);
    QCOMPARE(stage->server.requests().size(), 0);

    const QString nodeFile = stage->scratch.filePath(QStringLiteral(".rpc-credentials"));
    QVERIFY(writeFile(nodeFile, "node:from-the-file\n"));
    credentials.useNodeFile(nodeFile);
    QTRY_COMPARE(stage->server.requests().size(), 2);
    if (keychainAnswersLater)
        keychain.answer(0, ScriptedKeychain::Response::AsAsked);
    client.sendRPCRequest(QStringLiteral("getbalance"), {2});

    QTRY_COMPARE(stage->server.requests().size(), 3);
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
    QSignalSpy notices(&credentials, &NodeCredentials::notice);
    RPCClient client;
    client.setCredentials(&credentials);
    client.sendRPCRequest(QStringLiteral("getbalance"), {0});
    QTRY_COMPARE(keychain.pendingRequests().size(), 1);

    QObject dialog;
    QList<NodeCredentials::SaveOutcome> outcomes;
    credentials.saveEntered({rememberedUser, QStringLiteral("new-pw")}, true, &dialog,
                            [&outcomes](NodeCredentials::SaveOutcome outcome, const QString &) {
                                outcomes.append(outcome);
                            });
    QCOMPARE(keychain.pendingRequests().size(), 2);
    QCOMPARE(keychain.pendingRequests().at(1).kind, ScriptedKeychain::Kind::Write);
    keychain.answer(0, lookupAnswer);
    QTest::qWait(100);
    QCOMPARE(stage->server.requests().size(), 0);
    QCOMPARE(notices.size(), 0);

    keychain.answer(0, ScriptedKeychain::Response::AsAsked);
    QTRY_COMPARE(stage->server.requests().size(), 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(0), "Authorization"),
             authorizationFor(rememberedUser, QStringLiteral("new-pw")));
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
    client.sendRPCRequest(QStringLiteral("getbalance"), {0});
    QTRY_COMPARE(stage->server.requests().size(), 1);

    QObject dialog;
    QList<NodeCredentials::SaveOutcome> outcomes;
    credentials.saveEntered({rememberedUser, QString()}, false, &dialog,
                            [&outcomes](NodeCredentials::SaveOutcome outcome, const QString &) {
                                outcomes.append(outcome);
                            });
    QTRY_COMPARE(outcomes, QList<NodeCredentials::SaveOutcome>{NodeCredentials::SaveOutcome::Saved});
    QVERIFY(!CredentialStore::isPasswordRemembered());
    QCOMPARE(CredentialStore::savedUserName(), rememberedUser);
    QVERIFY(!credentials.isPasswordRemembered());

    client.sendRPCRequest(QStringLiteral("getbalance"), {1});
    QTRY_COMPARE(stage->server.requests().size(), 2);
    for (const QByteArray &request : stage->server.requests())
        QCOMPARE(RecordingServer::header(request, "Authorization"),
                 authorizationFor(rememberedUser, QStringLiteral("kc-pw")));
}

// Another account was trusted as the node's once; now the node runs as ours, and the user
// trusts it in the dialog. From then on, this run and the next, only our account gets the
// credentials: the other one is forgotten, not kept beside.
void TestCredentials::trustingOurOwnAccountAgainForgetsTheOtherOne()
{
    const uint otherAccount = NodeCredentials::ownAccount() + 1;
    CredentialStore::recordConfirmedNodeAccount(otherAccount);
    {
        // Our own listener is not the account the settings name: even the first call, which
        // carries no secret, waits for the user's word.
        MainWindow window;
        CredentialsDialog *dialog = CredentialsDriver::open(window);
        auto *trust = CredentialsDriver::field<QCheckBox>(dialog, "trustListenerCheckBox");
        QVERIFY(trust->isVisibleTo(dialog));
        CredentialsDriver::type(dialog, QStringLiteral("alice"), QStringLiteral("s3cret"));
        trust->setChecked(true);
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QTRY_COMPARE(stage->server.requests().size(), 1);
    }
    QCOMPARE(CredentialStore::confirmedNodeAccount(), std::nullopt);

    MainWindow restarted;
    QTRY_COMPARE(stage->server.requests().size(), 2);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"),
             authorizationFor(QStringLiteral("alice"), QString()));
}

void TestCredentials::trustCountsAsTheBoxWasAtOk_data()
{
    QTest::addColumn<bool>("tickedAtOk");
    QTest::addColumn<bool>("okAgain");
    QTest::addColumn<bool>("trusted");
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
    QCOMPARE(keychain.pendingRequests().size(), 1);
    QVERIFY(dialog->isVisible());

    trust->setChecked(!tickedAtOk);
    if (okAgain)
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    keychain.answer(0, ScriptedKeychain::Response::AsAsked);
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());

    QCOMPARE(credentials.nodeAccountForEntered(), trusted ? stranger : NodeCredentials::ownAccount());
    QCOMPARE(CredentialStore::confirmedNodeAccount(), trusted ? std::optional<uint>(stranger) : std::nullopt);
}

QTEST_MAIN(TestCredentials)
#include "tst_credentials.moc"
