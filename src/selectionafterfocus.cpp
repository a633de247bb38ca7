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
    // Each event tells the whole state, the caret with the selection or the caret alone: the
    // last one says all the earlier ones did.
    const auto *moved = static_cast<const QAccessibleTextCursorEvent *>(event);
    const bool first = !held || holdingFor != field;
    held = HeldEvent{event->type(), -1, -1, moved->cursorPosition()};
    if (event->type() == QAccessible::TextSelectionChanged) {
        const auto *selection = static_cast<const QAccessibleTextSelectionEvent *>(event);
        held->selectionStart = selection->selectionStart();
        held->selectionEnd = selection->selectionEnd();
    }
    holdingFor = field;
    // The toolkit tells the focus in the same breath as it selects; where it never does (the
    // focus came before a screen reader listened), what is held is told all the same, at
    // once, unless newer focus has been told since.
    if (first)
        QTimer::singleShot(0, this, [this, next, field = QPointer<QWidget>(field)] {
            if (held && field && holdingFor == field && field == QApplication::focusWidget())
                release(next);
        });
}

void SelectionAfterFocus::tellFocus(QAccessibleEvent *focus, const NextStage &next)
{
    next(focus);
    toldFocus = focusTarget(focus->object());
    if (holdingFor == toldFocus)
        release(next);
    held.reset();
}

void SelectionAfterFocus::release(const NextStage &next)
{
    const std::optional<HeldEvent> kept = std::exchange(held, std::nullopt);
    if (!kept || !holdingFor)
        return;
    if (kept->type == QAccessible::TextSelectionChanged) {
        QAccessibleTextSelectionEvent selection(holdingFor, kept->selectionStart,
                                                kept->selectionEnd);
        selection.setCursorPosition(kept->cursorPosition);
        next(&selection);
    } else {
        QAccessibleTextCursorEvent caret(holdingFor, kept->cursorPosition);
        next(&caret);
    }
}
