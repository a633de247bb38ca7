#include "secretfields.h"

#include <QAccessible>
#include <QLineEdit>
#include <QStyle>

namespace {

// The toolkit keeps a single update handler for the whole process, a plain function; the
// handler it held before this one is the one thing kept beside it, so that events still go
// where they went.
QAccessible::UpdateHandler &handlerBefore()
{
    static QAccessible::UpdateHandler before = nullptr;
    return before;
}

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

void handOn(QAccessibleEvent *event)
{
    if (const QAccessible::UpdateHandler before = handlerBefore()) {
        before(event);
        return;
    }
    // The toolkit gives an event to the platform's bridge only while no handler is set, so
    // it is set aside for the moment and put back, whoever set it. On the way a view's model
    // change is applied to the view's accessible cache a second time: its cells follow
    // persistent indexes, so only headers whose rows or columns move would shift twice, and
    // the only views here, the file dialog's, have fixed columns.
    const QAccessible::UpdateHandler outer = QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(outer);
}

void handOnMasked(QAccessibleEvent *event, const QLineEdit *field)
{
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto *inserted = static_cast<const QAccessibleTextInsertEvent *>(event);
        QAccessibleTextInsertEvent masked(event->object(), inserted->changePosition(),
                                          shownBy(field, inserted->textInserted()));
        masked.setCursorPosition(inserted->cursorPosition());
        handOn(&masked);
        return;
    }
    case QAccessible::TextRemoved: {
        const auto *removed = static_cast<const QAccessibleTextRemoveEvent *>(event);
        QAccessibleTextRemoveEvent masked(event->object(), removed->changePosition(),
                                          shownBy(field, removed->textRemoved()));
        masked.setCursorPosition(removed->cursorPosition());
        handOn(&masked);
        return;
    }
    case QAccessible::TextUpdated: {
        const auto *updated = static_cast<const QAccessibleTextUpdateEvent *>(event);
        QAccessibleTextUpdateEvent masked(event->object(), updated->changePosition(),
                                          shownBy(field, updated->textRemoved()),
                                          shownBy(field, updated->textInserted()));
        masked.setCursorPosition(updated->cursorPosition());
        handOn(&masked);
        return;
    }
    default:
        handOn(event);
    }
}

void maskSecretText(QAccessibleEvent *event)
{
    if (const QLineEdit *field = secretField(event))
        handOnMasked(event, field);
    else
        handOn(event);
}

} // namespace

void SecretFields::maskTheirTextEvents()
{
    const QAccessible::UpdateHandler replaced = QAccessible::installUpdateHandler(maskSecretText);
    // Set up twice, it must not hand events on to itself.
    if (replaced != maskSecretText)
        handlerBefore() = replaced;
}
