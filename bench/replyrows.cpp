/*
 * Shows what a reply that never ends costs each client in memory and event-loop stall. Each
 * measurement runs the reply-memory program once and parses the line it prints; replyBoundRows()
 * first takes both clients without a fault, as the baseline to read the faulty rows against.
 */
#include "rows.h"

#include <QProcess>

namespace {

struct FaultyReplyFigures
{
    double peakMiB = 0;
    double longestStallMs = 0;
};

// One faulty reply ("none": none) in a process of its own (reply-memory), so that its peak
// is its own.
FaultyReplyFigures faultyReply(const char *way, const char *fault)
{
    QProcess probe;
    // The child's own failure messages go straight to our error stream, leaving its output with
    // just the figures.
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QStringLiteral(REPLY_MEMORY_PATH), {QLatin1String(way), QLatin1String(fault)});
    // Five minutes outlasts the child's own two waits of up to 120 seconds each, so it can report
    // its timeout itself.
    if (!probe.waitForFinished(300000) || probe.exitCode() != 0) {
        noteFailure(QStringLiteral("reply-memory %1 %2 failed").arg(QLatin1String(way), QLatin1String(fault)));
        return {};
    }
    const QList<QByteArray> figures = probe.readAllStandardOutput().simplified().split(' ');
    if (figures.size() != 3) {
        noteFailure(QStringLiteral("reply-memory printed no figures"));
        return {};
    }
    if (figures.at(2) != "1")
        noteFailure(QStringLiteral("after a faulty reply (%1, %2) the next call was not answered")
                        .arg(QLatin1String(way), QLatin1String(fault)));
    // The child prints KiB: "20480 12 1" becomes 20 MiB and a 12 ms stall.
    return {figures.at(0).toDouble() / 1024, figures.at(1).toDouble()};
}

} // namespace

QList<BenchRow> replyBoundRows(const BenchSize &)
{
    const FaultyReplyFigures oursUsual = faultyReply("ours", "none");
    const FaultyReplyFigures plainUsual = faultyReply("plain", "none");
    QList<BenchRow> rows{{QStringLiteral("7. one sound call: peak memory, the usual"), QStringLiteral("MiB"),
                          oursUsual.peakMiB, plainUsual.peakMiB, QString()}};
    for (const char *fault : {"body", "header"}) {
        const FaultyReplyFigures ours = faultyReply("ours", fault);
        const FaultyReplyFigures plain = faultyReply("plain", fault);
        rows.append({QStringLiteral("7. a %1 that does not end: peak memory").arg(QLatin1String(fault)),
                     QStringLiteral("MiB"), ours.peakMiB, plain.peakMiB, QStringLiteral("ours within a few MiB")});
        rows.append({QStringLiteral("7. longest event-loop stall while it pours"), QStringLiteral("ms"),
                     ours.longestStallMs, plain.longestStallMs, QString()});
    }
    return rows;
}
