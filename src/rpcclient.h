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
// what the credentials handed to it say, or with an empty user name and password.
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
    void post(const QString &method, const QJsonArray &params, CallCredentials credentials);

    QNetworkAccessManager *networkManager;
    QPointer<NodeCredentials> credentials;
};

#endif // RPCCLIENT_H
