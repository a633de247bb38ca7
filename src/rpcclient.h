#ifndef RPCCLIENT_H
#define RPCCLIENT_H

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

class QNetworkAccessManager;
class QNetworkReply;

// Posts JSON-RPC 1.0 calls to the wallet node. Each call ends in exactly one of the two
// signals, emitted from the event loop once its reply has finished.
class RPCClient : public QObject
{
    Q_OBJECT

public:
    explicit RPCClient(QObject *parent = nullptr);

    void sendRPCRequest(const QString &method, const QJsonArray &params);

signals:
    void rpcResponseReceived(const QJsonObject &response);
    void rpcErrorOccurred(const QString &errorStr);

private slots:
    void onReplyFinished(QNetworkReply *reply);

private:
    QNetworkAccessManager *networkManager;
};

#endif // RPCCLIENT_H
