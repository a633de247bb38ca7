#include "startup.h"

#include "accessibility.h"
#include "accessibilityupdates.h"
#include "mainwindow.h"
#include "secretfields.h"
#include "selectionafterfocus.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QGuiApplication>
#include <QIcon>
#include <QLoggingCategory>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

void Startup::keepMemoryPrivate()
{
#ifdef Q_OS_UNIX
    const rlimit noCoreFile{0, 0};
    setrlimit(RLIMIT_CORE, &noCoreFile);
#endif
#ifdef Q_OS_LINUX
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void Startup::nameApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("rivedediza-duza"));
    // Also the window's X11 class, which the desktop entry's StartupWMClass names: renaming
    // it loses the window its entry under X11, and the settings their file.
    QCoreApplication::setApplicationName(QStringLiteral("rivedediza-duza"));
}

void Startup::configureApplication()
{
    nameApplication();
    Accessibility::installInterfaces();
    new AccessibilityUpdates({new SecretFields, new SelectionAfterFocus},
                             QCoreApplication::instance());
    new SecretFieldInput(QCoreApplication::instance());
    // Lets the desktop match the window to its menu entry, and gives it the entry's icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(APP_ID));
    QIcon icon;
    QDirIterator sizes(QStringLiteral(":/icons"), QDir::Files, QDirIterator::Subdirectories);
    while (sizes.hasNext())
        icon.addFile(sizes.next());
    QGuiApplication::setWindowIcon(icon);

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
