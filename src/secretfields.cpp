#include "secretfields.h"

#include <QInputMethodQueryEvent>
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

namespace {

constexpr Qt::InputMethodHints hiddenTextHints =
    Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;

// What an empty field answers: no text, the caret at its start. Where the caret stands, on
// screen or as a count, tells how many characters precede it, so neither is told.
void answerAsEmpty(QInputMethodQueryEvent *query)
{
    for (const Qt::InputMethodQuery text : {Qt::ImSurroundingText, Qt::ImCurrentSelection,
                                            Qt::ImTextBeforeCursor, Qt::ImTextAfterCursor}) {
        if (query->queries() & text)
            query->setValue(text, QString());
    }
    for (const Qt::InputMethodQuery place :
         {Qt::ImCursorPosition, Qt::ImAnchorPosition, Qt::ImAbsolutePosition}) {
        if (query->queries() & place)
            query->setValue(place, 0);
    }
    for (const Qt::InputMethodQuery area : {Qt::ImCursorRectangle, Qt::ImAnchorRectangle}) {
        if (query->queries() & area)
            query->setValue(area, QRectF());
    }
    if (query->queries() & Qt::ImHints) {
        const auto hints = Qt::InputMethodHints(query->value(Qt::ImHints).toInt());
        query->setValue(Qt::ImHints, int(hints | hiddenTextHints));
    }
}

} // namespace

SecretFieldInput::SecretFieldInput(QObject *application)
    : QObject(application)
{
    application->installEventFilter(this);
}

// The field answers first, as it would unwatched; only what would give its text away is
// replaced.
bool SecretFieldInput::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::InputMethodQuery)
        return false;
    auto *field = qobject_cast<QLineEdit *>(watched);
    if (!field || field->echoMode() == QLineEdit::Normal)
        return false;
    auto *query = static_cast<QInputMethodQueryEvent *>(event);
    static_cast<QObject *>(field)->event(query);
    answerAsEmpty(query);
    return true;
}
