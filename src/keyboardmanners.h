#ifndef KEYBOARDMANNERS_H
#define KEYBOARDMANNERS_H

#include <QObject>

class QMenu;
class QMenuBar;
class QWidget;

// How the text fields of a window meet the keyboard, for a listener as much as for the eye:
// reaching a field by Tab or by its shortcut leaves its text as it was, unselected, so a
// screen reader names the field and reads its text once, with no "selected" on the way in
// and no "unselected" on the way out; and an Alt+letter that no shortcut takes is never
// typed into a field.
class FieldKeys : public QObject
{
    Q_OBJECT

public:
    // Covers the text fields inside root as they are now; the keeper is a child of root.
    static void keepIn(QWidget *root);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit FieldKeys(QObject *parent);
};

// One Escape in a menu the menu bar opened leaves the menu bar too, and the focus goes back
// to the control that had it, as a listener expects; the toolkit keeps the menu bar
// highlighted and holding the focus until a second Escape.
class MenuEscape : public QObject
{
    Q_OBJECT

public:
    MenuEscape(QMenuBar *menuBar, QMenu *menu);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void leaveMenuBar();

    QMenuBar *menuBar;
    QMenu *menu;
};

#endif // KEYBOARDMANNERS_H
