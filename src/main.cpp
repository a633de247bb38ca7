/*
 * Configures the application before building the window, whose constructor already reads settings
 * and sends a call.
 */
#include "mainwindow.h"
#include "startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    Startup::keepMemoryPrivate();
    QApplication application(argc, argv);
    Startup::configureApplication();

    MainWindow window;
    Startup::presentMainWindow(window);

    return application.exec();
}
