#include "rows.h"
#include "standinnode.h"

bool startServer(StandinNode &server, const QStringList &arguments)
{
    if (server.start(arguments))
        return true;
    noteFailure(QStringLiteral("a server did not start"));
    return false;
}

QList<BenchRow> nodeRateRows(const BenchSize &size)
{
    StandinNode node;
    StandinNode answerer(QStringLiteral(MINIMAL_ANSWERER_PATH));
    if (!startServer(node) || !startServer(answerer))
        return {};
    const int calls = size.pick(2000, 50);
    const MedianPair rates = alternate(
        size.pick(7, 1), [&] { return plainCallsPerSecond(node.port(), calls, 1); },
        [&] { return plainCallsPerSecond(answerer.port(), calls, 1); });
    // The round ratios are left out, so the table divides the two medians and leaves the spread
    // blank.
    return {{QStringLiteral("6. stand-in node vs minimal answerer, sequential"),
             QStringLiteral("calls/s"), rates.ours, rates.plain, QStringLiteral(">= 0.5x")}};
}
