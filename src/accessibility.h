#ifndef ACCESSIBILITY_H
#define ACCESSIBILITY_H

#include <QString>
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
class StatusAnnouncer : public QWidget
{
    Q_OBJECT

public:
    explicit StatusAnnouncer(QStatusBar *statusBar);

    void announce(const QString &message);

signals:
    void announced(const QString &message);
};

#endif // ACCESSIBILITY_H
