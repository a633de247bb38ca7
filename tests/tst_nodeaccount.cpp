#include "credentialsdriver.h"
#include "credentialstore.h"
#include "foreignlistener.h"
#include "nodecredentials.h"
#include "nodeendpoint.h"
#include "nodelistener.h"
#include "nodetunnels.h"
#include "recordingserver.h"
#include "rpcclient.h"
#include "scratchdirectory.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>

#include <memory>
#include <utility>

#include <pwd.h>
#include <unistd.h>

using WindowProbe::balanceText;
using WindowProbe::child;
using WindowProbe::logText;

// Credentials go only to a listener of the node's own account: a stranger holding the
// node's port while the node is down gets nothing.
class TestNodeAccount : public QObject
{
    Q_OBJECT

private slots:
    void relayDropsStrangersAtOnce();
    void initTestCase();
    void init();
    void cleanup();

    void strangerGetsNoConnection_data();
    void strangerGetsNoConnection();
    void nodeOnTheIPv6LoopbackOnlyIsNoExcuse();
    void confirmedAccountIsKeptAcrossARestart();
    void callsWithAnEmptyPairAreCheckedToo();
    void nothingListeningFailsAsBefore();
    void cancelledDialogTrustsNobody();
    void okWithoutTheBoxTrustsNobody();
    void dialogJudgesTheListenerByTheChosenSource_data();
    void dialogJudgesTheListenerByTheChosenSource();
    void strangersIdleConnectionIsNotReused();
    void callsBeyondTheConnectionsWaitUncheckedInTheClient();
    void strangerWhoTakesThePortAfterTheCheckGetsNothing();
    void connectionAStrangerAcceptedIsNeverUsed();

private:
    // A stranger of the nobody account on the node's IPv4 address; the window aims there.
    bool startStranger();

    std::unique_ptr<ScratchDirectory> scratch;
    std::unique_ptr<ForeignListener> stranger;
};

namespace {

QByteArray authorizationFor(const QByteArray &userColonPassword)
{
    return "Basic " + userColonPassword.toBase64();
}

QString refusalLine(quint16 port)
{
    return QStringLiteral("[RPC Node Error]: Refused to send the call: the program on 127.0.0.1:%1 "
                          "runs as account nobody, not as the node's account root (Settings → "
                          "Node credentials… shows who listens)")
        .arg(port);
}

QString listenerIsNotTheNode(quint16 port, uint listenerUid, uint nodeUid)
{
    return QStringLiteral("The program on 127.0.0.1:%1 runs as account %2 (uid %3), not as the node's account %4.")
        .arg(port)
        .arg(NodeListener::accountName(listenerUid))
        .arg(listenerUid)
        .arg(NodeListener::accountName(nodeUid));
}

QString listenerIsTheNode(quint16 port, uint uid)
{
    return QStringLiteral("The node on 127.0.0.1:%1 runs as account %2 (uid %3).")
        .arg(port)
        .arg(NodeListener::accountName(uid))
        .arg(uid);
}

// On its mark: a wide dialog stretches the button beyond what takes a click.
void chooseSource(CredentialsDialog *dialog, const char *radio)
{
    auto *button = CredentialsDriver::field<QRadioButton>(dialog, radio);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, button->height() / 2));
}

} // namespace

void TestNodeAccount::initTestCase()
{
    prepareTestEnvironment();
}

void TestNodeAccount::init()
{
    if (!ForeignListener::canRunAsAnotherAccount())
        QSKIP("Listening as another account needs root; CI runs these as root.");
    QSettings().clear();
    scratch = std::make_unique<ScratchDirectory>();
    stranger = std::make_unique<ForeignListener>();
}

void TestNodeAccount::cleanup()
{
    stranger.reset();
    scratch.reset();
    NodeEndpoint::setPortForTesting(0);
}

bool TestNodeAccount::startStranger()
{
    if (!stranger->start(QHostAddress::LocalHost, 0)) {
        qWarning("%s", qPrintable(stranger->failure()));
        return false;
    }
    NodeEndpoint::setPortForTesting(stranger->port());
    return true;
}

void TestNodeAccount::strangerGetsNoConnection_data()
{
    QTest::addColumn<bool>("fromNodeFile");
    QTest::newRow("the node's file, owned by root") << true;
    QTest::newRow("entered credentials") << false;
}

void TestNodeAccount::strangerGetsNoConnection()
{
    QFETCH(bool, fromNodeFile);
    QVERIFY(startStranger());
    const QString nodeFile = scratch->filePath(QStringLiteral(".rpc-credentials"));
    QFile file(nodeFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("node:only-root-may-read\n");
    file.close();
    if (fromNodeFile)
        CredentialStore::recordChoice({CredentialChoice::NodeFile, nodeFile});
    else
        CredentialStore::recordEntered(QStringLiteral("alice"), false);

    MainWindow window;
    if (!fromNodeFile)
        window.findChild<NodeCredentials *>()->useEnteredForThisRun({QStringLiteral("alice"), QStringLiteral("typed")});
    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);

    const QString line = refusalLine(stranger->port());
    QTRY_COMPARE(logText(window), line + QLatin1Char('\n') + line);
    QTest::qWait(200);
    QCOMPARE(stranger->connectionsAccepted(), 0);
    QCOMPARE(balanceText(window), QStringLiteral("Balance"));
}

// The node took only [::1] and a stranger took 127.0.0.1, where the program connects.
void TestNodeAccount::nodeOnTheIPv6LoopbackOnlyIsNoExcuse()
{
    QVERIFY(startStranger());
    QTcpServer node;
    QVERIFY(node.listen(QHostAddress::LocalHostIPv6, stranger->port()));
    CredentialStore::recordEntered(QStringLiteral("alice"), false);

    MainWindow window;
    QTRY_COMPARE(logText(window), refusalLine(stranger->port()));
    QCOMPARE(stranger->connectionsAccepted(), 0);
}

void TestNodeAccount::confirmedAccountIsKeptAcrossARestart()
{
    QVERIFY(startStranger());
    {
        MainWindow window;
        QTRY_COMPARE(logText(window), refusalLine(stranger->port()));
        CredentialsDialog *dialog = CredentialsDriver::open(window);
        const auto *who = CredentialsDriver::field<QLabel>(dialog, "nodeAccountLabel");
        QCOMPARE(who->text(), QStringLiteral("The program on 127.0.0.1:%1 runs as account nobody (uid %2), "
                                             "not as the node's account root.")
                                  .arg(stranger->port())
                                  .arg(stranger->uid()));
        auto *trust = CredentialsDriver::field<QCheckBox>(dialog, "trustListenerCheckBox");
        QVERIFY(trust->isVisible());
        QCOMPARE(trust->text().remove(QLatin1Char('&')),
                 QStringLiteral("Trust account nobody (uid %1) as the node's with these credentials")
                     .arg(stranger->uid()));
        CredentialsDriver::type(dialog, QStringLiteral("svc"), QStringLiteral("service-pw"));
        QTest::mouseClick(trust, Qt::LeftButton, {}, QPoint(5, trust->height() / 2));
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QTRY_COMPARE(stranger->requests().size(), 1);
        QCOMPARE(RecordingServer::header(stranger->requests().at(0), "Authorization"), authorizationFor("svc:service-pw"));
    }
    // The key users are told it is kept under, so they can take the trust back.
    QCOMPARE(QSettings().value(QStringLiteral("node/confirmedAccountUid"), 0u).toUInt(), stranger->uid());

    MainWindow restarted;
    QTRY_COMPARE(stranger->requests().size(), 2);
    QCOMPARE(RecordingServer::header(stranger->requests().at(1), "Authorization"), authorizationFor("svc:"));
    CredentialsDialog *dialog = CredentialsDriver::open(restarted);
    QVERIFY(!CredentialsDriver::field<QCheckBox>(dialog, "trustListenerCheckBox")->isVisible());
    QCOMPARE(CredentialsDriver::field<QLabel>(dialog, "nodeAccountLabel")->text(),
             QStringLiteral("The node on 127.0.0.1:%1 runs as account nobody (uid %2).")
                 .arg(stranger->port())
                 .arg(stranger->uid()));
}

// A first start has no credentials: the stranger must not get the calls (what the user sees
// and sends is at stake, not only a secret), nor be called the node.
void TestNodeAccount::callsWithAnEmptyPairAreCheckedToo()
{
    QVERIFY(startStranger());
    MainWindow window;
    QTRY_COMPARE(logText(window), refusalLine(stranger->port()));
    child<QLineEdit>(window, "lineEditAddress")->setText(QStringLiteral("velmor1destination"));
    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);
    QTRY_COMPARE(logText(window), refusalLine(stranger->port()) + QLatin1Char('\n') + refusalLine(stranger->port()));
    QTest::qWait(200);
    QCOMPARE(stranger->connectionsAccepted(), 0);
    QCOMPARE(balanceText(window), QStringLiteral("Balance"));
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    QVERIFY(!CredentialsDriver::field<QLabel>(dialog, "nodeAccountLabel")->text().startsWith(QLatin1String("The node")));
}

void TestNodeAccount::nothingListeningFailsAsBefore()
{
    quint16 freePort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        freePort = probe.serverPort();
    }
    NodeEndpoint::setPortForTesting(freePort);
    CredentialStore::recordEntered(QStringLiteral("alice"), false);

    MainWindow window;
    QTRY_COMPARE(logText(window), QStringLiteral("[RPC Node Error]: Connection refused"));
}

// OK pressed, the keychain unable to take the password, then Cancel: nothing was changed,
// so the stranger the dialog showed must not have become the node's account.
void TestNodeAccount::cancelledDialogTrustsNobody()
{
    QVERIFY(startStranger());
    CredentialStore::recordEntered(QStringLiteral("alice"), false);
    MainWindow window;
    window.findChild<NodeCredentials *>()->useEnteredForThisRun({QStringLiteral("alice"), QStringLiteral("typed")});

    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("alice"), QStringLiteral("new-one"));
    auto *trust = CredentialsDriver::field<QCheckBox>(dialog, "trustListenerCheckBox");
    QTest::mouseClick(trust, Qt::LeftButton, {}, QPoint(5, trust->height() / 2));
    QVERIFY(trust->isChecked());
    CredentialsDriver::setRemember(dialog, true);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_VERIFY_WITH_TIMEOUT(CredentialsDriver::showsKeychainAnswer(dialog), 10000);
    CredentialsDriver::press(dialog, QDialogButtonBox::Cancel);
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());

    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);
    QTRY_VERIFY(logText(window).endsWith(refusalLine(stranger->port())));
    QTest::qWait(200);
    QCOMPARE(stranger->requests().size(), 0);
    QVERIFY(!CredentialStore::confirmedNodeAccount());
}

// The refusal sends the user to the dialog; pressing OK there, as one does, must not be
// enough to hand the credentials to whoever listens.
void TestNodeAccount::okWithoutTheBoxTrustsNobody()
{
    QVERIFY(startStranger());
    MainWindow window;
    QTRY_COMPARE(logText(window), refusalLine(stranger->port()));
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("alice"), QStringLiteral("typed"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);

    QTRY_COMPARE(logText(window), refusalLine(stranger->port()) + QLatin1Char('\n') + refusalLine(stranger->port()));
    QTest::qWait(200);
    QCOMPARE(stranger->connectionsAccepted(), 0);
    QVERIFY(!CredentialStore::confirmedNodeAccount());
}

// With the node's file chosen, its owner is the node's account, as for the calls; the trust
// box belongs to entered credentials and is offered only with them.
void TestNodeAccount::dialogJudgesTheListenerByTheChosenSource_data()
{
    QTest::addColumn<bool>("fileOwnerListens");
    QTest::newRow("the file's owner, nobody, listens") << true;
    QTest::newRow("our own account listens, the file is nobody's") << false;
}

void TestNodeAccount::dialogJudgesTheListenerByTheChosenSource()
{
    QFETCH(bool, fileOwnerListens);
    const passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    const uint fileOwner = nobody->pw_uid;
    const uint ownAccount = NodeCredentials::ownAccount();
    const QString nodeFile = scratch->filePath(QStringLiteral(".rpc-credentials"));
    QFile file(nodeFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("node:s3cret\n");
    file.close();
    QCOMPARE(::chown(QFile::encodeName(nodeFile).constData(), fileOwner, nobody->pw_gid), 0);
    CredentialStore::recordChoice({CredentialChoice::NodeFile, nodeFile});

    std::unique_ptr<RecordingServer> ownListener;
    quint16 port = 0;
    if (fileOwnerListens) {
        QVERIFY(startStranger());
        port = stranger->port();
    } else {
        ownListener = std::make_unique<RecordingServer>();
        port = ownListener->port();
        NodeEndpoint::setPortForTesting(port);
    }
    const uint listenerUid = fileOwnerListens ? fileOwner : ownAccount;

    MainWindow window;
    if (fileOwnerListens)
        QTRY_COMPARE(stranger->requests().size(), 1);
    else
        QTRY_COMPARE(logText(window),
                     QStringLiteral("[RPC Node Error]: Refused to send the call: the program on 127.0.0.1:%1 "
                                    "runs as account %2, not as the node's account %3 (Settings → "
                                    "Node credentials… shows who listens)")
                         .arg(port)
                         .arg(NodeListener::accountName(ownAccount), NodeListener::accountName(fileOwner)));

    CredentialsDialog *dialog = CredentialsDriver::open(window);
    const auto *who = CredentialsDriver::field<QLabel>(dialog, "nodeAccountLabel");
    auto *trust = CredentialsDriver::field<QCheckBox>(dialog, "trustListenerCheckBox");
    QCOMPARE(who->text(), fileOwnerListens ? listenerIsTheNode(port, listenerUid)
                                           : listenerIsNotTheNode(port, listenerUid, fileOwner));
    QVERIFY(!trust->isEnabled());

    chooseSource(dialog, "enteredRadio");
    QCOMPARE(who->text(), fileOwnerListens ? listenerIsNotTheNode(port, listenerUid, ownAccount)
                                           : listenerIsTheNode(port, listenerUid));
    QCOMPARE(trust->isVisible(), fileOwnerListens);
    QVERIFY(trust->isEnabled());

    chooseSource(dialog, "fileRadio");
    QCOMPARE(who->text(), fileOwnerListens ? listenerIsTheNode(port, listenerUid)
                                           : listenerIsNotTheNode(port, listenerUid, fileOwner));

    CredentialsDriver::field<QLineEdit>(dialog, "credentialsFileEdit")->setText(scratch->filePath(QStringLiteral("missing")));
    QCOMPARE(who->text(), QStringLiteral("The program on 127.0.0.1:%1 runs as account %2 (uid %3); whose the "
                                         "node is, only its credentials file can tell.")
                              .arg(port)
                              .arg(NodeListener::accountName(listenerUid))
                              .arg(listenerUid));
}

// The user trusted the account nobody as the node's; a listener of that account took a call,
// left the connection open and stopped listening. The node, of our own account, then took
// the port and the user chose its file: the call checked against our account must reach the
// node, not go down the idle connection of the other account.
void TestNodeAccount::strangersIdleConnectionIsNotReused()
{
    QVERIFY(stranger->start(QHostAddress::LocalHost, 0, QStringLiteral("nobody"),
                            ForeignListener::Manner::LingerAfterFirstAnswer));
    NodeEndpoint::setPortForTesting(stranger->port());
    CredentialStore::recordConfirmedNodeAccount(stranger->uid());
    CredentialStore::recordEntered(QStringLiteral("alice"), false);
    MainWindow window;
    QTRY_COMPARE(stranger->requests().size(), 1);
    QTRY_COMPARE(NodeListener::ownerOf(QHostAddress::LocalHost, stranger->port()).state,
                 ListenerOwner::Nobody);

    RecordingServer node(stranger->port());
    node.setResponder([](const QByteArray &) { return RecordingServer::httpResponse(200, R"({"result":1})"); });
    const QString nodeFile = scratch->filePath(QStringLiteral(".rpc-credentials"));
    QFile file(nodeFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("node:s3cret\n");
    file.close();
    window.findChild<NodeCredentials *>()->useNodeFile(nodeFile);
    QVERIFY(QMetaObject::invokeMethod(&window, "refreshWalletData"));

    QTRY_COMPARE(node.requests().size(), 1);
    QCOMPARE(RecordingServer::header(node.requests().at(0), "Authorization"), authorizationFor("node:s3cret"));
    QCOMPARE(stranger->requests().size(), 1);
}

// The node holds seven calls unanswered, stops listening, and a stranger takes the port
// before the node answers (closing each connection). The toolkit opens six connections to
// one host; a seventh call checked while the node still listened would leave, later, to
// the stranger. Every call is checked when it leaves instead.
void TestNodeAccount::callsBeyondTheConnectionsWaitUncheckedInTheClient()
{
    RecordingServer node;
    const quint16 port = node.port();
    NodeEndpoint::setPortForTesting(port);
    NodeCredentials credentials;
    credentials.useEnteredForThisRun({QStringLiteral("alice"), QStringLiteral("s3cret")});
    RPCClient client;
    client.setCredentials(&credentials);
    QSignalSpy replies(&client, &RPCClient::rpcResponseReceived);
    QSignalSpy errors(&client, &RPCClient::rpcErrorOccurred);

    for (int call = 0; call < 7; ++call)
        client.sendRPCRequest(QStringLiteral("getbalance"), QJsonArray());
    QTRY_COMPARE(node.requests().size(), 6);
    QTest::qWait(200);
    QCOMPARE(node.requests().size(), 6);

    node.stopListening();
    QVERIFY(stranger->start(QHostAddress::LocalHost, port));
    for (int held = 0; held < 6; ++held)
        node.answer(held, RecordingServer::httpResponse(200, R"({"result":1})"));

    QTRY_COMPARE(replies.size() + errors.size(), 7);
    QCOMPARE(replies.size(), 6);
    QCOMPARE(errors.first().first().toString(), refusalLine(port).mid(18));
    QTest::qWait(200);
    QCOMPARE(stranger->connectionsAccepted(), 0);
}

// The node listened when the call was checked; a stranger took the port before the
// connection was made. The probe stands for the check, and swaps the listeners right after
// it answers, so the gap is there every time.
void TestNodeAccount::strangerWhoTakesThePortAfterTheCheckGetsNothing()
{
    auto node = std::make_unique<RecordingServer>();
    const quint16 port = node->port();
    NodeEndpoint::setPortForTesting(port);
    bool swapped = false;
    NodeCredentials credentials(nullptr, nullptr, [&] {
        const ListenerOwner checked = NodeListener::ownerOf(QHostAddress::LocalHost, port);
        if (!std::exchange(swapped, true)) {
            node.reset();
            stranger->start(QHostAddress::LocalHost, port);
        }
        return checked;
    });
    credentials.useEnteredForThisRun({QStringLiteral("alice"), QStringLiteral("s3cret")});
    RPCClient client;
    client.setCredentials(&credentials);
    QSignalSpy replies(&client, &RPCClient::rpcResponseReceived);
    QSignalSpy errors(&client, &RPCClient::rpcErrorOccurred);

    client.sendRPCRequest(QStringLiteral("sendtoaddress"), {QStringLiteral("vlm1"), 5.0});

    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), refusalLine(port).mid(18));
    QCOMPARE(stranger->port(), port);
    QTest::qWait(200);
    QCOMPARE(stranger->requests(), QList<QByteArray>());
    QCOMPARE(replies.size(), 0);
}

// A stranger won that race once, stopped listening and kept the connection it accepted; the
// node came back. Every later call must reach the node, never go down that connection.
void TestNodeAccount::connectionAStrangerAcceptedIsNeverUsed()
{
    QVERIFY(stranger->start(QHostAddress::LocalHost, 0, QStringLiteral("nobody"),
                            ForeignListener::Manner::LingerAfterFirstAnswer));
    const quint16 port = stranger->port();
    NodeEndpoint::setPortForTesting(port);
    int checks = 0;
    NodeCredentials credentials(nullptr, nullptr, [&] {
        // The first check saw the node, a moment before the stranger took the port.
        if (checks++ == 0)
            return ListenerOwner{ListenerOwner::Account, NodeCredentials::ownAccount(), {}};
        return NodeListener::ownerOf(QHostAddress::LocalHost, port);
    });
    credentials.useEnteredForThisRun({QStringLiteral("alice"), QStringLiteral("s3cret")});
    RPCClient client;
    client.setCredentials(&credentials);
    QSignalSpy replies(&client, &RPCClient::rpcResponseReceived);
    QSignalSpy errors(&client, &RPCClient::rpcErrorOccurred);

    client.sendRPCRequest(QStringLiteral("getbalance"), {});
    QTRY_COMPARE(replies.size() + errors.size(), 1);
    QTRY_COMPARE(NodeListener::ownerOf(QHostAddress::LocalHost, port).state, ListenerOwner::Nobody);
    RecordingServer node(port);
    node.setResponder([](const QByteArray &) { return RecordingServer::httpResponse(200, R"({"result":1})"); });
    for (int call = 0; call < 3; ++call)
        client.sendRPCRequest(QStringLiteral("getbalance"), {});

    QTRY_COMPARE(replies.size() + errors.size(), 4);
    QCOMPARE(node.requests().size(), 3);
    QCOMPARE(stranger->requests(), QList<QByteArray>());
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), refusalLine(port).mid(18));
    for (const QList<QVariant> &reply : std::as_const(replies))
        QCOMPARE(reply.first().toJsonObject().value(QStringLiteral("result")).toInt(), 1);
}

// Another account that connects to the relay and says nothing would otherwise hold one of the
// program's descriptors for as long as it likes; enough of them and no call can connect.
void TestNodeAccount::relayDropsStrangersAtOnce()
{
    if (geteuid() != 0)
        QSKIP("only root can connect as another account");
    NodeTunnels tunnels;
    const quint16 relayPort = quint16(tunnels.proxyFor(0).port());
    QProcess stranger;
    stranger.start(QStringLiteral("setpriv"),
                   {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                    QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                    QStringLiteral("import socket,sys\n"
                                   "s=socket.create_connection(('127.0.0.1',%1))\n"
                                   "s.settimeout(3)\n"
                                   "try:\n  print('closed' if s.recv(1)==b'' else 'answered')\n"
                                   "except OSError:\n  print('open')\n")
                        .arg(relayPort)});
    QVERIFY(stranger.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(stranger.state() == QProcess::NotRunning, 6000);
    QCOMPARE(stranger.readAllStandardOutput().trimmed(), QByteArray("closed"));
}

QTEST_MAIN(TestNodeAccount)
#include "tst_nodeaccount.moc"
