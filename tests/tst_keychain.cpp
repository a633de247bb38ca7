#include "credentialsdriver.h"
#include "credentialstore.h"
#include "rpccredentials.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QFile>
#include <QLabel>
#include <QSettings>

#include <memory>

// Run once on a private session bus with an unlocked keyring and once with no session bus
// at all, each run taking the functions declared for it.
class TestKeychain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // On a private keyring:
    void rememberedPasswordComesBack();
    void cancelWhileTheKeychainWritesKeepsEverythingTogether();
    void untickingRemovesTheRememberedPassword();
    // With no session bus:
    void withoutKeychainPasswordLivesInMemory();
    void failedRemovalChangesNothing();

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

void TestKeychain::cancelWhileTheKeychainWritesKeepsEverythingTogether()
{
    QSettings().setValue(QStringLiteral("node/rpcUserName"), QStringLiteral("old-user"));
    setCurrentRpcCredentials({QStringLiteral("old-user"), QStringLiteral("old-password")});
    {
        MainWindow window;
        CredentialsDialog *dialog = enterRemembered(window);
        // Pressed before the keychain can have answered: the dialog goes, the write goes on.
        CredentialsDriver::press(dialog, QDialogButtonBox::Cancel);
        QTRY_VERIFY_WITH_TIMEOUT(CredentialStore::isPasswordRemembered(), 10000);
    }
    QCOMPARE(currentRpcCredentials().userName, userName);
    QCOMPARE(currentRpcCredentials().password, password);

    setCurrentRpcCredentials({});
    Startup::loadNodeCredentials();
    QCOMPARE(currentRpcCredentials().userName, userName);
    QCOMPARE(currentRpcCredentials().password, password);
}

void TestKeychain::untickingRemovesTheRememberedPassword()
{
    MainWindow window;
    enterRemembered(window);
    QTRY_COMPARE_WITH_TIMEOUT(stage->server.requests().size(), 2, 10000);

    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::setRemember(dialog, false);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_COMPARE_WITH_TIMEOUT(stage->server.requests().size(), 3, 10000);
    QVERIFY(stage->server.requests().at(2).contains(expectedHeader));
    QVERIFY(!CredentialStore::isPasswordRemembered());

    // Asked directly, since the settings no longer send anyone to look.
    QSettings().setValue(QStringLiteral("node/passwordInKeychain"), true);
    QCOMPARE(CredentialStore::loadStored(5000).password, QString());
}

void TestKeychain::withoutKeychainPasswordLivesInMemory()
{
    {
        MainWindow window;
        CredentialsDialog *dialog = enterRemembered(window);
        auto *notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel");
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 10000);
        // The dialog grows to show the whole notice, clear of the buttons.
        auto *buttons = CredentialsDriver::field<QDialogButtonBox>(dialog, "buttonBox");
        QVERIFY(notice->height() >= notice->heightForWidth(notice->width()));
        QVERIFY(notice->geometry().bottom() < buttons->geometry().top());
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

void TestKeychain::failedRemovalChangesNothing()
{
    const RpcCredentials remembered{QStringLiteral("ivan"), QStringLiteral("in-the-keychain")};
    QSettings().setValue(QStringLiteral("node/rpcUserName"), remembered.userName);
    QSettings().setValue(QStringLiteral("node/passwordInKeychain"), true);
    setCurrentRpcCredentials(remembered);

    MainWindow window;
    QTRY_COMPARE(stage->server.requests().size(), 1);
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("judy"), QStringLiteral("new-password"));
    CredentialsDriver::setRemember(dialog, false);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);

    auto *notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel");
    QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 10000);
    QVERIFY2(notice->text().contains(QStringLiteral("did not remove")), qPrintable(notice->text()));
    QVERIFY(dialog->isVisible());
    QVERIFY(CredentialStore::isPasswordRemembered());
    QCOMPARE(QSettings().value(QStringLiteral("node/rpcUserName")).toString(), remembered.userName);
    QCOMPARE(currentRpcCredentials().userName, remembered.userName);
    QCOMPARE(currentRpcCredentials().password, remembered.password);
    QTest::qWait(100);
    QCOMPARE(stage->server.requests().size(), 1);
}

QTEST_MAIN(TestKeychain)
#include "tst_keychain.moc"
