#ifndef ACCESSIBILITYUPDATES_H
#define ACCESSIBILITYUPDATES_H

#include <QAccessible>
#include <QList>
#include <QObject>

class AccessibilityUpdates;

// Where a stage hands an event on: to the stages after it, then to the platform's bridge.
class NextStage
{
public:
    NextStage(AccessibilityUpdates *chain, qsizetype index);

    void operator()(QAccessibleEvent *event) const;

private:
    AccessibilityUpdates *chain;
    qsizetype index;
};

// One idea about what the platform's bridge is told: it sees every event before the stages
// after it, and hands on what it wants told, changed, held or not at all.
class AccessibilityStage : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void pass(QAccessibleEvent *event, const NextStage &next) = 0;
};

// The toolkit keeps one update handler for the whole process, a plain function, and gives an
// event to the platform's bridge only while none is set. The program's stages share that one
// slot in a fixed order; after the last, events go where they went before.
class AccessibilityUpdates : public QObject
{
    Q_OBJECT

public:
    // Takes the stages (first sees events first) and the slot, and gives the slot back when
    // it is destroyed.
    AccessibilityUpdates(const QList<AccessibilityStage *> &stages, QObject *parent);
    ~AccessibilityUpdates() override;

private:
    friend class NextStage;

    static void handle(QAccessibleEvent *event);
    void passFrom(qsizetype index, QAccessibleEvent *event);
    void handOnBeyond(QAccessibleEvent *event);

    QList<AccessibilityStage *> stages;
    QAccessible::UpdateHandler handlerBefore;
};

#endif // ACCESSIBILITYUPDATES_H
