#include "credentialstore.h"

#include <QEventLoop>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace {

const QString keychainService = QStringLiteral("rivedediza-duza");
const QString passwordKey = QStringLiteral("node-rpc-password");
const QString userNameSetting = QStringLiteral("node/rpcUserName");
const QString rememberedSetting = QStringLiteral("node/passwordInKeychain");
const QString sourceSetting = QStringLiteral("node/credentialSource");
const QString nodeFileSetting = QStringLiteral("node/credentialsFile");
const QString nodeFileSource = QStringLiteral("nodeFile");
const QString enteredSource = QStringLiteral("entered");

QKeychain::Job *keychainJobFor(const RpcCredentials &credentials, bool rememberPassword)
{
    if (!rememberPassword) {
        auto *job = new QKeychain::DeletePasswordJob(keychainService);
        job->setKey(passwordKey);
        return job;
    }
    auto *job = new QKeychain::WritePasswordJob(keychainService);
    job->setKey(passwordKey);
    job->setTextData(credentials.password);
    return job;
}

void saveChoice(const CredentialChoice &choice)
{
    QSettings settings;
    settings.setValue(sourceSetting,
                      choice.source == CredentialChoice::NodeFile ? nodeFileSource : enteredSource);
    settings.setValue(nodeFileSetting, choice.nodeFilePath);
    setCurrentCredentialChoice(choice);
}

} // namespace

CredentialStore::CredentialStore(QObject *parent)
    : QObject(parent)
{
}

RpcCredentials CredentialStore::loadStored(int keychainTimeoutMs)
{
    RpcCredentials credentials{QSettings().value(userNameSetting).toString(), QString()};
    if (!isPasswordRemembered())
        return credentials;

    // The job deletes itself once finished, even when it answers after we stopped waiting.
    auto *job = new QKeychain::ReadPasswordJob(keychainService);
    job->setKey(passwordKey);
    QEventLoop loop;
    connect(job, &QKeychain::Job::finished, &loop, [&credentials, &loop, job] {
        if (job->error() == QKeychain::NoError)
            credentials.password = job->textData();
        loop.quit();
    });
    QTimer::singleShot(keychainTimeoutMs, &loop, &QEventLoop::quit);
    job->start();
    loop.exec();
    return credentials;
}

CredentialChoice CredentialStore::loadStoredChoice()
{
    const QSettings settings;
    CredentialChoice choice;
    if (settings.value(sourceSetting).toString() == nodeFileSource)
        choice.source = CredentialChoice::NodeFile;
    choice.nodeFilePath = settings.value(nodeFileSetting).toString();
    return choice;
}

bool CredentialStore::isPasswordRemembered()
{
    return QSettings().value(rememberedSetting, false).toBool();
}

void CredentialStore::save(const RpcCredentials &credentials, bool rememberPassword)
{
    if (!rememberPassword && !isPasswordRemembered()) {
        applyEntered(credentials, false);
        emit saved();
        return;
    }

    // The job, not this store, carries the outcome through: the dialog that asked, and this
    // store with it, may be gone before the keychain answers.
    QKeychain::Job *job = keychainJobFor(credentials, rememberPassword);
    const QPointer<CredentialStore> asker(this);
    connect(job, &QKeychain::Job::finished, job, [asker, credentials, rememberPassword, job] {
        // A password that is not there has been removed as surely as one deleted now.
        const bool keychainAgrees = job->error() == QKeychain::NoError
                                    || (!rememberPassword && job->error() == QKeychain::EntryNotFound);
        if (keychainAgrees)
            applyEntered(credentials, rememberPassword);
        if (!asker)
            return;
        if (keychainAgrees)
            emit asker->saved();
        else if (rememberPassword)
            emit asker->keychainUnavailable();
        else
            emit asker->passwordNotRemoved(job->errorString());
    });
    job->start();
}

void CredentialStore::useNodeFile(const QString &path)
{
    saveChoice({CredentialChoice::NodeFile, path});
    emit saved();
}

void CredentialStore::applyEntered(const RpcCredentials &credentials, bool passwordRemembered)
{
    QSettings settings;
    settings.setValue(userNameSetting, credentials.userName);
    settings.setValue(rememberedSetting, passwordRemembered);
    setCurrentRpcCredentials(credentials);
    saveChoice({CredentialChoice::Entered, currentCredentialChoice().nodeFilePath});
}
