#include "secretfields.h"

#include <QLineEdit>
#include <QStyle>

namespace {

const QLineEdit *secretField(const QAccessibleEvent *event)
{
    const auto *field = qobject_cast<const QLineEdit *>(event->object());
    return field && field->echoMode() != QLineEdit::Normal ? field : nullptr;
}

// What the screen shows of the text, never the text. A PasswordEchoOnEdit field shows its
// text while it is edited, but only to whoever sits at the screen: the bus gets the mask.
QString shownBy(const QLineEdit *field, const QString &text)
{
    if (field->echoMode() == QLineEdit::NoEcho || text.isEmpty())
        return QString();
    const QChar mask(field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                               field));
    return QString(text.size(), mask);
}

// The same change at the same place with the caret in the same place, of the same kind, so
// the bridge tells it as it would have: only its texts are the ones given.
template<typename Change, typename... Texts>
void handOnWith(const Change &change, const NextStage &next, const Texts &...texts)
{
    Change shown(change.object(), change.changePosition(), texts...);
    shown.setCursorPosition(change.cursorPosition());
    next(&shown);
}

} // namespace

void SecretFields::pass(QAccessibleEvent *event, const NextStage &next)
{
    const QLineEdit *field = secretField(event);
    if (!field) {
        next(event);
        return;
    }
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto &inserted = static_cast<const QAccessibleTextInsertEvent &>(*event);
        handOnWith(inserted, next, shownBy(field, inserted.textInserted()));
        return;
    }
    case QAccessible::TextRemoved: {
        const auto &removed = static_cast<const QAccessibleTextRemoveEvent &>(*event);
        handOnWith(removed, next, shownBy(field, removed.textRemoved()));
        return;
    }
    case QAccessible::TextUpdated: {
        const auto &updated = static_cast<const QAccessibleTextUpdateEvent &>(*event);
        handOnWith(updated, next, shownBy(field, updated.textRemoved()),
                   shownBy(field, updated.textInserted()));
        return;
    }
    default:
        next(event);
    }
}
