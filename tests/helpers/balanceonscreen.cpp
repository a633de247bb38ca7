// The window as the program starts it, against whatever listens on the node's port; prints
// what its balance label shows once the first answer has been handled, and fails if none
// comes. Where a build can only run under an emulator, nothing else can read the window:
// the emulated program has no accessibility bus and draws only off screen.

#include "mainwindow.h"
#include "rpcclient.h"
#include "startup.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    Startup::configureApplication();
    MainWindow window;
    Startup::presentMainWindow(window);

    // The window's own handler was connected first, so the label is set when this runs.
    auto *label = window.findChild<QLabel *>(QStringLiteral("labelBalanceValue"));
    auto reportLabel = [label] {
        std::printf("%s\n", qPrintable(label->text()));
        QCoreApplication::exit(0);
    };
    QObject::connect(window.findChild<RPCClient *>(), &RPCClient::rpcResponseReceived, label,
                     reportLabel);
    QObject::connect(window.findChild<RPCClient *>(), &RPCClient::rpcErrorOccurred, label,
                     [](const QString &error) {
                         std::fprintf(stderr, "%s\n", qPrintable(error));
                         QCoreApplication::exit(1);
                     });
    return QApplication::exec();
}
