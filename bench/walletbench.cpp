// Times the wallet's own code against the plain toolkit way of doing the same work, both in
// the same run, and prints one table. "--quick" runs every row with small counts.

#include "rows.h"
#include "testenvironment.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    prepareTestEnvironment();
    BenchSize size;
    size.quick = QCoreApplication::arguments().contains(QStringLiteral("--quick"));

    QList<BenchRow> rows;
    for (const auto &measure : {rpcRoundTripRows, startupRows, storeRows, logRows, burstRows,
                                nodeRateRows})
        rows += measure(size);
    printTable(rows);
    return anyFailure() ? 1 : 0;
}
