// One start of the window, to the balance on screen, in one of two ways: "ours" takes the
// program's own entry steps, "plain" builds the same form and sends one plain POST. It
// prints the milliseconds since main() began and the peak resident memory in KiB.
// "shown" takes the program's own steps only as far as the window's first frame;
// "remember" has the keychain remember a password first, for a later "shown" to find, and
// "store" has the keychain do the same work with settings that never send anyone to look.

#include "benchkit.h"
#include "credentialstore.h"
#include "mainwindow.h"
#include "nodeendpoint.h"
#include "rpcclient.h"
#include "startup.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <sys/resource.h>

#include <cstdio>

namespace {

QElapsedTimer sinceMain;

// Waits one more turn of the event loop, so the label's repaint is part of the figure.
void reportOnceShown(const QLabel *label)
{
    QTimer::singleShot(0, label, [label] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("%.3f %ld\n", sinceMain.nsecsElapsed() / 1e6, usage.ru_maxrss);
        QCoreApplication::exit(label->text() == QLatin1String("12.50000000 VELMOR") ? 0 : 1);
    });
}

int runOurs(quint16 port)
{
    NodeEndpoint::setPortForTesting(port);
    Startup::configureApplication();
    MainWindow window;
    Startup::presentMainWindow(window);
    // The window's own handler was connected first and has set the label by now.
    auto *label = window.findChild<QLabel *>(QStringLiteral("labelBalanceValue"));
    QObject::connect(window.findChild<RPCClient *>(), &RPCClient::rpcResponseReceived, label,
                     [label] { reportOnceShown(label); });
    return QApplication::exec();
}

// Reports when the window's first frame has been painted, whatever comes after it.
class FirstPaint : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !reported) {
            reported = true;
            QTimer::singleShot(0, this, [] {
                rusage usage{};
                getrusage(RUSAGE_SELF, &usage);
                std::printf("%.3f %ld\n", sinceMain.nsecsElapsed() / 1e6, usage.ru_maxrss);
                QCoreApplication::exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool reported = false;
};

int runShown(quint16 port)
{
    NodeEndpoint::setPortForTesting(port);
    Startup::configureApplication();
    FirstPaint firstPaint;
    qApp->installEventFilter(&firstPaint);
    MainWindow window;
    Startup::presentMainWindow(window);
    return QApplication::exec();
}

int runRemember(bool asRemembered)
{
    Startup::configureApplication();
    QKeychain::Job *job = CredentialStore::writePasswordJob(QStringLiteral("bench-password"));
    QObject::connect(job, &QKeychain::Job::finished, job, [job, asRemembered] {
        const bool stored = job->error() == QKeychain::NoError;
        if (stored)
            CredentialStore::recordEntered(QStringLiteral("bench"), asRemembered);
        QCoreApplication::exit(stored ? 0 : 1);
    });
    job->start();
    return QApplication::exec();
}

int runPlain(quint16 port)
{
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    window.setWindowTitle(QStringLiteral("Rivedediza Duza"));
    window.resize(850, 550);
    window.show();

    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.post(plainNodeRequest(port), rpcCallBody(QStringLiteral("getbalance")));
    QObject::connect(reply, &QNetworkReply::finished, &window, [&ui, reply] {
        reply->deleteLater();
        const double balance = QJsonDocument::fromJson(reply->readAll())["result"].toDouble();
        ui.labelBalanceValue->setText(QString::number(balance, 'f', 8) + QStringLiteral(" VELMOR"));
        reportOnceShown(ui.labelBalanceValue);
    });
    return QApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    sinceMain.start();
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3)
        return 2;
    const QString way = arguments.at(1);
    const quint16 port = arguments.at(2).toUShort();
    if (way == QLatin1String("remember") || way == QLatin1String("store"))
        return runRemember(way == QLatin1String("remember"));
    if (way == QLatin1String("shown"))
        return runShown(port);
    return way == QLatin1String("ours") ? runOurs(port) : runPlain(port);
}
