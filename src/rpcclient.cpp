#include "rpcclient.h"

#include "nodeendpoint.h"
#include "rpccredentials.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

QByteArray basicAuthorization(const RpcCredentials &credentials)
{
    const QString credentialText = credentials.userName + QLatin1Char(':') + credentials.password;
    return "Basic " + credentialText.toLocal8Bit().toBase64();
}

QNetworkRequest nodeRequest()
{
    QNetworkRequest request(NodeEndpoint::url());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", basicAuthorization(currentRpcCredentials()));
    // A redirect would carry the credentials and the call to wherever the answer points.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

bool isRedirectStatus(int status)
{
    return status >= 300 && status < 400;
}

} // namespace

RPCClient::RPCClient(QObject *parent)
    : QObject(parent)
    , networkManager(new QNetworkAccessManager(this))
{
}

void RPCClient::sendRPCRequest(const QString &method, const QJsonArray &params)
{
    QJsonObject payload;
    payload.insert(QStringLiteral("jsonrpc"), QStringLiteral("1.0"));
    payload.insert(QStringLiteral("id"), QStringLiteral("velmor_gui"));
    payload.insert(QStringLiteral("method"), method);
    payload.insert(QStringLiteral("params"), params);

    QNetworkReply *reply = networkManager->post(nodeRequest(), QJsonDocument(payload).toJson());
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onReplyFinished(reply); });
}

void RPCClient::onReplyFinished(QNetworkReply *reply)
{
    reply->deleteLater();

    if (reply->error() != QNetworkReply::NoError) {
        emit rpcErrorOccurred(reply->errorString());
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (isRedirectStatus(status)) {
        emit rpcErrorOccurred(tr("Refused to follow a redirect (HTTP %1) away from the node")
                                  .arg(status));
        return;
    }

    const QByteArray rawData = reply->readAll();
    const QJsonDocument doc = QJsonDocument::fromJson(rawData);
    emit rpcResponseReceived(doc.object());
}
