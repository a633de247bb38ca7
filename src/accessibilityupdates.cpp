#include "accessibilityupdates.h"

namespace {

// The toolkit calls a plain function, so the chain in the slot is the one thing it can find
// from there; its owner sets and clears it.
AccessibilityUpdates *chainInTheSlot = nullptr;

} // namespace

NextStage::NextStage(AccessibilityUpdates *chain, qsizetype index)
    : chain(chain)
    , index(index)
{
}

void NextStage::operator()(QAccessibleEvent *event) const
{
    chain->passFrom(index, event);
}

AccessibilityUpdates::AccessibilityUpdates(const QList<AccessibilityStage *> &stages,
                                           QObject *parent)
    : QObject(parent)
    , stages(stages)
{
    for (AccessibilityStage *stage : stages)
        stage->setParent(this);
    // A second chain takes over from the first rather than handing events on to the same
    // function, which would be itself.
    if (chainInTheSlot) {
        handlerBefore = chainInTheSlot->handlerBefore;
        QAccessible::installUpdateHandler(handle);
    } else {
        handlerBefore = QAccessible::installUpdateHandler(handle);
    }
    chainInTheSlot = this;
}

AccessibilityUpdates::~AccessibilityUpdates()
{
    if (chainInTheSlot != this)
        return;
    QAccessible::installUpdateHandler(handlerBefore);
    chainInTheSlot = nullptr;
}

void AccessibilityUpdates::handle(QAccessibleEvent *event)
{
    chainInTheSlot->passFrom(0, event);
}

void AccessibilityUpdates::passFrom(qsizetype index, QAccessibleEvent *event)
{
    if (index < stages.size())
        stages.at(index)->pass(event, NextStage(this, index + 1));
    else
        handOnBeyond(event);
}

void AccessibilityUpdates::handOnBeyond(QAccessibleEvent *event)
{
    if (handlerBefore) {
        handlerBefore(event);
        return;
    }
    // The bridge gets an event only while no handler is set, so the slot is emptied for the
    // moment and filled again. On the way a view's model change is applied to the view's
    // accessible cache a second time: its cells follow persistent indexes, so only headers
    // whose rows or columns move would shift twice, and the only views here, the file
    // dialog's, have fixed columns.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(handle);
}
