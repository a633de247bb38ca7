#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBoundaryFinder>
#include <QWindow>

#include <memory>

namespace {

bool isBoundaryAtTheEnd(const QAccessibleTextInterface &text, int offset)
{
    return offset == -1 || offset == text.characterCount();
}

// The toolkit's way of finding the word or sentence at an offset: back to where an item
// starts or ends, then on to the next such place. The toolkit's own loops never return where
// they have to look beyond the text's edges: before offset 0 of a text that begins with no
// item (a space, a bracket), and after its very end. Here they stop at the edges, and
// everywhere else answer as the toolkit's do.
QString itemAt(const QString &text, int offset, QTextBoundaryFinder::BoundaryType type,
               int *startOffset, int *endOffset)
{
    QTextBoundaryFinder boundary(type, text);
    boundary.setPosition(offset);
    const auto startsOrEndsAnItem = [&boundary] {
        return boundary.boundaryReasons()
               & (QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem);
    };
    while (!startsOrEndsAnItem() && boundary.position() > 0)
        boundary.toPreviousBoundary();
    *startOffset = boundary.position();
    while (boundary.position() < text.size()) {
        boundary.toNextBoundary();
        if (startsOrEndsAnItem())
            break;
    }
    *endOffset = boundary.position();
    return text.mid(*startOffset, *endOffset - *startOffset);
}

// At the very end of a text (End puts the caret there, and a screen reader then asks) the
// word or sentence is the item the text ends with, which is the one at the last character;
// every other question is answered as the toolkit answers it.
QString textAtOffsetWithEnd(const QAccessibleTextInterface &text, int offset,
                            QAccessible::TextBoundaryType boundaryType, int *startOffset,
                            int *endOffset)
{
    const bool searchesAnItem = boundaryType == QAccessible::WordBoundary
                                || boundaryType == QAccessible::SentenceBoundary;
    if (!searchesAnItem)
        return text.QAccessibleTextInterface::textAtOffset(offset, boundaryType, startOffset,
                                                           endOffset);
    const QString whole = text.text(0, text.characterCount());
    if (isBoundaryAtTheEnd(text, offset))
        offset = int(whole.size()) - 1;
    if (whole.isEmpty() || offset < 0 || offset > whole.size()) {
        *startOffset = *endOffset = -1;
        return QString();
    }
    return itemAt(whole, offset,
                  boundaryType == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                            : QTextBoundaryFinder::Sentence,
                  startOffset, endOffset);
}

// A line edit as the toolkit presents it, built only on public interfaces so that its text
// queries can be answered safely. A password field gives out what the screen shows: its mask
// character once for each character it holds (nothing where it echoes nothing), so that a
// listener moving the caret hears the mask, never a character of the password. Empty, it
// gives its placeholder (a kept password standing in, say) as its description, as the screen
// shows it in the field.
class LineEditAccessible : public QAccessibleWidget,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface
{
public:
    explicit LineEditAccessible(QLineEdit *edit)
        : QAccessibleWidget(edit, QAccessible::EditableText)
    {
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = edit()->isReadOnly();
        state.editable = !edit()->isReadOnly();
        state.passwordEdit = isHidingText();
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text type) const override
    {
        switch (type) {
        case QAccessible::Name: {
            const QString name = QAccessibleWidget::text(type);
            return name.isEmpty() ? edit()->placeholderText() : name;
        }
        case QAccessible::Value:
            return shownText();
        case QAccessible::Description:
            return descriptionOrPlaceholder();
        default:
            return QAccessibleWidget::text(type);
        }
    }

    void setText(QAccessible::Text type, const QString &text) override
    {
        if (type == QAccessible::Value && !edit()->isReadOnly())
            edit()->setText(text);
        else
            QAccessibleWidget::setText(type, text);
    }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || !edit()->hasSelectedText())
            return;
        *startOffset = edit()->selectionStart();
        *endOffset = edit()->selectionEnd();
    }

    int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }

    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }

    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            edit()->deselect();
    }

    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex == 0)
            edit()->setSelection(startOffset, endOffset - startOffset);
    }

    int cursorPosition() const override { return edit()->cursorPosition(); }
    void setCursorPosition(int position) override { edit()->setCursorPosition(position); }

    QString text(int startOffset, int endOffset) const override
    {
        if (startOffset > endOffset)
            return QString();
        return shownText().mid(startOffset, endOffset - startOffset);
    }

    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                         int *startOffset, int *endOffset) const override
    {
        return textAtOffsetWithEnd(*this, offset, boundaryType, startOffset, endOffset);
    }

    int characterCount() const override { return shownText().size(); }

    // Measured from the caret, the one position a line edit tells in public.
    QRect characterRect(int offset) const override
    {
        const QString shown = edit()->displayText();
        if (offset < 0 || offset >= shown.size())
            return QRect();
        const QFontMetrics metrics(edit()->font());
        const QRect caret = edit()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        const int left = caret.left() + metrics.horizontalAdvance(shown.left(offset))
                         - metrics.horizontalAdvance(shown.left(edit()->cursorPosition()));
        const QRect local(left, caret.top(), metrics.horizontalAdvance(shown.mid(offset, 1)),
                          caret.height());
        return QRect(edit()->mapToGlobal(local.topLeft()), local.size());
    }

    int offsetAtPoint(const QPoint &point) const override
    {
        return edit()->cursorPositionAt(edit()->mapFromGlobal(point));
    }

    void scrollToSubstring(int startIndex, int endIndex) override
    {
        edit()->setCursorPosition(endIndex);
        edit()->setCursorPosition(startIndex);
    }

    // One run without attributes over the whole text.
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        Q_UNUSED(offset)
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

    void deleteText(int startOffset, int endOffset) override
    {
        replaceText(startOffset, endOffset, QString());
    }

    void insertText(int offset, const QString &text) override
    {
        replaceText(offset, offset, text);
    }

    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        if (edit()->isReadOnly() || startOffset < 0 || startOffset > endOffset)
            return;
        edit()->setText(edit()->text().replace(startOffset, endOffset - startOffset, text));
        edit()->setCursorPosition(startOffset + text.size());
    }

private:
    QLineEdit *edit() const { return static_cast<QLineEdit *>(widget()); }
    bool isHidingText() const { return edit()->echoMode() != QLineEdit::Normal; }

    // Every text query answers from this, and from nothing else, so none can reach the text
    // a password field hides.
    QString shownText() const
    {
        if (!isHidingText())
            return edit()->text();
        if (edit()->echoMode() == QLineEdit::NoEcho)
            return QString();
        const QChar mask(edit()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter,
                                                    nullptr, edit()));
        return QString(edit()->text().size(), mask);
    }

    QString descriptionOrPlaceholder() const
    {
        const QString own = QAccessibleWidget::text(QAccessible::Description);
        const bool placeholderShows = edit()->text().isEmpty()
                                      && !QAccessibleWidget::text(QAccessible::Name).isEmpty();
        return own.isEmpty() && placeholderShows ? edit()->placeholderText() : own;
    }
};

// The amount field: a value to a screen reader, and the text of its editor, answered as
// safely as a line edit's.
class DoubleSpinBoxAccessible : public QAccessibleWidget,
                                public QAccessibleValueInterface,
                                public QAccessibleTextInterface,
                                public QAccessibleEditableTextInterface
{
public:
    explicit DoubleSpinBoxAccessible(QDoubleSpinBox *spinBox)
        : QAccessibleWidget(spinBox, QAccessible::SpinBox)
        , editor(std::make_unique<LineEditAccessible>(spinBox->findChild<QLineEdit *>()))
    {
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = !spinBox()->isReadOnly();
        state.readOnly = spinBox()->isReadOnly();
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Value)
            return spinBox()->text();
        return QAccessibleWidget::text(type);
    }

    // Its editor is part of it, not a second, unnamed field.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QVariant currentValue() const override { return spinBox()->value(); }
    void setCurrentValue(const QVariant &value) override { spinBox()->setValue(value.toDouble()); }
    QVariant maximumValue() const override { return spinBox()->maximum(); }
    QVariant minimumValue() const override { return spinBox()->minimum(); }
    QVariant minimumStepSize() const override { return spinBox()->singleStep(); }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        editor->selection(selectionIndex, startOffset, endOffset);
    }
    int selectionCount() const override { return editor->selectionCount(); }
    void addSelection(int startOffset, int endOffset) override
    {
        editor->addSelection(startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override { editor->removeSelection(selectionIndex); }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        editor->setSelection(selectionIndex, startOffset, endOffset);
    }
    int cursorPosition() const override { return editor->cursorPosition(); }
    void setCursorPosition(int position) override { editor->setCursorPosition(position); }
    QString text(int startOffset, int endOffset) const override
    {
        return editor->text(startOffset, endOffset);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int *startOffset, int *endOffset) const override
    {
        return editor->textBeforeOffset(offset, boundaryType, startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int *startOffset, int *endOffset) const override
    {
        return editor->textAfterOffset(offset, boundaryType, startOffset, endOffset);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                         int *startOffset, int *endOffset) const override
    {
        return editor->textAtOffset(offset, boundaryType, startOffset, endOffset);
    }
    int characterCount() const override { return editor->characterCount(); }
    QRect characterRect(int offset) const override { return editor->characterRect(offset); }
    int offsetAtPoint(const QPoint &point) const override { return editor->offsetAtPoint(point); }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        editor->scrollToSubstring(startIndex, endIndex);
    }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        return editor->attributes(offset, startOffset, endOffset);
    }

    void deleteText(int startOffset, int endOffset) override
    {
        editor->deleteText(startOffset, endOffset);
    }
    void insertText(int offset, const QString &text) override { editor->insertText(offset, text); }
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        editor->replaceText(startOffset, endOffset, text);
    }

private:
    QDoubleSpinBox *spinBox() const { return static_cast<QDoubleSpinBox *>(widget()); }

    std::unique_ptr<LineEditAccessible> editor;
};

QString withoutMnemonic(QString text)
{
    return text.remove(QRegularExpression(QStringLiteral("&(?=[^&])"))).replace(
        QLatin1String("&&"), QLatin1String("&"));
}

QTabWidget *tabWidgetHolding(QWidget *pages)
{
    return pages ? qobject_cast<QTabWidget *>(pages->parentWidget()) : nullptr;
}

// A tab widget's page, named by its tab: a listener entering it hears which page it is.
class TabPageAccessible : public QAccessibleWidget
{
public:
    TabPageAccessible(QWidget *page, QTabWidget *tabs)
        : QAccessibleWidget(page, QAccessible::Pane)
        , tabs(tabs)
    {
    }

    QString text(QAccessible::Text type) const override
    {
        const QString own = QAccessibleWidget::text(type);
        if (type != QAccessible::Name || !own.isEmpty())
            return own;
        return withoutMnemonic(tabs->tabText(tabs->indexOf(widget())));
    }

private:
    QTabWidget *tabs;
};

// One tab of a tab bar: its name, whether it is the current one, and Press to make it so.
class PageTabAccessible : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    PageTabAccessible(QTabBar *bar, int index)
        : bar(bar)
        , index(index)
    {
    }

    bool isValid() const override { return bar && index < bar->count(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return bar ? bar->window()->windowHandle() : nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(bar);
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }

    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Name)
            return withoutMnemonic(bar->tabText(index));
        if (type == QAccessible::Description)
            return description();
        return QString();
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        const QRect local = bar->tabRect(index);
        return QRect(bar->mapToGlobal(local.topLeft()), local.size());
    }

    QAccessible::Role role() const override { return QAccessible::PageTab; }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        const bool current = bar->currentIndex() == index;
        state.focusable = true;
        state.selectable = true;
        state.selected = current;
        state.focused = current && bar->hasFocus();
        state.invisible = !bar->isVisible() || !bar->isTabVisible(index);
        state.disabled = !bar->isEnabled() || !bar->isTabEnabled(index);
        return state;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface
                   ? static_cast<QAccessibleActionInterface *>(this)
                   : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &actionName) override
    {
        if (actionName == pressAction())
            bar->setCurrentIndex(index);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    // A tab says what its page says of itself (that it is empty, say) where it has no tip.
    QString description() const
    {
        const QString tip = bar->tabToolTip(index);
        auto *tabs = qobject_cast<QTabWidget *>(bar->parentWidget());
        if (!tip.isEmpty() || !tabs || !tabs->widget(index))
            return tip;
        return tabs->widget(index)->accessibleDescription();
    }

    QPointer<QTabBar> bar;
    int index;
};

// Tab reaching the tab bar is told to a screen reader as the bar taking the focus, which has
// no place among the tabs; the arrows tell it as a tab taking it, "2 of 3". Once the bar has
// been reported, its current tab is reported as focused too, as the arrows do, unless the
// focus has moved on by then.
class CurrentTabFocus : public QObject
{
public:
    explicit CurrentTabFocus(QTabBar *bar)
        : QObject(bar)
        , bar(bar)
    {
        bar->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn)
            QMetaObject::invokeMethod(this, &CurrentTabFocus::reportCurrentTab,
                                      Qt::QueuedConnection);
        return QObject::eventFilter(watched, event);
    }

private:
    void reportCurrentTab()
    {
        if (!bar->hasFocus() || bar->currentIndex() < 0)
            return;
        QAccessibleEvent focused(bar, QAccessible::Focus);
        focused.setChild(bar->currentIndex());
        QAccessible::updateAccessibility(&focused);
    }

    QTabBar *bar;
};

// A tab bar whose children are its tabs alone, so that a listener hears "2 of 3" for three
// tabs; the scroll buttons, shown only when the tabs overflow, are not counted among them.
class TabBarAccessible : public QAccessibleWidget
{
public:
    explicit TabBarAccessible(QTabBar *bar)
        : QAccessibleWidget(bar, QAccessible::PageTabList)
    {
        // Made once per bar: the toolkit keeps a widget's interface for the widget's life.
        new CurrentTabFocus(bar);
    }

    ~TabBarAccessible() override
    {
        for (QAccessible::Id id : std::as_const(tabIds))
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return tabBar()->count(); }

    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= tabBar()->count())
            return nullptr;
        if (!tabIds.contains(index))
            tabIds.insert(index, QAccessible::registerAccessibleInterface(
                                     new PageTabAccessible(tabBar(), index)));
        return QAccessible::accessibleInterface(tabIds.value(index));
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (auto tab = tabIds.cbegin(); tab != tabIds.cend(); ++tab) {
            if (QAccessible::accessibleInterface(tab.value()) == child)
                return tab.key();
        }
        return -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        const int index = tabBar()->tabAt(tabBar()->mapFromGlobal(QPoint(x, y)));
        return index < 0 ? nullptr : child(index);
    }

    // Named by the current tab, as the toolkit names it.
    QString text(QAccessible::Text type) const override
    {
        const QString own = QAccessibleWidget::text(type);
        if (type != QAccessible::Name || !own.isEmpty() || tabBar()->currentIndex() < 0)
            return own;
        return withoutMnemonic(tabBar()->tabText(tabBar()->currentIndex()));
    }

private:
    QTabBar *tabBar() const { return static_cast<QTabBar *>(widget()); }

    mutable QHash<int, QAccessible::Id> tabIds;
};

// A label tied to the widget it sits in, rather than left loose: a screen reader entering a
// page or a dialog reads the loose labels there first, before the control the focus lands on.
// A label that takes the focus is a value read where it is reached (the balance, its name
// saying what it is), and would be read on the way in and again as the focus. A label that
// explains a dialog would be read before the control the focus starts on, and again each time
// the focus comes back to the dialog; the dialog tells it once, after.
class TiedLabelAccessible : public QAccessibleWidget
{
public:
    explicit TiedLabelAccessible(QLabel *label)
        : QAccessibleWidget(label, QAccessible::StaticText)
    {
    }

    QString text(QAccessible::Text type) const override
    {
        const QString own = QAccessibleWidget::text(type);
        if (type != QAccessible::Name || !own.isEmpty())
            return own;
        return static_cast<QLabel *>(widget())->text();
    }

    QList<QPair<QAccessibleInterface *, QAccessible::Relation>>
    relations(QAccessible::Relation match) const override
    {
        QList<QPair<QAccessibleInterface *, QAccessible::Relation>> related =
            QAccessibleWidget::relations(match);
        QAccessibleInterface *holder =
            QAccessible::queryAccessibleInterface(widget()->parentWidget());
        if (holder && (match & QAccessible::Labelled))
            related.append({holder, QAccessible::Labelled});
        return related;
    }
};

bool isTied(const QLabel *label)
{
    return (label->focusPolicy() & Qt::TabFocus)
           || label->property(Accessibility::explainsItsWindow).toBool();
}

// Asked once per class of the object, most derived first: a subclass with an interface of
// its own keeps it.
QAccessibleInterface *programInterfaceFor(const QString &className, QObject *object)
{
    if (className == QLatin1String("QLineEdit"))
        return new LineEditAccessible(static_cast<QLineEdit *>(object));
    if (className == QLatin1String("QDoubleSpinBox"))
        return new DoubleSpinBoxAccessible(static_cast<QDoubleSpinBox *>(object));
    // The pages' holder says nothing of its own; the page says which it is.
    if (className == QLatin1String("QStackedWidget")
        && tabWidgetHolding(static_cast<QWidget *>(object)))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Pane);
    if (className == QLatin1String("QWidget")) {
        auto *page = static_cast<QWidget *>(object);
        if (QTabWidget *tabs = tabWidgetHolding(page->parentWidget()))
            return new TabPageAccessible(page, tabs);
    }
    if (className == QLatin1String("QLabel") && isTied(static_cast<QLabel *>(object)))
        return new TiedLabelAccessible(static_cast<QLabel *>(object));
    if (className == QLatin1String("QTabBar"))
        return new TabBarAccessible(static_cast<QTabBar *>(object));
    if (className == QLatin1String("StatusAnnouncer"))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Notification);
    return nullptr;
}

// What the status announcer posts itself as its window is first active.
QEvent::Type windowActivated()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

} // namespace

void Accessibility::installInterfaces()
{
    QAccessible::installFactory(programInterfaceFor);
}

StatusAnnouncer::StatusAnnouncer(QStatusBar *statusBar)
    : QWidget(statusBar)
{
    setObjectName(QStringLiteral("statusAnnouncer"));
    hide();
    // Hidden, it is not sent its window's activation itself.
    window()->installEventFilter(this);
}

void StatusAnnouncer::announce(const QString &message)
{
    if (waitingForTheWindow)
        waiting.append(message);
    else
        speak(message);
}

// The window's activation tells the toolkit's bridge of the window and of its focus, and sets
// going what tells the rest of the focus on a later turn (a tab bar's current tab): what
// waited goes out after all of that, posted below everything the activation posts.
bool StatusAnnouncer::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::WindowActivate) {
        watched->removeEventFilter(this);
        QCoreApplication::postEvent(this, new QEvent(windowActivated()), Qt::LowEventPriority);
    }
    return QWidget::eventFilter(watched, event);
}

void StatusAnnouncer::customEvent(QEvent *event)
{
    if (event->type() == windowActivated())
        speakWhatWaited();
    QWidget::customEvent(event);
}

// All of them in one, in the order they came: each message would cut off the one before.
void StatusAnnouncer::speakWhatWaited()
{
    waitingForTheWindow = false;
    if (!waiting.isEmpty())
        speak(waiting.join(QLatin1Char('\n')));
    waiting.clear();
}

// A screen reader speaks a notification as it becomes showing; the widget itself stays
// hidden, so only the event says so.
void StatusAnnouncer::speak(const QString &message)
{
    setAccessibleName(message);
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
    emit announced(message);
}
