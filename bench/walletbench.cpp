// Times the wallet's own code against the plain toolkit way of doing the same work, both in
// the same run, and prints one table. "--quick" runs every row with small counts; "--only
// 1,6" runs just the rows with those numbers.

#include "rows.h"
#include "testenvironment.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    prepareTestEnvironment();

    QCommandLineParser parser;
    const QCommandLineOption quickOption(QStringLiteral("quick"), QStringLiteral("Small counts."));
    const QCommandLineOption onlyOption(QStringLiteral("only"), QStringLiteral("Rows to run."),
                                        QStringLiteral("numbers"));
    parser.addOptions({quickOption, onlyOption});
    parser.process(application);
    BenchSize size;
    size.quick = parser.isSet(quickOption);
    const QStringList only = parser.value(onlyOption).split(QLatin1Char(','), Qt::SkipEmptyParts);

    const QList<QList<BenchRow> (*)(const BenchSize &)> measures{
        rpcRoundTripRows, startupRows, storeRows, logRows, burstRows, nodeRateRows, replyBoundRows};
    QList<BenchRow> rows;
    for (int number = 1; number <= measures.size(); ++number) {
        if (only.isEmpty() || only.contains(QString::number(number)))
            rows += measures.at(number - 1)(size);
    }
    printTable(rows);
    return anyFailure() ? 1 : 0;
}
