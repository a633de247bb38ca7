#include "credentialsdriver.h"
#include "nodecredentials.h"
#include "standinnode.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSettings>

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

QTEST_MAIN(TestCredentials)
#include "tst_credentials.moc"
