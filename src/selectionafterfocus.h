#ifndef SELECTIONAFTERFOCUS_H
#define SELECTIONAFTERFOCUS_H

#include "accessibilityupdates.h"

#include <QPointer>
#include <QWidget>

#include <optional>

// Tab or a shortcut into a text field selects its whole text, so that typing replaces it; the
// toolkit selects it while the focus arrives and tells a screen reader of the selection, and
// of the caret it moves, before it tells of the focus. The listener would hear the text and
// "selected" before the field's name. What a field that is gaining the focus says of its
// selection and caret is held here until its focus has been told, then told after it, once,
// as the field's whose focus was told (a spin box's, where its editor selected). A screen
// reader reads a selection late, when it reaches the event: the fewer events, the less room
// for it to find the field already left.
//
// Leaving a field clears its selection: a screen reader following the focus elsewhere has
// nothing to learn from that but "unselected", so it is not told.
class SelectionAfterFocus : public AccessibilityStage
{
    Q_OBJECT

public:
    using AccessibilityStage::AccessibilityStage;

    void pass(QAccessibleEvent *event, const NextStage &next) override;

private:
    struct HeldEvent
    {
        QAccessible::Event type;
        int selectionStart;
        int selectionEnd;
        int cursorPosition;
    };

    void hold(const QAccessibleEvent *event, QWidget *field, const NextStage &next);
    void tellFocus(QAccessibleEvent *focus, const NextStage &next);
    void release(const NextStage &next);

    QPointer<QWidget> toldFocus;
    QPointer<QWidget> holdingFor;
    std::optional<HeldEvent> held;
};

#endif // SELECTIONAFTERFOCUS_H
