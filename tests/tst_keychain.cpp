#include "accessibility.h"
#include "credentialsdriver.h"
#include "credentialstore.h"
#include "nodecredentials.h"
#include "secretservicelisting.h"
#include "slowkeychain.h"
#include "systemkeychain.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>

#include <qt6keychain/keychain.h>

#pragma push_macro("signals")
#undef signals
#include <glib.h>
#pragma pop_macro("signals")

#include <memory>
#include <optional>

using WindowProbe::balanceText;
using WindowProbe::child;
using WindowProbe::logText;

// Run on a private session bus with an unlocked gnome-keyring, with no session bus at all,
// and on a private bus with a stand-in keychain that answers late; each run takes the
// functions declared for it.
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
    void aFinishingWriteNeverUndoesALaterChoice();
    void removalFromALockedKeyringIsNotBelieved();
    // With no session bus, and on a bus where no keychain runs or can be started:
    void withoutKeychainPasswordLivesInMemory();
    void failedRemovalChangesNothing();
    void noKeychainIsNoDeadEnd();
    void unheldPasswordIsLoggedAndCallsGoOut();
    // With a keychain that answers late, or never:
    void windowOpensAtOnceAndCallsWaitForTheKeychain();
    void emptyFieldNeverOverwritesAPasswordNotHeld();
    void typedPasswordReleasesWaitingCalls();
    void untickingBeforeTheKeychainAnswersKeepsThePassword();
    void untickingAPasswordNeverHandedOverKeepsIt();
    void cancelWhileTheKeychainIsSlowNeverMixesTwoPairs();
    void refusedStoreIsToldAsTheKeychainSaidIt();
    void theKeychainsWordsAreShownAsText();
    void aFaultyEntryPrintsNothing();
    void reopenedWhileTheKeychainWritesAnnouncesItsNotice();
    // On a bus that starts a keychain which fails at once:
    void keychainThatCannotStartIsQuoted();

private:
    CredentialsDialog *enterRemembered(MainWindow &window);
    QByteArray settingsFileBytes() const;
    void rememberEarlier(const QString &userName);
    void expectRefusedStoreNotice();

    std::unique_ptr<WindowStage> stage;
};

namespace {

const QString userName = QStringLiteral("heidi");
const QString password = QStringLiteral("kc-Secret-5521");

QByteArray authorizationFor(const QString &user, const QString &pass)
{
    return "Basic " + (user + ':' + pass).toUtf8().toBase64();
}

const QByteArray expectedHeader = authorizationFor(userName, password);

// Asks the keychain directly, as the next start would.
QKeychain::Error keychainLookup()
{
    QKeychain::ReadPasswordJob *job = CredentialStore::readPasswordJob();
    QSignalSpy finished(job, &QKeychain::Job::finished);
    job->setAutoDelete(false);
    job->start();
    if (!finished.wait(10000))
        return QKeychain::OtherError;
    const QKeychain::Error error = job->error();
    delete job;
    return error;
}

const QString noKeychainNotice = QStringLiteral(
    "No keychain service is available, so the password cannot be remembered. Press OK to use "
    "it until the program closes.");

} // namespace

void TestKeychain::initTestCase()
{
    prepareTestEnvironment();
}

void TestKeychain::init()
{
    QSettings().clear();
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

// The settings as a run that had the keychain remember the password leaves them.
void TestKeychain::rememberEarlier(const QString &user)
{
    CredentialStore::recordEntered(user, true);
}

void TestKeychain::rememberedPasswordComesBack()
{
    {
        MainWindow window;
        enterRemembered(window);
        QTRY_COMPARE_WITH_TIMEOUT(stage->server.requests().size(), 2, 10000);
        QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"), expectedHeader);
        QVERIFY(CredentialStore::isPasswordRemembered());
    }
    QVERIFY(!settingsFileBytes().contains(password.toUtf8()));

    MainWindow restarted;
    QTRY_COMPARE_WITH_TIMEOUT(stage->server.requests().size(), 3, 10000);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(2), "Authorization"), expectedHeader);
}

void TestKeychain::cancelWhileTheKeychainWritesKeepsEverythingTogether()
{
    CredentialStore::recordEntered(QStringLiteral("old-user"), false);
    {
        MainWindow window;
        QTRY_COMPARE(stage->server.requests().size(), 1);
        CredentialsDialog *dialog = enterRemembered(window);
        // Pressed before the keychain can have answered: the dialog goes, the write goes on.
        CredentialsDriver::press(dialog, QDialogButtonBox::Cancel);
        QTRY_VERIFY_WITH_TIMEOUT(CredentialStore::isPasswordRemembered(), 10000);
        QCOMPARE(CredentialStore::savedUserName(), userName);
        QVERIFY(QMetaObject::invokeMethod(&window, "refreshWalletData"));
        QTRY_COMPARE(stage->server.requests().size(), 2);
        QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"), expectedHeader);
    }

    MainWindow restarted;
    QTRY_COMPARE_WITH_TIMEOUT(stage->server.requests().size(), 3, 10000);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(2), "Authorization"), expectedHeader);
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
    QCOMPARE(RecordingServer::header(stage->server.requests().at(2), "Authorization"), expectedHeader);
    QVERIFY(!CredentialStore::isPasswordRemembered());
    QCOMPARE(keychainLookup(), QKeychain::EntryNotFound);
}

// OK with the box ticked, Cancel while the keychain writes, then the node's file chosen: the
// write ends after that choice and must not take it back.
void TestKeychain::aFinishingWriteNeverUndoesALaterChoice()
{
    const QString nodeFile = stage->scratch.filePath(QStringLiteral(".rpc-credentials"));
    QFile file(nodeFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("node:from-the-file\n");
    file.close();

    MainWindow window;
    QTRY_COMPARE(stage->server.requests().size(), 1);
    CredentialsDriver::press(enterRemembered(window), QDialogButtonBox::Cancel);

    CredentialsDialog *dialog = CredentialsDriver::open(window);
    auto *fileRadio = CredentialsDriver::field<QRadioButton>(dialog, "fileRadio");
    QTest::mouseClick(fileRadio, Qt::LeftButton, {}, QPoint(5, fileRadio->height() / 2));
    CredentialsDriver::field<QLineEdit>(dialog, "credentialsFileEdit")->setText(nodeFile);
    auto *ok = CredentialsDriver::field<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok);
    QVERIFY(ok->isEnabled());
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());
    QTRY_VERIFY_WITH_TIMEOUT(CredentialStore::isPasswordRemembered(), 10000);
    QTest::qWait(200);

    QCOMPARE(CredentialStore::savedChoice().source, CredentialChoice::NodeFile);
    QCOMPARE(window.findChild<NodeCredentials *>()->choice().source, CredentialChoice::NodeFile);
    QVERIFY(QMetaObject::invokeMethod(&window, "refreshWalletData"));
    QTRY_VERIFY(stage->server.requests().size() >= 2);
    QCOMPARE(RecordingServer::header(stage->server.requests().last(), "Authorization"),
             "Basic " + QByteArray("node:from-the-file").toBase64());
}

// A password remembered in an earlier run; the keyring locked since, its unlock prompt
// unanswerable. A new password typed with the box unticked: the keychain removed nothing, so
// the settings go on saying "remembered", the dialog says how to remove it, and the next
// OK asks the keychain again.
void TestKeychain::removalFromALockedKeyringIsNotBelieved()
{
    {
        MainWindow window;
        enterRemembered(window);
        QTRY_VERIFY_WITH_TIMEOUT(CredentialStore::isPasswordRemembered(), 10000);
    }
    QVERIFY(SecretServiceListing::lockLoginCollection());

    MainWindow window;
    QTRY_VERIFY_WITH_TIMEOUT(logText(window).contains(QStringLiteral("did not hand over")), 10000);
    QPointer<CredentialsDialog> dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("judy"), QStringLiteral("new-password"));
    CredentialsDriver::setRemember(dialog, false);
    for (int ok = 0; ok < 2; ++ok) {
        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog || CredentialsDriver::showsKeychainAnswer(dialog), 10000);
        QCOMPARE(SecretServiceListing::entriesListed(), std::optional<int>(1));
        QVERIFY(CredentialStore::isPasswordRemembered());
        QCOMPARE(CredentialStore::savedUserName(), userName);
        QVERIFY(dialog);
        const QString notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel")->text();
        QVERIFY2(notice.contains(QStringLiteral("may still be there"))
                     && notice.contains(QStringLiteral("unlock the keychain")),
                 qPrintable(notice));
    }
    // The typed pair is in use for this run all the same.
    QTest::qWait(200);
    const qsizetype callsBefore = stage->server.requests().size();
    QVERIFY(QMetaObject::invokeMethod(&window, "refreshWalletData"));
    QTRY_COMPARE(stage->server.requests().size(), callsBefore + 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().last(), "Authorization"),
             authorizationFor(QStringLiteral("judy"), QStringLiteral("new-password")));
}

void TestKeychain::withoutKeychainPasswordLivesInMemory()
{
    {
        MainWindow window;
        CredentialsDialog *dialog = enterRemembered(window);
        auto *notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel");
        QTRY_VERIFY_WITH_TIMEOUT(CredentialsDriver::showsKeychainAnswer(dialog), 10000);
        QCOMPARE(notice->text(), noKeychainNotice);
        // The dialog grows to show the whole notice, clear of the buttons.
        auto *buttons = CredentialsDriver::field<QDialogButtonBox>(dialog, "buttonBox");
        QVERIFY(notice->height() >= notice->heightForWidth(notice->width()));
        QVERIFY(notice->geometry().bottom() < buttons->geometry().top());
        QVERIFY(!CredentialsDriver::field<QCheckBox>(dialog, "rememberCheckBox")->isChecked());
        QTRY_COMPARE(stage->server.requests().size(), 1); // nothing applied until the user goes on

        CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
        QTRY_COMPARE(stage->server.requests().size(), 2);
        QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"), expectedHeader);
        QVERIFY(!CredentialStore::isPasswordRemembered());
    }
    QVERIFY(!settingsFileBytes().contains(password.toUtf8()));

    // Used until the program closes, the pair left the settings as they were: empty.
    MainWindow restarted;
    QTRY_COMPARE(stage->server.requests().size(), 3);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(2), "Authorization"), authorizationFor(QString(), QString()));
}

void TestKeychain::failedRemovalChangesNothing()
{
    rememberEarlier(QStringLiteral("ivan"));

    MainWindow window;
    QTRY_COMPARE(stage->server.requests().size(), 1);
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("judy"), QStringLiteral("new-password"));
    CredentialsDriver::setRemember(dialog, false);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);

    auto *notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel");
    QTRY_VERIFY_WITH_TIMEOUT(CredentialsDriver::showsKeychainAnswer(dialog), 10000);
    QVERIFY2(notice->text().contains(QStringLiteral("did not remove")), qPrintable(notice->text()));
    QVERIFY(dialog->isVisible());
    QVERIFY(CredentialStore::isPasswordRemembered());
    QCOMPARE(CredentialStore::savedUserName(), QStringLiteral("ivan"));
    QCOMPARE(window.findChild<NodeCredentials *>()->enteredUserName(), QStringLiteral("ivan"));
    QTest::qWait(100);
    QCOMPARE(stage->server.requests().size(), 1);
}

// A password remembered on a desktop that has no keychain now: the new one can still be
// used, and the settings go on pairing the keychain's password with its own user name.
void TestKeychain::noKeychainIsNoDeadEnd()
{
    rememberEarlier(QStringLiteral("ivan"));

    MainWindow window;
    QTRY_COMPARE(stage->server.requests().size(), 1);
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    QVERIFY(CredentialsDriver::field<QCheckBox>(dialog, "rememberCheckBox")->isChecked());
    CredentialsDriver::type(dialog, QStringLiteral("judy"), QStringLiteral("new-password"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_VERIFY_WITH_TIMEOUT(CredentialsDriver::showsKeychainAnswer(dialog), 10000);

    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());
    QTRY_COMPARE(stage->server.requests().size(), 2);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(1), "Authorization"), authorizationFor("judy", "new-password"));
    QVERIFY(CredentialStore::isPasswordRemembered());
    QCOMPARE(CredentialStore::savedUserName(), QStringLiteral("ivan"));
    QVERIFY(!settingsFileBytes().contains("new-password"));
}

void TestKeychain::unheldPasswordIsLoggedAndCallsGoOut()
{
    rememberEarlier(userName);

    MainWindow window;
    QTRY_COMPARE(stage->server.requests().size(), 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().at(0), "Authorization"), authorizationFor(userName, QString()));
    QTRY_COMPARE(child<QPlainTextEdit>(window, "textEditLog")->blockCount(), 2);
    QVERIFY2(logText(window).startsWith(
                 QStringLiteral("The keychain did not hand over the remembered password (")),
             qPrintable(logText(window)));
}

void TestKeychain::windowOpensAtOnceAndCallsWaitForTheKeychain()
{
    SlowKeychain keychain;
    QVERIFY(keychain.start(password, 5));
    rememberEarlier(userName);

    MainWindow window;
    Startup::presentMainWindow(window);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);
    QTest::qWait(500);
    QCOMPARE(stage->server.requests().size(), 0);

    // Once, while they wait, the log says why nothing happens yet.
    QTRY_VERIFY_WITH_TIMEOUT(logText(window).contains(QStringLiteral("waiting for the keychain")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(stage->server.requests().size(), 2, 15000);
    QVERIFY(RecordingServer::bodyOf(stage->server.requests().at(0)).contains("\"getbalance\""));
    QVERIFY(RecordingServer::bodyOf(stage->server.requests().at(1)).contains("\"sendtoaddress\""));
    for (const QByteArray &request : stage->server.requests())
        QCOMPARE(RecordingServer::header(request, "Authorization"), expectedHeader);
    QTRY_COMPARE(balanceText(window), QStringLiteral("2.00000000 VELMOR"));
    QCOMPARE(logText(window).count(QStringLiteral("waiting for the keychain")), 1);
}

void TestKeychain::emptyFieldNeverOverwritesAPasswordNotHeld()
{
    SlowKeychain keychain;
    QVERIFY(keychain.start(password, SlowKeychain::neverAnswers));
    rememberEarlier(userName);

    MainWindow window;
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    auto *passwordEdit = CredentialsDriver::field<QLineEdit>(dialog, "passwordEdit");
    QVERIFY(!passwordEdit->placeholderText().isEmpty());
    QVERIFY(CredentialsDriver::field<QCheckBox>(dialog, "rememberCheckBox")->isChecked());
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());

    QTest::qWait(500);
    for (const QString &line : keychain.lines())
        QVERIFY2(!line.startsWith(QLatin1String("stored")), qPrintable(line));
    QVERIFY(CredentialStore::isPasswordRemembered());
    QCOMPARE(stage->server.requests().size(), 0); // still waiting for the real one
}

void TestKeychain::typedPasswordReleasesWaitingCalls()
{
    SlowKeychain keychain;
    QVERIFY(keychain.start(password, SlowKeychain::neverAnswers));
    rememberEarlier(userName);

    MainWindow window;
    Startup::presentMainWindow(window);
    QTRY_VERIFY(keychain.lines().contains(QStringLiteral("asked")));
    QCOMPARE(stage->server.requests().size(), 0);
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, userName, QStringLiteral("typed-now"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);

    // The keychain, busy with the lookup, cannot take the new password yet; until it does,
    // nothing changes. OK again uses the pair for this run: the call waiting since the start
    // goes with it.
    auto *notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel");
    QVERIFY(notice->text().startsWith(QStringLiteral("Waiting for the keychain")));
    QTest::qWait(200);
    QCOMPARE(stage->server.requests().size(), 0);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_COMPARE(stage->server.requests().size(), 2); // and the balance asked for again
    for (const QByteArray &request : stage->server.requests())
        QCOMPARE(RecordingServer::header(request, "Authorization"),
                 authorizationFor(userName, QStringLiteral("typed-now")));
}

// The box unticked with the password field left empty, while the remembered password is
// still on its way: the password arrives and must stay in use, as it does when unticking
// once it is held.
void TestKeychain::untickingBeforeTheKeychainAnswersKeepsThePassword()
{
    SlowKeychain keychain;
    QVERIFY(keychain.start(password, 2));
    rememberEarlier(userName);

    MainWindow window;
    Startup::presentMainWindow(window);
    QTRY_VERIFY(keychain.lines().contains(QStringLiteral("asked")));
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::setRemember(dialog, false);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    QTRY_VERIFY_WITH_TIMEOUT(!window.findChild<CredentialsDialog *>(), 15000);

    QTRY_COMPARE_WITH_TIMEOUT(stage->server.requests().size(), 2, 15000);
    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(stage->server.requests().size(), 3, 15000);
    for (const QByteArray &request : stage->server.requests())
        QCOMPARE(RecordingServer::header(request, "Authorization"), expectedHeader);
}

// The keyring's unlock prompt dismissed: its lookups find nothing, though the password is
// there. Unticking "remember" with the field empty must not remove what the program never
// held; opening the dialog again asks the keychain again.
void TestKeychain::untickingAPasswordNeverHandedOverKeepsIt()
{
    SlowKeychain keychain;
    QVERIFY(keychain.start(password, 0, SlowKeychain::Lock::LockedUntilUnlocked));
    rememberEarlier(userName);

    MainWindow window;
    Startup::presentMainWindow(window);
    QTRY_VERIFY_WITH_TIMEOUT(logText(window).contains(QStringLiteral("did not hand over")), 10000);
    QPointer<CredentialsDialog> dialog = CredentialsDriver::open(window);
    QTest::qWait(500); // the dialog asks the keychain again; it still finds nothing
    CredentialsDriver::setRemember(dialog, false);
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);

    QTest::qWait(500);
    QVERIFY(CredentialStore::isPasswordRemembered());
    QVERIFY(!keychain.lines().contains(QStringLiteral("removed")));
    QVERIFY(dialog && CredentialsDriver::showsKeychainAnswer(dialog));
    const QString notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel")->text();
    QVERIFY2(notice.contains(QStringLiteral("type it")), qPrintable(notice));

    CredentialsDriver::press(dialog, QDialogButtonBox::Cancel);
    QVERIFY(keychain.unlock());
    const qsizetype lookups = keychain.lines().count(QStringLiteral("looked up"));
    CredentialsDriver::open(window);
    QTRY_VERIFY(keychain.lines().count(QStringLiteral("looked up")) > lookups);
    QTest::qWait(300);
    const qsizetype callsBefore = stage->server.requests().size();
    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);
    QTRY_COMPARE(stage->server.requests().size(), callsBefore + 1);
    QCOMPARE(RecordingServer::header(stage->server.requests().last(), "Authorization"), expectedHeader);
}

// heidi's password remembered, the keychain slow (and, as this stand-in does, refusing to
// store): bob and his new password typed, OK, then Cancel while the keychain works. Calls go
// with heidi's pair until bob's is stored, and stay with it when the keychain refuses;
// never with heidi's name and bob's password.
void TestKeychain::cancelWhileTheKeychainIsSlowNeverMixesTwoPairs()
{
    SlowKeychain keychain;
    QVERIFY(keychain.start(password, 2));
    rememberEarlier(userName);

    MainWindow window;
    Startup::presentMainWindow(window);
    QTRY_VERIFY(keychain.lines().contains(QStringLiteral("asked")));
    CredentialsDialog *dialog = CredentialsDriver::open(window);
    CredentialsDriver::type(dialog, QStringLiteral("bob"), QStringLiteral("bob-new-pw"));
    CredentialsDriver::press(dialog, QDialogButtonBox::Ok);
    CredentialsDriver::press(dialog, QDialogButtonBox::Cancel);
    QTest::mouseClick(child<QPushButton>(window, "btnSend"), Qt::LeftButton);

    QTRY_COMPARE_WITH_TIMEOUT(stage->server.requests().size(), 2, 15000);
    for (const QByteArray &request : stage->server.requests())
        QCOMPARE(RecordingServer::header(request, "Authorization"), expectedHeader);
    QTRY_VERIFY_WITH_TIMEOUT(logText(window).contains(QStringLiteral("did not store")), 15000);
    QVERIFY(QMetaObject::invokeMethod(&window, "refreshWalletData"));
    QTRY_COMPARE(stage->server.requests().size(), 3);
    for (const QByteArray &request : stage->server.requests())
        QCOMPARE(RecordingServer::header(request, "Authorization"), expectedHeader);
    QCOMPARE(CredentialStore::savedUserName(), userName);
    dialog = CredentialsDriver::open(window);
    QCOMPARE(CredentialsDriver::field<QLineEdit>(dialog, "userNameEdit")->text(), userName);
}

// A keychain that is there but does not take the password is quoted, not mistaken for none.
// The notice a dialog opens with is heard too, though nobody listened while it was built.
void TestKeychain::reopenedWhileTheKeychainWritesAnnouncesItsNotice()
{
    SlowKeychain keychain;
    QVERIFY(keychain.start(QString(), SlowKeychain::neverAnswers));
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    CredentialsDialog *first = enterRemembered(window);
    auto *waiting = CredentialsDriver::field<QLabel>(first, "keychainNoticeLabel");
    QTRY_VERIFY(waiting->isVisible());
    QVERIFY2(waiting->text().startsWith(QLatin1String("Waiting")), qPrintable(waiting->text()));
    CredentialsDriver::press(first, QDialogButtonBox::Cancel);
    QTRY_VERIFY(!window.findChild<CredentialsDialog *>());

    auto *announcer = window.findChild<StatusAnnouncer *>(QStringLiteral("statusAnnouncer"));
    QVERIFY(announcer);
    QSignalSpy announcements(announcer, &StatusAnnouncer::announced);
    CredentialsDialog *reopened = CredentialsDriver::open(window);
    auto *saving = CredentialsDriver::field<QLabel>(reopened, "keychainNoticeLabel");
    QTRY_VERIFY(saving->isVisible());
    const QString notice = saving->text();
    QVERIFY2(notice.contains(QLatin1String("still saving")), qPrintable(notice));
    QTRY_COMPARE(announcements.count(QVariantList{notice}), 1);
}

void TestKeychain::refusedStoreIsToldAsTheKeychainSaidIt()
{
    SlowKeychain keychain;
    QVERIFY(keychain.start(password, 0));
    expectRefusedStoreNotice();
}

// A keychain's refusal in its own words, carrying terminal escapes, a bell and a right-to-left
// override: the dialog shows them written out, so its sentence reads as what it holds.
void TestKeychain::theKeychainsWordsAreShownAsText()
{
    SlowKeychain keychain;
    QVERIFY(keychain.startRefusingWith(QStringLiteral("\x1b[2J\x1b[31mPWNED\x07 \u202Egnp.exe")));
    MainWindow window;
    CredentialsDialog *dialog = enterRemembered(window);
    QTRY_VERIFY_WITH_TIMEOUT(CredentialsDriver::showsKeychainAnswer(dialog), 10000);
    const QString notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel")->text();
    QVERIFY2(notice.contains(QLatin1String("PWNED")) && notice.contains(QLatin1String("gnp.exe")),
             qPrintable(notice));
    for (const QChar c : notice) {
        const bool control = c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0);
        const bool bidi = c.category() == QChar::Other_Format;
        QVERIFY2(!control && !bidi, qPrintable(QStringLiteral("U+%1 in the notice").arg(c.unicode(), 4, 16, QLatin1Char('0'))));
    }
}

namespace {

int glibMessages = 0;

// What GLib's own handler would print: debugging and informational lines stay quiet unless
// asked for.
void countGlibMessage(const gchar *, GLogLevelFlags level, const gchar *, gpointer)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE))
        ++glibMessages;
}

} // namespace

// An entry that lists no attributes, as a faulty keychain might answer: its password is
// handed over as it is, and nothing is written to the terminal.
void TestKeychain::aFaultyEntryPrintsNothing()
{
    SlowKeychain keychain;
    QVERIFY(keychain.startWithBareEntry(password));
    const GLogFunc previous = g_log_set_default_handler(countGlibMessage, nullptr);
    glibMessages = 0;
    SystemKeychain system;
    QObject context;
    std::optional<PasswordKeychain::Answer> answer;
    system.read(&context, [&answer](const PasswordKeychain::Answer &given) { answer = given; });
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    g_log_set_default_handler(previous, nullptr);
    QCOMPARE(answer->outcome, PasswordKeychain::Outcome::Done);
    QCOMPARE(answer->password, password);
    QCOMPARE(glibMessages, 0);
}

// Installed, so the bus can start it, but failing when it does: a keychain that said no.
void TestKeychain::keychainThatCannotStartIsQuoted()
{
    expectRefusedStoreNotice();
}

void TestKeychain::expectRefusedStoreNotice()
{
    MainWindow window;
    CredentialsDialog *dialog = enterRemembered(window);
    QTRY_VERIFY_WITH_TIMEOUT(CredentialsDriver::showsKeychainAnswer(dialog), 10000);
    const QString notice = CredentialsDriver::field<QLabel>(dialog, "keychainNoticeLabel")->text();
    const QString before = QStringLiteral("The keychain did not store the password (");
    const QString after = QStringLiteral("), so it cannot be remembered. Press OK to use it until "
                                         "the program closes.");
    QVERIFY2(notice.startsWith(before) && notice.endsWith(after), qPrintable(notice));
    QVERIFY2(notice.size() > before.size() + after.size(), qPrintable(notice));
    QVERIFY(!CredentialStore::isPasswordRemembered());
}

QTEST_MAIN(TestKeychain)
#include "tst_keychain.moc"
