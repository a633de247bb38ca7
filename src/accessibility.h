#ifndef ACCESSIBILITY_H
#define ACCESSIBILITY_H

#include <QString>
#include <QStringList>
#include <QWidget>

class QStatusBar;

namespace Accessibility {

// Puts the program's own accessible interfaces in place of the toolkit's where those fail a
// screen reader: text fields that answer every text query, and the status announcer below.
void installInterfaces();

// A label with this property true explains the window it is in: a screen reader is not to read
// it each time the focus enters the window. Set before the label is first shown.
inline constexpr char explainsItsWindow[] = "explainsItsWindow";

} // namespace Accessibility

// Speaks a short status message through the screen reader without taking the focus: a
// notification inside the window's status bar, which screen readers present as it shows.
// It never appears on screen.
//
// Until its window is first active, what it is given waits: a screen reader names a window
// and its focus as it becomes active, and a message spoken before would come first and have
// a key pressed during it cut them off. The messages that waited are then said together, once
// the focus has been told.
class StatusAnnouncer : public QWidget
{
    Q_OBJECT

public:
    explicit StatusAnnouncer(QStatusBar *statusBar);

    void announce(const QString &message);

signals:
    // The screen reader has been told the message.
    void announced(const QString &message);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void customEvent(QEvent *event) override;

private:
    void speak(const QString &message);
    void speakWhatWaited();

    bool waitingForTheWindow = true;
    QStringList waiting;
};

#endif // ACCESSIBILITY_H
