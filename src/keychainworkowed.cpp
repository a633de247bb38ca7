/*
 * Keeps one record of unfinished keychain work in a single settings group, with its kind stored as
 * a word. Writing replaces the whole group, and an absent group reads back as nothing owed.
 */
#include "keychainworkowed.h"

#include <QSettings>

namespace {

const QString group = QStringLiteral("node/keychainWorkOwed");
const QString kindKey = QStringLiteral("kind");
const QString typedForKey = QStringLiteral("typedFor");
const QString ifEmptyKey = QStringLiteral("ifEmpty");
const QString otherOwnerKey = QStringLiteral("otherOwner");

const QString removal = QStringLiteral("removal");
const QString confirmation = QStringLiteral("confirmation");
const QString unknownOwner = QStringLiteral("unknownOwner");

} // namespace

KeychainWorkOwed::Record KeychainWorkOwed::read()
{
    QSettings settings;
    settings.beginGroup(group);
    const QString kind = settings.value(kindKey).toString();
    Record owed;
    // A missing or unrecognised word matches no branch, so the kind stays Nothing.
    if (kind == removal)
        owed.kind = Kind::Removal;
    else if (kind == confirmation)
        owed.kind = Kind::Confirmation;
    else if (kind == unknownOwner)
        owed.kind = Kind::UnknownOwner;
    owed.typedFor = settings.value(typedForKey).toString();
    owed.ifEmpty = settings.value(ifEmptyKey).toString();
    owed.otherOwner = settings.value(otherOwnerKey).toString();
    return owed;
}

void KeychainWorkOwed::record(const Record &owed)
{
    // Cleared before the early return, so recording Nothing erases an earlier record instead of
    // leaving it for the next start.
    clear();
    if (owed.kind == Kind::Nothing)
        return;
    QSettings settings;
    settings.beginGroup(group);
    // Nothing has returned above, so the last branch stands for UnknownOwner alone; a new kind
    // needs its own word here and in read().
    settings.setValue(kindKey, owed.kind == Kind::Removal        ? removal
                               : owed.kind == Kind::Confirmation ? confirmation
                                                                 : unknownOwner);
    settings.setValue(typedForKey, owed.typedFor);
    settings.setValue(ifEmptyKey, owed.ifEmpty);
    settings.setValue(otherOwnerKey, owed.otherOwner);
}

void KeychainWorkOwed::clear()
{
    QSettings().remove(group);
}
