#ifndef NODETEXT_H
#define NODETEXT_H

#include <QString>

// Text a peer sent (the server's part of an error, a keychain's refusal) as it may be shown
// and spoken: a line in the log must read as what it holds. Control characters (C0, DEL, C1,
// which carry terminal escapes and bells), bidirectional formatting and line or paragraph
// separators are written out visibly, "\x1b" or "U+202E"; every other character, in any
// script, is kept.
namespace NodeText {

QString shownAsText(const QString &text);

} // namespace NodeText

#endif // NODETEXT_H
