#include "startup.h"

#include "credentialstore.h"
#include "mainwindow.h"

#include <QDirIterator>
#include <QGuiApplication>
#include <QIcon>
#include <QLoggingCategory>

namespace {

// A keychain that does not answer must not keep the window from opening.
constexpr int keychainTimeoutMs = 3000;

} // namespace

void Startup::configureApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("rivedediza-duza"));
    QCoreApplication::setApplicationName(QStringLiteral("rivedediza-duza"));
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

void Startup::loadNodeCredentials()
{
    setCurrentRpcCredentials(CredentialStore::loadStored(keychainTimeoutMs));
    setCurrentCredentialChoice(CredentialStore::loadStoredChoice());
}

void Startup::presentMainWindow(MainWindow &window)
{
    window.setWindowTitle(QStringLiteral("Rivedediza Duza"));
    window.resize(850, 550);
    window.show();
}
