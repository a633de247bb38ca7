#include "systemkeychain.h"

#include "credentialstore.h"

#include <qt6keychain/keychain.h>

namespace {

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
        return PasswordKeychain::Outcome::Refused;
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
