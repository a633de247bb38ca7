// One whole run of the program as a user has it, driven from inside: start, balance from
// the node, one send, close. The leak check runs it under LeakSanitizer.

#include "mainwindow.h"
#include "nodeendpoint.h"
#include "rpcclient.h"
#include "startup.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    if (argc != 2)
        return 2;
    NodeEndpoint::setPortForTesting(QByteArray(argv[1]).toUShort());
    Startup::configureApplication();

    MainWindow window;
    Startup::presentMainWindow(window);

    // The leak check's control: a planted leak must show up in its report.
    if (qEnvironmentVariableIsSet("FULLRUN_PLANT_LEAK"))
        new QByteArray(4096, 'x');

    int outcomes = 0;
    auto *client = window.findChild<RPCClient *>();
    QObject::connect(client, &RPCClient::rpcResponseReceived, &window, [&] {
        if (++outcomes == 1) {
            window.findChild<QLineEdit *>(QStringLiteral("lineEditAddress"))
                ->setText(QStringLiteral("vlm1") + QString(40, QLatin1Char('e')));
            window.findChild<QDoubleSpinBox *>(QStringLiteral("spinBoxAmount"))->setValue(1.5);
            window.findChild<QPushButton *>(QStringLiteral("btnSend"))->click();
        } else {
            window.close();
        }
    });
    QObject::connect(client, &RPCClient::rpcErrorOccurred, &application, [] {
        QCoreApplication::exit(1);
    });
    QTimer::singleShot(60000, &application, [] { QCoreApplication::exit(3); });

    return application.exec();
}
