#ifndef ROWS_H
#define ROWS_H

#include "benchkit.h"

#include <QNetworkAccessManager>
#include <QStringList>

class StandinNode;

// The benchmark's rows, each our code against the plain way in the same run.
QList<BenchRow> rpcRoundTripRows(const BenchSize &size);
QList<BenchRow> startupRows(const BenchSize &size);
QList<BenchRow> storeRows(const BenchSize &size);
QList<BenchRow> logRows(const BenchSize &size);
QList<BenchRow> burstRows(const BenchSize &size);
QList<BenchRow> nodeRateRows(const BenchSize &size);
QList<BenchRow> replyBoundRows(const BenchSize &size);

// Starts a server a row needs; false, with the failure noted, when it does not start.
bool startServer(StandinNode &server, const QStringList &arguments = {});

// Plain getbalance posts from one QNetworkAccessManager, at most inFlight at a time.
double plainCallsPerSecond(quint16 port, int calls, int inFlight);

#endif // ROWS_H
