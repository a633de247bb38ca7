#ifndef KEYBOARDMANNERS_H
#define KEYBOARDMANNERS_H

#include <QObject>

class QMenu;
class QMenuBar;
class QWidget;

// An Alt+letter that no shortcut takes is never typed into a text field of the window: a
// shortcut that does nothing where it is pressed must not change what a field holds.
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
