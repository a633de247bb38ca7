#ifndef PASSWORDKEYCHAIN_H
#define PASSWORDKEYCHAIN_H

#include <QObject>
#include <QString>

#include <functional>

// The keychain entry that holds the remembered node password, as the credentials owner sees
// it. Each request is answered once, from the event loop, whenever the keychain gets to it
// (a locked keyring waits for its user, maybe for ever); no answer comes once context is
// gone.
class PasswordKeychain
{
public:
    // On a removal, Done means the keychain confirmed an entry was removed, and NotFound that
    // the keychain, unlocked, confirmed none was there.
    enum class Outcome {
        Done,
        NotFound,
        // The entry may be there, but the keychain is locked, or its unlock prompt was
        // dismissed: nothing was read or changed.
        Locked,
        Refused,
        NoService,
    };
    struct Answer
    {
        Outcome outcome = Outcome::Refused;
        // What a lookup found.
        QString password;
        // What the keychain said when it did not do what was asked.
        QString message;
    };
    using Reply = std::function<void(const Answer &answer)>;

    PasswordKeychain() = default;
    virtual ~PasswordKeychain() = default;
    PasswordKeychain(const PasswordKeychain &) = delete;
    PasswordKeychain &operator=(const PasswordKeychain &) = delete;

    virtual void read(QObject *context, const Reply &reply) = 0;
    virtual void write(const QString &password, QObject *context, const Reply &reply) = 0;
    virtual void remove(QObject *context, const Reply &reply) = 0;
};

#endif // PASSWORDKEYCHAIN_H
