#include "keyboardmanners.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QShortcutEvent>

#include <utility>

namespace {

bool takesText(const QWidget *widget)
{
    return qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget)
           || qobject_cast<const QPlainTextEdit *>(widget);
}

// What reaches a field after every shortcut had its chance: a field would type it.
bool isUnclaimedAltLetter(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<const QKeyEvent *>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::ShiftModifier;
    return modifiers == Qt::AltModifier && !key->text().isEmpty() && key->text().at(0).isPrint();
}

// The field a text belongs to: a spin box's editor is part of the box, which takes the focus.
QObject *fieldOf(QObject *object)
{
    if (qobject_cast<QLineEdit *>(object)
        && qobject_cast<QAbstractSpinBox *>(object->parent()))
        return object->parent();
    return object;
}

QLineEdit *editorOf(QObject *field)
{
    if (auto *edit = qobject_cast<QLineEdit *>(field))
        return edit;
    if (auto *spinBox = qobject_cast<QAbstractSpinBox *>(field))
        return spinBox->findChild<QLineEdit *>();
    return nullptr;
}

// The ways in the toolkit leaves unselected: a page change or the program moving the focus
// (Other), and a click. Tab, Shift+Tab and a label's shortcut select already; coming back to
// the window, or out of a menu, finds the field as it was left.
bool entersUnselected(const QEvent *event)
{
    if (event->type() != QEvent::FocusIn)
        return false;
    const Qt::FocusReason reason = static_cast<const QFocusEvent *>(event)->reason();
    return reason == Qt::OtherFocusReason || reason == Qt::MouseFocusReason;
}

bool isAltKey(const QEvent *event)
{
    const int key = static_cast<const QKeyEvent *>(event)->key();
    return key == Qt::Key_Alt || key == Qt::Key_Meta;
}

} // namespace

FieldKeys::FieldKeys(QObject *parent)
    : QObject(parent)
{
}

void FieldKeys::keepIn(QWidget *root)
{
    auto *keeper = new FieldKeys(root);
    const QList<QWidget *> widgets = root->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        if (takesText(widget) || qobject_cast<QRadioButton *>(widget))
            widget->installEventFilter(keeper);
    }
}

bool FieldKeys::eventFilter(QObject *watched, QEvent *event)
{
    if (isUnclaimedAltLetter(event))
        return true;
    if (event->type() == QEvent::FocusIn && choosing && watched == choosing) {
        std::exchange(choosing, nullptr)->setChecked(true);
    } else if (entersUnselected(event) && editorOf(watched)) {
        if (static_cast<QFocusEvent *>(event)->reason() == Qt::MouseFocusReason)
            clickedInto = watched;
        else
            selectWholeText(watched);
    } else if (event->type() == QEvent::MouseButtonRelease && clickedInto
               && fieldOf(watched) == clickedInto) {
        clickedInto = nullptr;
        if (!editorOf(watched)->hasSelectedText())
            selectWholeText(fieldOf(watched));
    } else if (event->type() == QEvent::Shortcut) {
        chooseOnFocus(watched, event);
    }
    return QObject::eventFilter(watched, event);
}

void FieldKeys::selectWholeText(QObject *field)
{
    if (editorOf(field)->text().isEmpty())
        return;
    if (auto *spinBox = qobject_cast<QAbstractSpinBox *>(field))
        spinBox->selectAll();
    else if (auto *edit = qobject_cast<QLineEdit *>(field))
        edit->selectAll();
}

// The toolkit gives the button the focus as its shortcut is pressed and chooses it a tenth of
// a second later, when it clicks it; chosen as the focus reaches it, before a screen reader is
// told of the focus, it is heard chosen. The rest is the toolkit's own handling: the click
// comes late enough for a screen reader to have read the button before the click moves the
// focus on.
void FieldKeys::chooseOnFocus(QObject *watched, const QEvent *shortcut)
{
    auto *radio = qobject_cast<QRadioButton *>(watched);
    if (radio && !radio->hasFocus()
        && !static_cast<const QShortcutEvent *>(shortcut)->isAmbiguous())
        choosing = radio;
}

MenuKeys::MenuKeys(QMenuBar *menuBar, QMenu *menu)
    : QObject(menu)
    , menuBar(menuBar)
    , menu(menu)
{
    menu->installEventFilter(this);
}

bool MenuKeys::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != menu)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Show:
        openedWithAltDown = QGuiApplication::keyboardModifiers() & Qt::AltModifier;
        break;
    case QEvent::Hide:
        openedWithAltDown = false;
        break;
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            leaveMenuBar();
            return true;
        }
        if (isTheOpeningAlt(event))
            return true;
        break;
    case QEvent::KeyRelease:
        if (isAltKey(event))
            openedWithAltDown = false;
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// An Alt press before the release of the Alt held as the menu opened is that same Alt,
// handed on late.
bool MenuKeys::isTheOpeningAlt(const QEvent *event)
{
    return openedWithAltDown && isAltKey(event);
}

void MenuKeys::leaveMenuBar()
{
    menu->hide();
    // Opened by its mnemonic, the menu bar holds the focus and gives it back as it leaves.
    if (menuBar->hasFocus()) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(menuBar, &escape);
        return;
    }
    // Opened by F10 it never held the focus: the control keeps it, and a screen reader, which
    // followed the menu, is told so.
    if (QWidget *focused = QApplication::focusWidget()) {
        QAccessibleEvent backToControl(focused, QAccessible::Focus);
        QAccessible::updateAccessibility(&backToControl);
    }
}
