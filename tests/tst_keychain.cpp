#include "credentialsdriver.h"
#include "credentialstore.h"
#include "rpccredentials.h"
#include "testenvironment.h"
#include "windowstage.h"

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

    std::unique_ptr<WindowStage> stage;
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
    stage = std::make_unique<WindowStage>();
    stage->server.setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":2})");
    });
}

void TestKeychain::cleanup()
{
    stage.reset();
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
        QTRY_COMPARE_WITH_TIMEOUT(stage->server.requests().size(), 2, 10000);
        QVERIFY(stage->server.requests().at(1).contains(expectedHeader));
        QVERIFY(CredentialStore::isPasswordRemembered());
    }
    QVERIFY(!settingsFileBytes().contains(password.toUtf8()));

    setCurrentRpcCredentials({});
    Startup::loadNodeCredentials();
    MainWindow restarted;
    QTRY_COMPARE(stage->server.requests().size(), 3);
    QVERIFY(stage->server.requests().at(2).contains(expectedHeader));
}

void TestKeychain::withoutKeychainPasswordLivesInMemory()
{
    {
        MainWindow window;
        CredentialsDialog *dialog = enterRemembered(window);
        auto *notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel");
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 10000);
        QVERIFY(!CredentialsDriver::field<QCheckBox>(dialog, "rememberCheckBox")->isChecked());
        QCOMPARE(stage->server.requests().size(), 1); // nothing applied until the user goes on

        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QTRY_COMPARE(stage->server.requests().size(), 2);
        QVERIFY(stage->server.requests().at(1).contains(expectedHeader));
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
