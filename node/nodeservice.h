#ifndef NODESERVICE_H
#define NODESERVICE_H

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

// One JSON-RPC answer: the HTTP status that carries it, its JSON text, the method the
// request named (empty if it named none), and what the log shows of a payment made: the
// address and the amount debited, so a test can see exactly what reached the node.
struct NodeReply
{
    int httpStatus;
    QByteArray body;
    QString rpcMethod;
    QStringList payment;
};

// The stand-in node's wallet: a balance kept in integer units of 1e-8 so that repeated
// sends never drift, and the JSON-RPC methods the wallet front end calls.
// Safe to call from the HTTP server's worker threads.
class NodeService
{
public:
    static constexpr qint64 unitsPerCoin = 100000000;

    explicit NodeService(qint64 startBalanceUnits);

    NodeReply handle(const QByteArray &requestBody);

    static bool isNodeAddress(const QString &address);

private:
    struct Outcome
    {
        QJsonValue result;
        int httpStatus = 200;
        int errorCode = 0;
        QString errorMessage;
        QStringList payment;
    };

    static Outcome failure(int httpStatus, int errorCode, const QString &message);

    Outcome dispatch(const QString &method, const QJsonArray &params);
    Outcome getBalance(const QJsonArray &params);
    Outcome getNewAddress(const QJsonArray &params);
    Outcome sendToAddress(const QJsonArray &params);

    std::mutex mutex;
    qint64 balanceUnits;
};

#endif // NODESERVICE_H
