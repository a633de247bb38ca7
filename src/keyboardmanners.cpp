#include "keyboardmanners.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>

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
        if (takesText(widget))
            widget->installEventFilter(keeper);
    }
}

bool FieldKeys::eventFilter(QObject *watched, QEvent *event)
{
    if (isUnclaimedAltLetter(event))
        return true;
    return QObject::eventFilter(watched, event);
}

MenuEscape::MenuEscape(QMenuBar *menuBar, QMenu *menu)
    : QObject(menu)
    , menuBar(menuBar)
    , menu(menu)
{
    menu->installEventFilter(this);
}

bool MenuEscape::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == menu && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        leaveMenuBar();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void MenuEscape::leaveMenuBar()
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
