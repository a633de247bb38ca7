#include "selectionafterfocus.h"

#include <QApplication>
#include <QTimer>

#include <utility>

namespace {

// The widget a screen reader is told has the focus when this object's text changes: a spin
// box's editor is told as the box.
QWidget *focusTarget(QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    while (widget && widget->focusProxy())
        widget = widget->focusProxy();
    return widget;
}

bool movesSelectionOrCaret(const QAccessibleEvent *event)
{
    return event->type() == QAccessible::TextSelectionChanged
           || event->type() == QAccessible::TextCaretMoved;
}

bool clearsTheSelection(const QAccessibleEvent *event)
{
    if (event->type() != QAccessible::TextSelectionChanged)
        return false;
    const auto *selection = static_cast<const QAccessibleTextSelectionEvent *>(event);
    return selection->selectionStart() < 0
           || selection->selectionStart() == selection->selectionEnd();
}

} // namespace

void SelectionAfterFocus::pass(QAccessibleEvent *event, const NextStage &next)
{
    if (event->type() == QAccessible::Focus) {
        tellFocus(event, next);
        return;
    }
    QWidget *field = movesSelectionOrCaret(event) ? focusTarget(event->object()) : nullptr;
    if (!field) {
        next(event);
        return;
    }
    if (field != QApplication::focusWidget()) {
        if (!clearsTheSelection(event))
            next(event);
        return;
    }
    if (field == toldFocus)
        next(event);
    else
        hold(event, field, next);
}

void SelectionAfterFocus::hold(const QAccessibleEvent *event, QWidget *field,
                               const NextStage &next)
{
    if (field != holdingFor) {
        held.clear();
        holdingFor = field;
    }
    const auto *moved = static_cast<const QAccessibleTextCursorEvent *>(event);
    HeldEvent kept{event->type(), -1, -1, moved->cursorPosition()};
    if (event->type() == QAccessible::TextSelectionChanged) {
        const auto *selection = static_cast<const QAccessibleTextSelectionEvent *>(event);
        kept.selectionStart = selection->selectionStart();
        kept.selectionEnd = selection->selectionEnd();
    }
    held.append(kept);
    // The toolkit tells the focus in the same breath as it selects; where it never does (the
    // focus came before a screen reader listened), what is held is told all the same, at
    // once, unless newer focus has been told since.
    if (held.size() == 1)
        QTimer::singleShot(0, this, [this, next, field = QPointer<QWidget>(field)] {
            if (!held.isEmpty() && field && holdingFor == field
                && field == QApplication::focusWidget())
                release(next);
        });
}

void SelectionAfterFocus::tellFocus(QAccessibleEvent *focus, const NextStage &next)
{
    next(focus);
    toldFocus = focusTarget(focus->object());
    if (holdingFor == toldFocus)
        release(next);
    held.clear();
}

void SelectionAfterFocus::release(const NextStage &next)
{
    const QList<HeldEvent> toTell = std::exchange(held, {});
    for (const HeldEvent &kept : toTell) {
        if (!holdingFor)
            return;
        if (kept.type == QAccessible::TextSelectionChanged) {
            QAccessibleTextSelectionEvent selection(holdingFor, kept.selectionStart,
                                                    kept.selectionEnd);
            selection.setCursorPosition(kept.cursorPosition);
            next(&selection);
        } else {
            QAccessibleTextCursorEvent caret(holdingFor, kept.cursorPosition);
            next(&caret);
        }
    }
}
