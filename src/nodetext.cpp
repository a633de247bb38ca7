#include "nodetext.h"

namespace {

// Embeddings, overrides and isolates, the marks, and the Arabic letter mark: each turns or
// hides the order of what follows. Line and paragraph separators start a new line in the log,
// where they could pass for a line of the program's own.
bool reordersOrBreaksLines(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E
           || c == 0x200F || c == 0x061C || c == 0x2028 || c == 0x2029;
}

bool isControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace

QString NodeText::shownAsText(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    // Every character written out lies in the BMP, so the halves of a pair pass unread.
    for (const QChar character : text) {
        const char16_t c = character.unicode();
        if (isControl(c))
            shown += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else if (reordersOrBreaksLines(c))
            shown += QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
        else
            shown += character;
    }
    return shown;
}
