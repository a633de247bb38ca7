#include "startup.h"

#include "mainwindow.h"

#include <QLoggingCategory>

void Startup::configureApplication()
{
    // The new-address slot follows the by-name pattern but has no control in the form, so
    // connecting slots by name warns about it at every start. Only that category is quieted.
    QLoggingCategory::setFilterRules(
        QStringLiteral("qt.core.qmetaobject.connectslotsbyname.warning=false"));
}

void Startup::presentMainWindow(MainWindow &window)
{
    window.setWindowTitle(QStringLiteral("Rivedediza Duza"));
    window.resize(850, 550);
    window.show();
}
