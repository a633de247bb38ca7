#include "startup.h"

#include "mainwindow.h"

void Startup::presentMainWindow(MainWindow &window)
{
    window.setWindowTitle(QStringLiteral("Rivedediza Duza"));
    window.resize(850, 550);
    window.show();
}
