#include "rpcclient.h"

#include "nodecredentials.h"
#include "nodeendpoint.h"
#include "nodetunnels.h"
#include "oneshotbody.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <utility>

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

// The toolkit tries a connection the relay would not open once more, and ends the call with
// what the second try met: the relay's refusal (a SOCKS error, which the toolkit calls an
// unknown network error), or the port closed by then.
bool failedToConnect(const QNetworkReply *reply)
{
    return reply->error() == QNetworkReply::UnknownNetworkError
           || reply->error() == QNetworkReply::ConnectionRefusedError;
}

} // namespace

RPCClient::RPCClient(QObject *parent,
                     std::function<ListenerOwner(const QHostAddress &, quint16,
                                                 const QHostAddress &, quint16)> farEndProbe)
    : QObject(parent)
    , networkManager(new QNetworkAccessManager(this))
    , farEndProbe(std::move(farEndProbe))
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
    QNetworkAccessManager *manager = managerFor(credentials);
    // Counted before the call can meet the relay, so its own refusal is always after it.
    const std::optional<quint64> refusalsBefore =
        credentials.nodeAccount ? std::optional<quint64>(tunnels->refusalCount()) : std::nullopt;
    QNetworkReply *reply = manager->post(nodeRequest(body.size(), credentials), bodyDevice);
    bodyDevice->setParent(reply);
    // The toolkit stops reading once it holds this much; a reply that gets there is too
    // long to be an answer and ends as the toolkit ends any call cut off.
    reply->setReadBufferSize(replyBytesAtMost + 1);
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > replyBytesAtMost)
            reply->abort();
    });
    ++callsOnTheWire;
    connect(reply, &QNetworkReply::finished, this, [this, reply, refusalsBefore] {
        --callsOnTheWire;
        onReplyFinished(reply, refusalsBefore);
        sendWaitingCalls();
    });
}

QNetworkAccessManager *RPCClient::managerFor(const CallCredentials &credentials)
{
    if (!credentials.nodeAccount)
        return networkManager;
    if (!tunnels)
        tunnels = new NodeTunnels(this, farEndProbe);
    QNetworkAccessManager *&manager = checkedManagers[*credentials.nodeAccount];
    if (!manager) {
        manager = new QNetworkAccessManager(this);
        manager->setProxy(tunnels->proxyFor(*credentials.nodeAccount));
    }
    return manager;
}

// A checked call the relay turned away ends as the check before the call would have ended
// it, had the stranger been there then.
std::optional<QString> RPCClient::refusalOf(const QNetworkReply *reply,
                                            std::optional<quint64> refusalsBefore) const
{
    if (!refusalsBefore || !failedToConnect(reply))
        return std::nullopt;
    const std::optional<NodeTunnels::Refusal> refusal = tunnels->refusalSince(*refusalsBefore);
    if (!refusal)
        return std::nullopt;
    return NodeCredentials::refusalFor(refusal->farEnd, refusal->expected);
}

void RPCClient::onReplyFinished(QNetworkReply *reply, std::optional<quint64> refusalsBefore)
{
    reply->deleteLater();

    if (const std::optional<QString> refusal = refusalOf(reply, refusalsBefore)) {
        emit rpcErrorOccurred(*refusal);
        return;
    }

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
