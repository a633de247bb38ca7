#ifndef KEYBOARDMANNERS_H
#define KEYBOARDMANNERS_H

#include <QObject>
#include <QPointer>

class QMenu;
class QMenuBar;
class QRadioButton;
class QWidget;

// How the fields and choices of a window meet the keyboard:
// - An Alt+letter that no shortcut takes, with Shift or without, is never typed into a text
//   field: a shortcut that does nothing where it is pressed must not change what a field
//   holds.
// - Every way into a text field selects its whole text, so that typing replaces it: the
//   toolkit selects it only for Tab, Shift+Tab and a label's shortcut, and leaves the caret
//   after the text when a page change, a source chosen or a click puts the focus there.
// - A radio button reached by its shortcut is chosen before it takes the focus, so a screen
//   reader, which reads it as the focus arrives, hears the choice made.
class FieldKeys : public QObject
{
    Q_OBJECT

public:
    // Covers the text fields and radio buttons inside root as they are now; the keeper is a
    // child of root.
    static void keepIn(QWidget *root);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit FieldKeys(QObject *parent);

    void selectWholeText(QObject *field);
    void chooseOnFocus(QObject *watched, const QEvent *shortcut);

    // A field a click gave the focus to: its text is selected once the click is over, unless
    // the click (a drag) selected some of it itself.
    QPointer<QObject> clickedInto;
    // A radio button whose shortcut was pressed, chosen as the focus reaches it.
    QPointer<QRadioButton> choosing;
};

// The Settings menu the menu bar opens:
// - One Escape in it leaves the menu bar too, and the focus goes back to the control that
//   had it, as a listener expects; the toolkit keeps the menu bar highlighted and holding
//   the focus until a second Escape.
// - The Alt of the Alt+letter that opened it does not close it again. While a screen reader
//   listens, the toolkit holds each key until the screen reader has answered for it, but
//   matches shortcuts before it holds them: Alt+S opens the menu at once, and the Alt press
//   held for the screen reader arrives after it, where an Alt press closes a menu.
class MenuKeys : public QObject
{
    Q_OBJECT

public:
    MenuKeys(QMenuBar *menuBar, QMenu *menu);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void leaveMenuBar();
    bool isTheOpeningAlt(const QEvent *event);

    QMenuBar *menuBar;
    QMenu *menu;
    // Alt was down as the menu opened, and its release has not reached the menu yet.
    bool openedWithAltDown = false;
};

#endif // KEYBOARDMANNERS_H
