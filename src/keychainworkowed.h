#ifndef KEYCHAINWORKOWED_H
#define KEYCHAINWORKOWED_H

#include <QString>

// What a run that quit before the keychain had done what its last OK asked left owed,
// kept beside the credentials' settings, so that the next start finishes it or says plainly
// what the keychain holds. The password itself is never part of it.
namespace KeychainWorkOwed {

enum class Kind {
    Nothing,
    // The last OK asked that nothing be remembered: the entry is removed at the next start.
    Removal,
    // The entry may hold the password the settings pair with their user name, or nothing:
    // the next start's lookup tells.
    Confirmation,
    // The entry may hold the password of the saved user name or that of otherOwner: it is not
    // used until an OK settles it.
    UnknownOwner,
};

struct Record
{
    Kind kind = Kind::Nothing;
    // Confirmation: the user name whose typed password the last OK asked to store, when the
    // keychain may not have stored it; and the user name the settings keep when the entry
    // turns out to hold nothing.
    QString typedFor;
    QString ifEmpty;
    QString otherOwner;
};

Record read();
void record(const Record &owed);
void clear();

} // namespace KeychainWorkOwed

#endif // KEYCHAINWORKOWED_H
