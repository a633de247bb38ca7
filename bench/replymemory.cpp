// One faulty reply, in a process of its own so that its peak memory is its own:
//
//   reply-memory ours|plain body|header|none
//
// A node pours out a reply whose body (or header) does not end, up to a bound; "ours" calls
// it through RPCClient, signed, "plain" with a plain QNetworkAccessManager post; "none" makes
// no faulty call, for the usual figure. Then one call to a sound node. Prints
// "<peak KiB> <longest event-loop stall in ms> <that call answered: 1 or 0>".

#include "benchkit.h"
#include "floodingnode.h"
#include "nodecredentials.h"
#include "nodeendpoint.h"
#include "recordingserver.h"
#include "rpcclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

namespace {

// Far beyond the cut-off, and small enough that the plain way ends within seconds: the
// toolkit reads an endless header line in time that grows with its square.
qint64 pouredAtMost(FloodingNode::Fault fault)
{
    return fault == FloodingNode::Fault::EndlessBody ? 256 * 1024 * 1024 : 2 * 1024 * 1024;
}

long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs one call to the faulty node (none for port 0), and then one to a sound node through
// our client; true if that answer came.
bool throughOurs(quint16 faultyPort, quint16 soundPort)
{
    NodeCredentials credentials;
    credentials.useEnteredForThisRun({QStringLiteral("bench"), QStringLiteral("bench-password")});
    RPCClient client;
    client.setCredentials(&credentials);
    int ended = 0;
    bool answered = false;
    QObject::connect(&client, &RPCClient::rpcErrorOccurred, &client, [&ended] { ++ended; });
    QObject::connect(&client, &RPCClient::rpcResponseReceived, &client, [&](const QJsonObject &reply) {
        ++ended;
        answered = reply.value(QStringLiteral("result")).toInt() == 7;
    });
    if (faultyPort != 0) {
        NodeEndpoint::setPortForTesting(faultyPort);
        client.sendRPCRequest(QStringLiteral("getbalance"), {});
        waitUntil([&] { return ended == 1; });
        ended = 0;
    }
    NodeEndpoint::setPortForTesting(soundPort);
    client.sendRPCRequest(QStringLiteral("getbalance"), {});
    waitUntil([&] { return ended == 1; });
    return answered;
}

bool throughPlain(quint16 faultyPort, quint16 soundPort)
{
    QNetworkAccessManager manager;
    const QByteArray body = rpcCallBody(QStringLiteral("getbalance"));
    if (faultyPort != 0) {
        QNetworkReply *faulty = manager.post(plainNodeRequest(faultyPort), body);
        waitUntil([faulty] { return faulty->isFinished(); });
        delete faulty;
    }
    QNetworkReply *sound = manager.post(plainNodeRequest(soundPort), body);
    waitUntil([sound] { return sound->isFinished(); });
    const bool answered = sound->error() == QNetworkReply::NoError;
    delete sound;
    return answered;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 3)
        return 2;
    const bool ours = QByteArray(argv[1]) == "ours";
    const QByteArray faultName(argv[2]);
    const auto fault = faultName == "header" ? FloodingNode::Fault::EndlessHeader
                                             : FloodingNode::Fault::EndlessBody;
    FloodingNode faulty(fault, pouredAtMost(fault));
    const quint16 faultyPort = faultName == "none" ? 0 : faulty.port();
    RecordingServer sound;
    sound.setResponder([](const QByteArray &) { return RecordingServer::httpResponse(200, R"({"result":7})"); });

    qint64 longestStall = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &ticker,
                     [&] { longestStall = qMax(longestStall, sinceTick.restart()); });
    sinceTick.start();
    ticker.start(5);
    const bool answered = ours ? throughOurs(faultyPort, sound.port())
                               : throughPlain(faultyPort, sound.port());
    std::printf("%ld %lld %d\n", peakKiB(), static_cast<long long>(longestStall), answered ? 1 : 0);
    return anyFailure() ? 1 : 0;
}
