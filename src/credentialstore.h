#ifndef CREDENTIALSTORE_H
#define CREDENTIALSTORE_H

#include "rpccredentials.h"

#include <optional>

namespace QKeychain {
class Job;
class ReadPasswordJob;
}

// Where the node credentials rest between runs: the RPC user name, the choice of source and
// the node file's path as ordinary settings; the RPC password, only when the user asks for
// it, in the desktop's keychain and never anywhere else. It holds no state of its own.
namespace CredentialStore {

QString savedUserName();
CredentialChoice savedChoice();
// Whether the keychain holds a password for the saved user name.
bool isPasswordRemembered();

// The user name and whether the keychain holds its password are saved together: they only
// make sense as a pair.
void recordEntered(const QString &userName, bool passwordRemembered);
void recordChoice(const CredentialChoice &choice);

// The account the user confirmed as the node's, when it is not the program's own.
std::optional<uint> confirmedNodeAccount();
void recordConfirmedNodeAccount(std::optional<uint> uid);

// The names the keychain's entry is found by.
QString keychainService();
QString keychainKey();

// Keychain jobs for the one entry the program keeps; each deletes itself once finished.
QKeychain::ReadPasswordJob *readPasswordJob();
QKeychain::Job *writePasswordJob(const QString &password);
QKeychain::Job *deletePasswordJob();

} // namespace CredentialStore

#endif // CREDENTIALSTORE_H
