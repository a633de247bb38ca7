#ifndef CREDENTIALSTORE_H
#define CREDENTIALSTORE_H

#include "rpccredentials.h"

#include <QObject>

// Keeps the RPC user name as an ordinary setting and, only when the user asks for it, the
// RPC password in the desktop's keychain. The password is never written anywhere else.
class CredentialStore : public QObject
{
    Q_OBJECT

public:
    explicit CredentialStore(QObject *parent = nullptr);

    // What was saved before: the user name, and the password if it was remembered and the
    // keychain answers within the time given. A store nobody saved to never asks the keychain.
    static RpcCredentials loadStored(int keychainTimeoutMs);
    static bool isPasswordRemembered();

    // Saves the credentials and puts them in use; ends in exactly one of the two signals.
    // When the keychain cannot take the password, nothing is saved or changed.
    void save(const RpcCredentials &credentials, bool rememberPassword);

signals:
    void saved();
    void keychainUnavailable();

private:
    void apply(const RpcCredentials &credentials, bool passwordRemembered);
    void forgetRememberedPassword();
};

#endif // CREDENTIALSTORE_H
