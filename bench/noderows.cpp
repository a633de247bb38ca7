#include "rows.h"
#include "standinnode.h"

QList<BenchRow> nodeRateRows(const BenchSize &size)
{
    StandinNode node;
    StandinNode answerer(QStringLiteral(MINIMAL_ANSWERER_PATH));
    if (!node.start() || !answerer.start()) {
        noteFailure(QStringLiteral("a server did not start"));
        return {};
    }
    const int calls = size.pick(2000, 50);
    const MedianPair rates = alternate(
        size.pick(7, 1), [&] { return plainCallsPerSecond(node.port(), calls, 1); },
        [&] { return plainCallsPerSecond(answerer.port(), calls, 1); });
    return {{QStringLiteral("6. stand-in node vs minimal answerer, sequential"),
             QStringLiteral("calls/s"), rates.ours, rates.plain, QStringLiteral(">= 0.5x")}};
}
