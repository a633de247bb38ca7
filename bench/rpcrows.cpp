#include "nodecredentials.h"
#include "nodeendpoint.h"
#include "rows.h"
#include "rpcclient.h"
#include "standinnode.h"

#include <QJsonDocument>
#include <QSettings>
#include <QNetworkReply>

namespace {

// Whether a reply carries the minimal answerer's balance.
bool isBalanceReply(const QJsonObject &reply)
{
    return reply.value(QStringLiteral("result")).toDouble() == 12.5;
}

// Signed, so every call asks the kernel who listens before it leaves.
double rpcClientCallsPerSecond(int calls, int inFlight)
{
    NodeCredentials credentials;
    credentials.useEnteredForThisRun({QStringLiteral("bench"), QStringLiteral("bench-password")});
    RPCClient client;
    client.setCredentials(&credentials);
    CallPump pump(calls, inFlight, [&client] {
        client.sendRPCRequest(QStringLiteral("getbalance"), QJsonArray());
    });
    QObject::connect(&client, &RPCClient::rpcResponseReceived, &client,
                     [&pump](const QJsonObject &reply) { pump.callEnded(isBalanceReply(reply)); });
    QObject::connect(&client, &RPCClient::rpcErrorOccurred, &client,
                     [&pump] { pump.callEnded(false); });
    return pump.run();
}

} // namespace

double plainCallsPerSecond(quint16 port, int calls, int inFlight)
{
    QNetworkAccessManager manager;
    const QNetworkRequest request = plainNodeRequest(port);
    const QByteArray body = rpcCallBody(QStringLiteral("getbalance"));
    CallPump pump(calls, inFlight, [&] {
        QNetworkReply *reply = manager.post(request, body);
        QObject::connect(reply, &QNetworkReply::finished, &manager, [&pump, reply] {
            reply->deleteLater();
            pump.callEnded(reply->error() == QNetworkReply::NoError
                           && isBalanceReply(QJsonDocument::fromJson(reply->readAll()).object()));
        });
    });
    return pump.run();
}

QList<BenchRow> rpcRoundTripRows(const BenchSize &size)
{
    StandinNode answerer(QStringLiteral(MINIMAL_ANSWERER_PATH));
    if (!startServer(answerer))
        return {};
    NodeEndpoint::setPortForTesting(answerer.port());

    QList<BenchRow> rows;
    const int calls = size.pick(2000, 50);
    for (const int inFlight : {1, 6}) {
        // The process's own processor time per call as well: on a shared machine the wall
        // clock mostly measures who else ran, this what each call cost the program.
        QList<double> oursCpu;
        QList<double> plainCpu;
        const auto timed = [calls](QList<double> &cpu, const std::function<double()> &run) {
            const double before = processorSeconds();
            const double rate = run();
            cpu.append((processorSeconds() - before) / calls * 1e6);
            return rate;
        };
        const MedianPair rates = alternate(
            size.pick(7, 1),
            [&] { return timed(oursCpu, [&] { return rpcClientCallsPerSecond(calls, inFlight); }); },
            [&] { return timed(plainCpu, [&] { return plainCallsPerSecond(answerer.port(), calls, inFlight); }); });
        // Without the warm-up round's.
        const MedianPair cpu = paired(oursCpu.mid(1), plainCpu.mid(1));
        rows.append({QStringLiteral("1. RPCClient round trips, %1 in flight").arg(inFlight),
                     QStringLiteral("calls/s"), rates.ours, rates.plain, QStringLiteral(">= 0.95x"),
                     rates.roundRatios});
        rows.append({QStringLiteral("1. processor time per call, %1 in flight").arg(inFlight),
                     QStringLiteral("us"), cpu.ours, cpu.plain, QString(), cpu.roundRatios});
    }
    NodeEndpoint::setPortForTesting(0);
    // Entered credentials are saved as the user name; the windows of later rows sign with
    // none, as the stand-in node expects.
    QSettings().clear();
    return rows;
}
