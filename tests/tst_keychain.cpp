#include "credentialsdriver.h"
#include "credentialstore.h"
#include "nodeendpoint.h"
#include "recordingserver.h"
#include "rpccredentials.h"
#include "scratchdirectory.h"
#include "testenvironment.h"

#include <QFile>
#include <QLabel>
#include <QSettings>

#include <memory>

// Run once on a private session bus with an unlocked keyring (rememberedPasswordComesBack)
// and once with no session bus at all (withoutKeychainPasswordLivesInMemory).
class TestKeychain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rememberedPasswordComesBack();
    void withoutKeychainPasswordLivesInMemory();

private:
    CredentialsDialog *enterRemembered(MainWindow &window);
    QByteArray settingsFileBytes() const;

    std::unique_ptr<ScratchDirectory> scratch;
    std::unique_ptr<RecordingServer> server;
};

namespace {

const QString userName = QStringLiteral("heidi");
const QString password = QStringLiteral("kc-Secret-5521");
const QByteArray expectedHeader = "Authorization: Basic "
                                  + QByteArray("heidi:kc-Secret-5521").toBase64() + "\r\n";

} // namespace

void TestKeychain::initTestCase()
{
    prepareTestEnvironment();
}

void TestKeychain::init()
{
    QSettings().clear();
    setCurrentRpcCredentials({});
    scratch = std::make_unique<ScratchDirectory>();
    server = std::make_unique<RecordingServer>();
    server->setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":2})");
    });
    NodeEndpoint::setPortForTesting(server->port());
}

void TestKeychain::cleanup()
{
    server.reset();
    scratch.reset();
    NodeEndpoint::setPortForTesting(0);
}

CredentialsDialog *TestKeychain::enterRemembered(MainWindow &window)
{
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, userName, password);
    CredentialsDriver::setRemember(dialog, true);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    return dialog;
}

QByteArray TestKeychain::settingsFileBytes() const
{
    QSettings settings;
    settings.sync();
    QFile file(settings.fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestKeychain::rememberedPasswordComesBack()
{
    {
        MainWindow window;
        enterRemembered(window);
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 2, 10000);
        QVERIFY(server->requests().at(1).contains(expectedHeader));
        QVERIFY(CredentialStore::isPasswordRemembered());
    }
    QVERIFY(!settingsFileBytes().contains(password.toUtf8()));

    setCurrentRpcCredentials({});
    Startup::loadNodeCredentials();
    MainWindow restarted;
    QTRY_COMPARE(server->requests().size(), 3);
    QVERIFY(server->requests().at(2).contains(expectedHeader));
}

void TestKeychain::withoutKeychainPasswordLivesInMemory()
{
    {
        MainWindow window;
        CredentialsDialog *dialog = enterRemembered(window);
        auto *notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel");
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 10000);
        QVERIFY(!CredentialsDriver::field<QCheckBox>(dialog, "rememberCheckBox")->isChecked());
        QCOMPARE(server->requests().size(), 1); // nothing applied until the user goes on

        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QTRY_COMPARE(server->requests().size(), 2);
        QVERIFY(server->requests().at(1).contains(expectedHeader));
        QVERIFY(!CredentialStore::isPasswordRemembered());
    }
    QVERIFY(!settingsFileBytes().contains(password.toUtf8()));

    setCurrentRpcCredentials({});
    Startup::loadNodeCredentials();
    QCOMPARE(currentRpcCredentials().userName, userName);
    QCOMPARE(currentRpcCredentials().password, QString());
}

QTEST_MAIN(TestKeychain)
#include "tst_keychain.moc"
