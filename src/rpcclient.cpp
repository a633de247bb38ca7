#include "rpcclient.h"

#include "nodeendpoint.h"
#include "rpccredentials.h"

#include <QIODevice>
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

// The body of a call, readable once. The toolkit sends a request again when a connection
// drops before an answer, or when the answer is not HTTP; for a send that could mean paying
// twice, since the node may have carried out the first. A body that cannot be rewound makes
// such a replay fail with an error instead.
class OneShotBody : public QIODevice
{
public:
    OneShotBody(const QByteArray &body, QObject *parent)
        : QIODevice(parent)
        , body(body)
    {
        open(QIODevice::ReadOnly);
    }

    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override { return body.size() - sent + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, qint64(body.size()) - sent);
        memcpy(data, body.constData() + sent, size_t(count));
        sent += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray body;
    qint64 sent = 0;
};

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

    const QByteArray body = QJsonDocument(payload).toJson();
    QNetworkRequest request = nodeRequest();
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto *bodyDevice = new OneShotBody(body, nullptr);
    QNetworkReply *reply = networkManager->post(request, bodyDevice);
    bodyDevice->setParent(reply);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onReplyFinished(reply); });
}

void RPCClient::onReplyFinished(QNetworkReply *reply)
{
    reply->deleteLater();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (isRedirectStatus(status)) {
        emit rpcErrorOccurred(tr("Refused to follow a redirect (HTTP %1) away from the node")
                                  .arg(status));
        return;
    }
    if (reply->error() == QNetworkReply::ContentReSendError) {
        emit rpcErrorOccurred(tr("The node closed the connection without a valid answer; "
                                 "the call was not sent again"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        emit rpcErrorOccurred(reply->errorString());
        return;
    }

    const QByteArray rawData = reply->readAll();
    const QJsonDocument doc = QJsonDocument::fromJson(rawData);
    emit rpcResponseReceived(doc.object());
}
