#include "systemkeychain.h"

#include "credentialstore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <qt6keychain/keychain.h>

namespace {

// The keychain services QtKeychain talks to on a Linux desktop.
const QStringList keychainServices{QStringLiteral("org.freedesktop.secrets"),
                                   QStringLiteral("org.kde.kwalletd6"),
                                   QStringLiteral("org.kde.kwalletd5")};

// QtKeychain reports a desktop without any keychain as one more failure ("Could not
// connect: …"); the session bus tells that case from a keychain that said no.
bool keychainServiceReachable()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusConnectionInterface *names = bus.interface();
    const QStringList activatable = names->activatableServiceNames();
    for (const QString &service : keychainServices) {
        if (names->isServiceRegistered(service) || activatable.contains(service))
            return true;
    }
    return false;
}

PasswordKeychain::Outcome outcomeOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return PasswordKeychain::Outcome::Done;
    case QKeychain::EntryNotFound:
        return PasswordKeychain::Outcome::NotFound;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return PasswordKeychain::Outcome::NoService;
    default:
        return keychainServiceReachable() ? PasswordKeychain::Outcome::Refused
                                          : PasswordKeychain::Outcome::NoService;
    }
}

void startJob(QKeychain::Job *job, QObject *context, const PasswordKeychain::Reply &reply)
{
    QObject::connect(job, &QKeychain::Job::finished, context, [job, reply] {
        const auto *lookup = qobject_cast<QKeychain::ReadPasswordJob *>(job);
        reply({outcomeOf(job->error()), lookup ? lookup->textData() : QString(),
               job->error() == QKeychain::NoError ? QString() : job->errorString()});
    });
    job->start();
}

} // namespace

void SystemKeychain::read(QObject *context, const Reply &reply)
{
    startJob(CredentialStore::readPasswordJob(), context, reply);
}

void SystemKeychain::write(const QString &password, QObject *context, const Reply &reply)
{
    startJob(CredentialStore::writePasswordJob(password), context, reply);
}

void SystemKeychain::remove(QObject *context, const Reply &reply)
{
    startJob(CredentialStore::deletePasswordJob(), context, reply);
}
