/*
 * Keeps the choice of credentials in QSettings and builds the keychain jobs that read, write and
 * delete the password. The password goes only into a keychain job; the settings hold just a flag
 * that it is remembered. The three jobs share one service name and key, so they act on the same
 * keychain entry.
 */
#include "credentialstore.h"

#include <QSettings>

#include <qt6keychain/keychain.h>

namespace {

// Kept as the first release named them: choices and passwords stored then must still work.
const QString keychainServiceName = QStringLiteral("rivedediza-duza");
const QString passwordKey = QStringLiteral("node-rpc-password");
const QString userNameSetting = QStringLiteral("node/rpcUserName");
const QString rememberedSetting = QStringLiteral("node/passwordInKeychain");
const QString sourceSetting = QStringLiteral("node/credentialSource");
const QString nodeFileSetting = QStringLiteral("node/credentialsFile");
const QString nodeAccountSetting = QStringLiteral("node/confirmedAccountUid");
const QString nodeFileSource = QStringLiteral("nodeFile");
const QString enteredSource = QStringLiteral("entered");

} // namespace

QString CredentialStore::savedUserName()
{
    return QSettings().value(userNameSetting).toString();
}

CredentialChoice CredentialStore::savedChoice()
{
    const QSettings settings;
    CredentialChoice choice;
    // Any other stored value, or none, leaves the source a new CredentialChoice starts with.
    if (settings.value(sourceSetting).toString() == nodeFileSource)
        choice.source = CredentialChoice::NodeFile;
    // The path is read whatever the source, so it outlasts a switch to entered credentials.
    choice.nodeFilePath = settings.value(nodeFileSetting).toString();
    return choice;
}

bool CredentialStore::isPasswordRemembered()
{
    return QSettings().value(rememberedSetting, false).toBool();
}

// Records the flag without touching the keychain: the caller has to keep the two in step.
void CredentialStore::recordEntered(const QString &userName, bool passwordRemembered)
{
    QSettings settings;
    settings.setValue(userNameSetting, userName);
    settings.setValue(rememberedSetting, passwordRemembered);
}

void CredentialStore::recordChoice(const CredentialChoice &choice)
{
    QSettings settings;
    settings.setValue(sourceSetting,
                      choice.source == CredentialChoice::NodeFile ? nodeFileSource : enteredSource);
    settings.setValue(nodeFileSetting, choice.nodeFilePath);
}

std::optional<uint> CredentialStore::confirmedNodeAccount()
{
    bool isNumber = false;
    // A missing or unreadable value converts to 0, which is also root's uid, so only isNumber
    // tells "none confirmed" from a stored 0.
    const uint uid = QSettings().value(nodeAccountSetting).toUInt(&isNumber);
    return isNumber ? std::optional<uint>(uid) : std::nullopt;
}

void CredentialStore::recordConfirmedNodeAccount(std::optional<uint> uid)
{
    QSettings settings;
    if (uid)
        settings.setValue(nodeAccountSetting, *uid);
    else
        settings.remove(nodeAccountSetting);
}

QString CredentialStore::keychainService()
{
    return keychainServiceName;
}

QString CredentialStore::keychainKey()
{
    return passwordKey;
}

// Returns the concrete type because the password is read from the job through textData(), which
// the base Job lacks.
QKeychain::ReadPasswordJob *CredentialStore::readPasswordJob()
{
    // Nothing happens until the job is started; by default it deletes itself once finished.
    auto *job = new QKeychain::ReadPasswordJob(keychainServiceName);
    job->setKey(passwordKey);
    return job;
}

QKeychain::Job *CredentialStore::writePasswordJob(const QString &password)
{
    auto *job = new QKeychain::WritePasswordJob(keychainServiceName);
    job->setKey(passwordKey);
    job->setTextData(password);
    return job;
}

QKeychain::Job *CredentialStore::deletePasswordJob()
{
    auto *job = new QKeychain::DeletePasswordJob(keychainServiceName);
    job->setKey(passwordKey);
    return job;
}
