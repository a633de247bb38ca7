#ifndef RPCCLIENT_H
#define RPCCLIENT_H

#include "rpccredentials.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

class NodeCredentials;
class QNetworkAccessManager;
class QNetworkReply;

// Posts JSON-RPC 1.0 calls to the wallet node. Each call ends in exactly one of the two
// signals, emitted from the event loop once its reply has finished. Calls are signed with
// what the credentials handed to it say, or with an empty user name and password. Calls
// beyond those that can be on the wire at once wait here, in order, unsigned and unchecked.
class RPCClient : public QObject
{
    Q_OBJECT

public:
    explicit RPCClient(QObject *parent = nullptr);

    void setCredentials(NodeCredentials *credentials);
    void sendRPCRequest(const QString &method, const QJsonArray &params);

signals:
    void rpcResponseReceived(const QJsonObject &response);
    void rpcErrorOccurred(const QString &errorStr);

private slots:
    void onReplyFinished(QNetworkReply *reply);

private:
    struct Call
    {
        QString method;
        QJsonArray params;
    };

    void sendWaitingCalls();
    void post(const Call &call, const CallCredentials &credentials);

    QNetworkAccessManager *networkManager;
    QPointer<NodeCredentials> credentials;
    QList<Call> waitingCalls;
    int callsOnTheWire = 0;
    // A call is being signed; the next waits for it, so calls leave in the order they came.
    bool signing = false;
    bool handingOver = false;
};

#endif // RPCCLIENT_H
