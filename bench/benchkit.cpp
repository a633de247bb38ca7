/*
 * Compares two ways of doing the same work and prints the figures side by side. Callers hand
 * alternate() two functions that each return a figure; it collects these round by round, and
 * paired() turns the two lists into medians and ratios for the table rows. Calls that end through
 * the event loop are paced by CallPump, whose run() waits in waitUntil() while handlers report to
 * callEnded(). Failures gather in one process-wide list until anyFailure() prints them and gives
 * the verdict.
 */
#include "benchkit.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace {

QStringList failures;

// Larger values get fewer decimals: 123.4 prints as 123, 12.34 as 12.3 and 1.234 as 1.23.
QString figure(double value, const QString &unit)
{
    const int decimals = value >= 100 ? 0 : (value >= 10 ? 1 : 2);
    return QString::number(value, 'f', decimals) + QLatin1Char(' ') + unit;
}

} // namespace

// Needs at least one value. The list comes by value, so sorting leaves the caller's round order
// alone. Of 1, 2, 3, 4 the middle index is 2, which gives (2 + 3) / 2 = 2.5.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}

// Each function runs rounds + 1 times, 8 times for 7 rounds, so a caller that gathers figures of
// its own inside them must drop the first.
MedianPair alternate(int rounds, const std::function<double()> &ours,
                     const std::function<double()> &plain)
{
    // One unmeasured round each first: the first call of anything pays for loading and
    // setting up what every later one reuses.
    ours();
    plain();
    QList<double> oursFigures;
    QList<double> plainFigures;
    for (int round = 0; round < rounds; ++round) {
        // Who goes first alternates too, so neither always meets a warm or a cold machine.
        if (round % 2 == 0) {
            oursFigures.append(ours());
            plainFigures.append(plain());
        } else {
            plainFigures.append(plain());
            oursFigures.append(ours());
        }
    }
    return paired(oursFigures, plainFigures);
}

MedianPair paired(const QList<double> &ours, const QList<double> &plain)
{
    QList<double> ratios;
    for (qsizetype round = 0; round < qMin(ours.size(), plain.size()); ++round)
        ratios.append(ours.at(round) / plain.at(round));
    return {median(ours), median(plain), ratios};
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (deadline.hasExpired()) {
            noteFailure(QStringLiteral("timed out waiting"));
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

void noteFailure(const QString &what)
{
    failures.append(what);
}

bool anyFailure()
{
    for (const QString &failure : failures)
        std::fprintf(stderr, "benchmark failure: %s\n", qPrintable(failure));
    return !failures.isEmpty();
}

double processorSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double heapBytesInUse()
{
    // Counts allocated bytes only, not freed ones the allocator keeps for reuse.
    return double(mallinfo2().uordblks);
}

QString ratioText(double ratio)
{
    return QString::number(ratio, 'f', 2) + QLatin1Char('x');
}

QString spreadText(const BenchRow &row)
{
    if (row.roundRatios.size() < 2)
        return QString();
    const auto [lowest, highest] = std::minmax_element(row.roundRatios.begin(), row.roundRatios.end());
    return ratioText(*lowest) + QStringLiteral("-") + ratioText(*highest);
}

void printTable(const QList<BenchRow> &rows)
{
    QTextStream out(stdout);
    // The columns and their gaps take 106 characters, which leaves 12 of the rule for the goal.
    const QString rule = QString(118, QLatin1Char('-'));
    out << QStringLiteral("%1 %2 %3 %4 %5  %6\n")
               .arg(QStringLiteral("measure"), -52)
               .arg(QStringLiteral("ours"), 14)
               .arg(QStringLiteral("plain way"), 14)
               .arg(QStringLiteral("ratio"), 7)
               .arg(QStringLiteral("round spread"), 13)
               .arg(QStringLiteral("goal"))
        << rule << '\n';
    for (const BenchRow &row : rows) {
        // The median of the ratios can differ from the ratio of the medians: ours 10, 20, 90
        // against plain 10, 40, 30 gives ratios 1, 0.5, 3 and so 1.00x, where the medians alone
        // would give 20 / 30.
        const double ratio = row.roundRatios.isEmpty() ? row.ours / row.plain : median(row.roundRatios);
        out << QStringLiteral("%1 %2 %3 %4 %5  %6\n")
                   .arg(row.measure, -52)
                   .arg(figure(row.ours, row.unit), 14)
                   .arg(figure(row.plain, row.unit), 14)
                   .arg(ratioText(ratio), 7)
                   .arg(spreadText(row), 13)
                   .arg(row.goal);
    }
    out.flush();
}

CallPump::CallPump(int calls, int inFlight, std::function<void()> startOne)
    : calls(calls)
    , inFlight(inFlight)
    , startOne(std::move(startOne))
{
}

void CallPump::callEnded(bool succeeded)
{
    ++ended;
    if (!succeeded)
        noteFailure(QStringLiteral("a call failed"));
    // Each end starts one replacement until all are started: with 2000 calls and 6 in flight, the
    // first 1994 ends start another and the last 6 start none. Counting before startOne() keeps
    // the total right even if that call ends at once and re-enters here.
    if (started < calls) {
        ++started;
        startOne();
    }
}

double CallPump::run()
{
    QElapsedTimer elapsed;
    elapsed.start();
    for (; started < qMin(inFlight, calls); ++started)
        startOne();
    waitUntil([this] { return ended == calls; });
    return calls / (elapsed.nsecsElapsed() / 1e9);
}

QNetworkRequest plainNodeRequest(quint16 port)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Basic Og==");
    return request;
}

QByteArray rpcCallBody(const QString &method, const QJsonArray &params)
{
    const QJsonObject payload{{"jsonrpc", "1.0"}, {"id", "velmor_gui"}, {"method", method},
                              {"params", params}};
    return QJsonDocument(payload).toJson();
}
