#include "credentialstore.h"

#include <QEventLoop>
#include <QSettings>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace {

const QString keychainService = QStringLiteral("rivedediza-duza");
const QString passwordKey = QStringLiteral("node-rpc-password");
const QString userNameSetting = QStringLiteral("node/rpcUserName");
const QString rememberedSetting = QStringLiteral("node/passwordInKeychain");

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

bool CredentialStore::isPasswordRemembered()
{
    return QSettings().value(rememberedSetting, false).toBool();
}

void CredentialStore::save(const RpcCredentials &credentials, bool rememberPassword)
{
    if (!rememberPassword) {
        if (isPasswordRemembered())
            forgetRememberedPassword();
        apply(credentials, false);
        return;
    }

    // Left to delete itself when finished: the dialog that asked may close before then.
    auto *job = new QKeychain::WritePasswordJob(keychainService);
    job->setKey(passwordKey);
    job->setTextData(credentials.password);
    connect(job, &QKeychain::Job::finished, this, [this, credentials, job] {
        if (job->error() == QKeychain::NoError)
            apply(credentials, true);
        else
            emit keychainUnavailable();
    });
    job->start();
}

void CredentialStore::apply(const RpcCredentials &credentials, bool passwordRemembered)
{
    QSettings settings;
    settings.setValue(userNameSetting, credentials.userName);
    settings.setValue(rememberedSetting, passwordRemembered);
    setCurrentRpcCredentials(credentials);
    emit saved();
}

void CredentialStore::forgetRememberedPassword()
{
    auto *job = new QKeychain::DeletePasswordJob(keychainService);
    job->setKey(passwordKey);
    job->start();
}
