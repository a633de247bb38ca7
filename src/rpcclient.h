#ifndef RPCCLIENT_H
#define RPCCLIENT_H

#include "nodelistener.h"
#include "rpccredentials.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class NodeCredentials;
class NodeTunnels;
class QNetworkAccessManager;
class QNetworkReply;

// Posts JSON-RPC 1.0 calls to the wallet node. Each call ends in exactly one of the two
// signals, emitted from the event loop once its reply has finished. Calls are signed with
// what the credentials handed to it say, or with an empty user name and password. Calls
// beyond those that can be on the wire at once wait here, in order, unsigned and unchecked.
// A call checked against the node's account leaves only on a connection whose far end the
// kernel names as that account (see NodeTunnels).
class RPCClient : public QObject
{
    Q_OBJECT

public:
    // Far more than any answer the node gives the calls made here, short JSON objects; a
    // reply past it is cut off, so a faulty node cannot take the program's memory.
    static constexpr qint64 replyBytesAtMost = 1024 * 1024;

    // Without a probe, the kernel says who is at the far end of each connection; a test that
    // stands in for the kernel's account of listeners gives one.
    explicit RPCClient(QObject *parent = nullptr,
                       std::function<ListenerOwner(const QHostAddress &, quint16,
                                                   const QHostAddress &, quint16)> farEndProbe = {});

    void setCredentials(NodeCredentials *credentials);
    void sendRPCRequest(const QString &method, const QJsonArray &params);

signals:
    void rpcResponseReceived(const QJsonObject &response);
    void rpcErrorOccurred(const QString &errorStr);

private:
    struct Call
    {
        QString method;
        QJsonArray params;
    };

    void sendWaitingCalls();
    void post(const Call &call, const CallCredentials &credentials);
    QNetworkAccessManager *managerFor(const CallCredentials &credentials);
    // refusalsBefore: how many tunnels the relay had refused when a checked call left.
    void onReplyFinished(QNetworkReply *reply, std::optional<quint64> refusalsBefore);
    std::optional<QString> refusalOf(const QNetworkReply *reply,
                                     std::optional<quint64> refusalsBefore) const;

    QNetworkAccessManager *networkManager;
    // Opened with the first checked call: one relay, and one access manager per account a
    // call may go to, whose connections the toolkit keeps for that account alone.
    NodeTunnels *tunnels = nullptr;
    std::function<ListenerOwner(const QHostAddress &, quint16, const QHostAddress &, quint16)> farEndProbe;
    QHash<uint, QNetworkAccessManager *> checkedManagers;
    QPointer<NodeCredentials> credentials;
    QList<Call> waitingCalls;
    int callsOnTheWire = 0;
    // A call is being signed; the next waits for it, so calls leave in the order they came.
    bool signing = false;
    bool handingOver = false;
};

#endif // RPCCLIENT_H
