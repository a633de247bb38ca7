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

// Such a line edit tells the input method nothing of its text either. The input method runs
// as a process of its own (its engines are ordinary programs of the user's account), and
// the toolkit's plugins hand it whatever the field answers, at every change, whether or not
// the field takes input from it. So the field answers every question about its text, its
// selection and where its caret stands as an empty field does, and its hints mark the text
// as hidden and sensitive: the toolkit then keeps every input method that cannot treat hidden
// text as such (ibus among them) away from its keys, while one inside the program, as the
// compose keys are, still works. Every other question is answered as the field answers it.
class SecretFieldInput : public QObject
{
    Q_OBJECT

public:
    // Covers every line edit of the application, as it is at each question.
    explicit SecretFieldInput(QObject *application);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

#endif // SECRETFIELDS_H
