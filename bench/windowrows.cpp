#include "isolatedenvironment.h"
#include "mainwindow.h"
#include "nodeendpoint.h"
#include "rows.h"
#include "rpcclient.h"
#include "scratchdirectory.h"
#include "standinnode.h"
#include "startup.h"

#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

namespace {

// ---- 2. start-up to the balance on screen, each start a process of its own

struct StartFigures
{
    double milliseconds;
    double peakKiB;
};

// Every start shares one home and working directory, as a user's starts do, so from the
// second start on "wallet.dat" and the settings are there already.
StartFigures startOnce(const QString &way, quint16 port, const QTemporaryDir &home)
{
    QProcess probe;
    probe.setProcessEnvironment(isolatedEnvironment(home.path()));
    probe.setWorkingDirectory(home.path());
    probe.start(QStringLiteral(STARTUP_PROBE_PATH), {way, QString::number(port)});
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0) {
        noteFailure(QStringLiteral("the %1 start did not show the balance").arg(way));
        return {0, 0};
    }
    const QList<QByteArray> figures = probe.readAllStandardOutput().trimmed().split(' ');
    return {figures.value(0).toDouble(), figures.value(1).toDouble()};
}

// The window's first frame, on a private session bus with a fresh gnome-keyring, with a
// password remembered there by an earlier start or none. Both keyrings have just taken a
// password, so the daemon is equally busy either way.
double shownOnce(bool remembered, quint16 port, const QTemporaryDir &home)
{
    const QString probe = QStringLiteral(STARTUP_PROBE_PATH);
    const QString steps = QStringLiteral("\"$0\" %1 %2 && \"$0\" shown %2")
                              .arg(QLatin1String(remembered ? "remember" : "store"), QString::number(port));
    QProcessEnvironment environment = isolatedEnvironment(home.path());
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    QProcess start;
    start.setProcessEnvironment(environment);
    start.setWorkingDirectory(home.path());
    start.start(QStringLiteral(WITH_PRIVATE_KEYRING_PATH),
                {QStringLiteral("sh"), QStringLiteral("-c"), steps, probe});
    if (!start.waitForFinished(60000) || start.exitCode() != 0) {
        noteFailure(QStringLiteral("the window did not come up with a private keyring"));
        return 0;
    }
    return start.readAllStandardOutput().trimmed().split(' ').value(0).toDouble();
}

// ---- the window as a user has it: shown, against a node, the balance on screen

struct NodePortOverride
{
    explicit NodePortOverride(quint16 port) { NodeEndpoint::setPortForTesting(port); }
    ~NodePortOverride() { NodeEndpoint::setPortForTesting(0); }
};

struct WindowOnNode
{
    explicit WindowOnNode(quint16 port)
        : endpoint(port)
    {
        Startup::presentMainWindow(window);
        auto *balance = child<QLabel>("labelBalanceValue");
        waitUntil([balance] { return balance->text() != QLatin1String("Balance"); });
    }

    template<typename T>
    T *child(const char *name) { return window.findChild<T *>(QLatin1String(name)); }

    ScratchDirectory scratch;
    NodePortOverride endpoint;
    MainWindow window;
};

// ---- 4. log lines through the window's handler

struct LogFigures
{
    double halfRatio;
    double microsecondsPerLine;
    double bytesPerLine;
};

const QString errorText = QStringLiteral("Connection refused");

// Appends lines in two halves and compares them, so a log that grows dearer per line shows.
LogFigures appendInHalves(int lines, const std::function<void()> &appendOne)
{
    const double heapBefore = heapBytesInUse();
    QElapsedTimer elapsed;
    elapsed.start();
    for (int line = 0; line < lines / 2; ++line)
        appendOne();
    const qint64 firstHalf = elapsed.nsecsElapsed();
    for (int line = lines / 2; line < lines; ++line)
        appendOne();
    const qint64 both = elapsed.nsecsElapsed();
    return {double(both - firstHalf) / double(firstHalf), both / 1e3 / lines,
            (heapBytesInUse() - heapBefore) / lines};
}

// Both logs are on screen, exposed and through the event loop before the first line, so
// each append pays for the same updates a log a user is reading pays for.
void settleOnScreen(QWidget &topLevel)
{
    if (!QTest::qWaitForWindowExposed(&topLevel))
        noteFailure(QStringLiteral("a log never came on screen"));
    QTest::qWait(50);
}

// The window with its "Send" page, and so its log, on screen.
struct LogOnScreen : WindowOnNode
{
    explicit LogOnScreen(quint16 port)
        : WindowOnNode(port)
    {
        child<QTabWidget>("tabWidget")->setCurrentWidget(child<QWidget>("tab_2"));
        settleOnScreen(window);
    }

    QPlainTextEdit *log() { return child<QPlainTextEdit>("textEditLog"); }
};

LogFigures windowLog(int lines, quint16 port)
{
    LogOnScreen shown(port);
    QPlainTextEdit *log = shown.log();
    RPCClient *client = shown.window.findChild<RPCClient *>();
    const LogFigures figures = appendInHalves(lines, [client] { emit client->rpcErrorOccurred(errorText); });
    if (log->blockCount() != lines + 1)
        noteFailure(QStringLiteral("the window's log lost lines"));
    return figures;
}

LogFigures plainLog(int lines, QSize size)
{
    QPlainTextEdit log;
    log.resize(size);
    log.show();
    settleOnScreen(log);
    return appendInHalves(lines, [&log] {
        log.appendPlainText(QStringLiteral("[RPC Node Error]: ") + errorText);
    });
}

// ---- 5. a burst of sends, started one per turn of the event loop as clicks arrive

struct BurstFigures
{
    double milliseconds;
    double longestStallMs;
};

BurstFigures burst(int sends, const std::function<void()> &sendOne, const int &ended)
{
    qint64 longestStall = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &ticker,
                     [&] { longestStall = qMax(longestStall, sinceTick.restart()); });
    int started = 0;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, &clicker, [&] {
        sendOne();
        if (++started == sends)
            clicker.stop();
    });

    QElapsedTimer elapsed;
    elapsed.start();
    sinceTick.start();
    ticker.start(5);
    clicker.start(0);
    waitUntil([&] { return ended == sends; });
    longestStall = qMax(longestStall, sinceTick.elapsed());
    return {elapsed.nsecsElapsed() / 1e6, double(longestStall)};
}

const QString burstAddress = QStringLiteral("vlm1") + QString(40, QLatin1Char('b'));

BurstFigures windowBurst(int sends, quint16 port)
{
    WindowOnNode shown(port);
    shown.child<QLineEdit>("lineEditAddress")->setText(burstAddress);
    shown.child<QDoubleSpinBox>("spinBoxAmount")->setValue(0.01);
    auto *send = shown.child<QPushButton>("btnSend");

    int ended = 0;
    RPCClient *client = shown.window.findChild<RPCClient *>();
    QObject::connect(client, &RPCClient::rpcResponseReceived, client, [&ended] { ++ended; });
    QObject::connect(client, &RPCClient::rpcErrorOccurred, client, [&ended] {
        ++ended;
        noteFailure(QStringLiteral("a send through the window failed"));
    });
    return burst(sends, [send] { send->click(); }, ended);
}

BurstFigures plainBurst(int sends, quint16 port)
{
    QNetworkAccessManager manager;
    const QNetworkRequest request = plainNodeRequest(port);
    const QByteArray body = rpcCallBody(QStringLiteral("sendtoaddress"), {burstAddress, 0.01});
    int ended = 0;
    return burst(sends, [&] {
        QNetworkReply *reply = manager.post(request, body);
        QObject::connect(reply, &QNetworkReply::finished, &manager, [&ended, reply] {
            reply->deleteLater();
            ++ended;
            if (reply->error() != QNetworkReply::NoError)
                noteFailure(QStringLiteral("a plain send failed"));
        });
    }, ended);
}

} // namespace

QList<BenchRow> startupRows(const BenchSize &size)
{
    StandinNode node;
    if (!startServer(node))
        return {};
    const QTemporaryDir home;
    const int rounds = size.pick(9, 1);
    const auto start = [&](const char *way) { return startOnce(QLatin1String(way), node.port(), home); };
    const MedianPair times = alternate(rounds, [&] { return start("ours").milliseconds; },
                                       [&] { return start("plain").milliseconds; });
    const MedianPair peaks = alternate(rounds, [&] { return start("ours").peakKiB / 1024; },
                                       [&] { return start("plain").peakKiB / 1024; });
    // Here "ours" has a password remembered in the keychain and "plain" has none.
    const MedianPair shown = alternate(rounds, [&] { return shownOnce(true, node.port(), home); },
                                       [&] { return shownOnce(false, node.port(), home); });
    return {{QStringLiteral("2. start-up to the balance on screen"), QStringLiteral("ms"),
             times.ours, times.plain, QStringLiteral("<= 1.10x"), times.roundRatios},
            {QStringLiteral("2. peak memory at that point"), QStringLiteral("MiB"), peaks.ours,
             peaks.plain, QStringLiteral("<= 1.10x"), peaks.roundRatios},
            {QStringLiteral("2. window shown: password remembered vs none"), QStringLiteral("ms"),
             shown.ours, shown.plain, QStringLiteral("<= 1.05x"), shown.roundRatios}};
}

// The median of one figure over the measured rounds; the first round is the warm-up.
double medianOf(const QList<LogFigures> &rounds, double LogFigures::*figure)
{
    QList<double> values;
    for (qsizetype round = 1; round < rounds.size(); ++round)
        values.append(rounds.at(round).*figure);
    return median(values);
}

QList<BenchRow> logRows(const BenchSize &size)
{
    StandinNode node;
    if (!startServer(node))
        return {};
    const int lines = size.pick(100000, 2000);
    // The plain log takes the size the window gives its own.
    const QSize logSize = LogOnScreen(node.port()).log()->size();
    QList<LogFigures> ours;
    QList<LogFigures> plain;
    const MedianPair perLine = alternate(
        size.pick(5, 1),
        [&] { return (ours << windowLog(lines, node.port())).last().microsecondsPerLine; },
        [&] { return (plain << plainLog(lines, logSize)).last().microsecondsPerLine; });
    return {{QStringLiteral("4. %1 log lines: time per line").arg(lines), QStringLiteral("us"),
             perLine.ours, perLine.plain, QString()},
            {QStringLiteral("4. log: second half's time over the first's"), QStringLiteral("x"),
             medianOf(ours, &LogFigures::halfRatio), medianOf(plain, &LogFigures::halfRatio),
             QStringLiteral("ours <= 1.2")},
            {QStringLiteral("4. log: heap bytes per line"), QStringLiteral("B"),
             medianOf(ours, &LogFigures::bytesPerLine), medianOf(plain, &LogFigures::bytesPerLine),
             QString()}};
}

QList<BenchRow> burstRows(const BenchSize &size)
{
    StandinNode node;
    if (!startServer(node, {QStringLiteral("--balance"), QStringLiteral("100000")}))
        return {};
    const int sends = size.pick(1000, 20);
    QList<double> oursStalls;
    QList<double> plainStalls;
    const MedianPair totals = alternate(
        size.pick(5, 1),
        [&] {
            const BurstFigures ours = windowBurst(sends, node.port());
            oursStalls.append(ours.longestStallMs);
            return ours.milliseconds;
        },
        [&] {
            const BurstFigures plain = plainBurst(sends, node.port());
            plainStalls.append(plain.longestStallMs);
            return plain.milliseconds;
        });
    // Without the warm-up round's.
    const MedianPair stalls = paired(oursStalls.mid(1), plainStalls.mid(1));
    return {{QStringLiteral("5. %1-send burst through the Send button").arg(sends),
             QStringLiteral("ms"), totals.ours, totals.plain, QStringLiteral("<= 1.05x"),
             totals.roundRatios},
            {QStringLiteral("5. longest event-loop stall in the burst"), QStringLiteral("ms"),
             stalls.ours, stalls.plain, QString(), stalls.roundRatios}};
}
