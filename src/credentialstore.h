#ifndef CREDENTIALSTORE_H
#define CREDENTIALSTORE_H

#include "rpccredentials.h"

#include <QObject>

// Keeps the RPC user name, the choice of source and the path of the node's credentials file
// as ordinary settings and, only when the user asks for it, the RPC password in the
// desktop's keychain. The password is never written anywhere else.
class CredentialStore : public QObject
{
    Q_OBJECT

public:
    explicit CredentialStore(QObject *parent = nullptr);

    // What was saved before: the entered user name, and the password if it was remembered
    // and the keychain answers within the time given. A store nobody saved to never asks
    // the keychain.
    static RpcCredentials loadStored(int keychainTimeoutMs);
    static CredentialChoice loadStoredChoice();
    static bool isPasswordRemembered();

    // Saves entered credentials and puts them in use; ends in exactly one of the signals.
    // When the keychain cannot take or remove the password, nothing is saved or changed.
    // Once the keychain has done its part the outcome applies even if this store is gone
    // by then, so the settings always say what the keychain holds.
    void save(const RpcCredentials &credentials, bool rememberPassword);
    // Signs every call from now on with the node's credentials file at path; ends in saved().
    void useNodeFile(const QString &path);

signals:
    void saved();
    void keychainUnavailable();
    void passwordNotRemoved(const QString &reason);

private:
    static void applyEntered(const RpcCredentials &credentials, bool passwordRemembered);
};

#endif // CREDENTIALSTORE_H
