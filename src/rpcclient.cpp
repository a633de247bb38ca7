#include "rpcclient.h"

#include "nodeendpoint.h"
#include "oneshotbody.h"
#include "nodecredentials.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// The toolkit opens at most six connections to one host and port and keeps any further
// request inside itself until one is free. A signed call must not wait there: it was checked
// against whoever listened when it was handed over, and would leave, maybe seconds later, to
// whoever listens then.
constexpr int callsOnTheWireAtMost = 6;

QNetworkRequest nodeRequest(qsizetype bodySize, const CallCredentials &credentials)
{
    QNetworkRequest request(NodeEndpoint::url());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, bodySize);
    // Streamed rather than buffered, so the toolkit cannot replay the body on its own.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    // No copy of the pair is wiped afterwards: the toolkit keeps copies of this header of its
    // own, and the owner of the credentials holds the pair for the whole run anyway. Other
    // processes are kept out of this memory by the process itself being non-dumpable.
    request.setRawHeader("Authorization", "Basic " + credentials.userColonPassword.toBase64());
    // Only plain HTTP here, so the peer name decides nothing but which idle connections a
    // call may reuse.
    if (!credentials.connectionPool.isEmpty())
        request.setPeerVerifyName(credentials.connectionPool);
    // A redirect would carry the credentials and the call to wherever the answer points.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

bool isRedirectStatus(int status)
{
    return status >= 300 && status < 400;
}

// A node that hangs up without answering: Qt 6.4 reports it as a body it could not send
// again, newer versions as the remote end closing before any status came. Either way no
// answer arrived and nothing was sent twice.
bool closedWithoutAnswer(const QNetworkReply *reply)
{
    const bool noStatus = !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    return reply->error() == QNetworkReply::ContentReSendError
           || (reply->error() == QNetworkReply::RemoteHostClosedError && noStatus);
}

} // namespace

RPCClient::RPCClient(QObject *parent)
    : QObject(parent)
    , networkManager(new QNetworkAccessManager(this))
{
}

void RPCClient::setCredentials(NodeCredentials *credentials)
{
    this->credentials = credentials;
}

void RPCClient::sendRPCRequest(const QString &method, const QJsonArray &params)
{
    waitingCalls.append({method, params});
    sendWaitingCalls();
}

// Each call is signed, and so checked, only when it can leave at once.
void RPCClient::sendWaitingCalls()
{
    if (handingOver)
        return;
    handingOver = true;
    while (!signing && callsOnTheWire < callsOnTheWireAtMost && !waitingCalls.isEmpty()) {
        const Call call = waitingCalls.takeFirst();
        if (!credentials) {
            post(call, CallCredentials::signedWith(":"));
            continue;
        }
        signing = true;
        credentials->signCall(this, [this, call](const CallCredentials &signedWith) {
            signing = false;
            post(call, signedWith);
            sendWaitingCalls();
        });
    }
    handingOver = false;
}

void RPCClient::post(const Call &call, const CallCredentials &credentials)
{
    if (!credentials.problem.isEmpty()) {
        // Nothing leaves; the call still ends from the event loop, like every other.
        QMetaObject::invokeMethod(
            this, [this, problem = credentials.problem] { emit rpcErrorOccurred(problem); },
            Qt::QueuedConnection);
        return;
    }

    QJsonObject payload;
    payload.insert(QStringLiteral("jsonrpc"), QStringLiteral("1.0"));
    payload.insert(QStringLiteral("id"), QStringLiteral("velmor_gui"));
    payload.insert(QStringLiteral("method"), call.method);
    payload.insert(QStringLiteral("params"), call.params);

    const QByteArray body = QJsonDocument(payload).toJson();
    auto *bodyDevice = new OneShotBody(body);
    QNetworkReply *reply = networkManager->post(
        nodeRequest(body.size(), credentials), bodyDevice);
    bodyDevice->setParent(reply);
    ++callsOnTheWire;
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        --callsOnTheWire;
        onReplyFinished(reply);
        sendWaitingCalls();
    });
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
    if (closedWithoutAnswer(reply)) {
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
