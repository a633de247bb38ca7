#ifndef SECRETFIELDS_H
#define SECRETFIELDS_H

#include "accessibilityupdates.h"

// A line edit that hides its text (any echo mode but Normal) tells the accessibility layer no
// more than it shows: the toolkit's own text events for such a field carry what was typed,
// and every process of the user's account may listen to the accessibility bus.
//
// Text inserted into, removed from or replaced in such a field is handed on as the field's
// mask, one mask character for each character, or as nothing where the field echoes nothing.
// Every other event passes as it is.
class SecretFields : public AccessibilityStage
{
    Q_OBJECT

public:
    using AccessibilityStage::AccessibilityStage;

    void pass(QAccessibleEvent *event, const NextStage &next) override;
};

#endif // SECRETFIELDS_H
