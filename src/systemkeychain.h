#ifndef SYSTEMKEYCHAIN_H
#define SYSTEMKEYCHAIN_H

#include "passwordkeychain.h"

// The desktop's own keychain (the Secret Service, KWallet, …), reached through QtKeychain.
class SystemKeychain : public PasswordKeychain
{
public:
    void read(QObject *context, const Reply &reply) override;
    void write(const QString &password, QObject *context, const Reply &reply) override;
    void remove(QObject *context, const Reply &reply) override;
};

#endif // SYSTEMKEYCHAIN_H
