#include "nodetunnels.h"

#include "nodecredentials.h"
#include "nodeendpoint.h"

#include <QMutexLocker>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <utility>

namespace {

// RFC 1928 and 1929, as much of them as the toolkit's SOCKS5 client speaks.
constexpr char socksVersion = 0x05;
constexpr char passwordMethod = 0x02;
constexpr char noAcceptableMethod = char(0xff);
constexpr char passwordVersion = 0x01;
constexpr char connectCommand = 0x01;
constexpr char ipv4Address = 0x01;
constexpr char ipv6Address = 0x04;
enum Reply : char { Succeeded = 0x00, GeneralFailure = 0x01, NotAllowed = 0x02, Refused = 0x05 };

// What the toolkit has not yet read of what the node sent waits in the kernel, not here.
constexpr qint64 bufferedAtMost = 64 * 1024;

QByteArray socksReply(Reply reply)
{
    // The bound address means nothing to the toolkit: 0.0.0.0:0.
    return QByteArray("\x05") + reply + QByteArray("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
}

} // namespace

// The relay's own side, on its thread: the port the toolkit connects to, and a tunnel for
// each connection there.
class Relay : public QObject
{
public:
    Relay(NodeTunnels *tunnels, NodeTunnels::FarEndProbe farEndProbe, const QByteArray &secret)
        : tunnels(tunnels)
        , farEndProbe(std::move(farEndProbe))
        , secret(secret)
        , server(new QTcpServer(this))
    {
        connect(server, &QTcpServer::newConnection, this, &Relay::takeConnections);
    }

    // The port, or 0 when none could be had.
    quint16 listen() { return server->listen(QHostAddress::LocalHost) ? server->serverPort() : 0; }

    ListenerOwner farEndOf(const QTcpSocket &node) const
    {
        return farEndProbe(node.localAddress(), node.localPort(), node.peerAddress(), node.peerPort());
    }
    void refused(const NodeTunnels::Refusal &what) { tunnels->refused(what); }
    const QByteArray &password() const { return secret; }

private:
    void takeConnections();
    static bool isOurOwn(const QTcpSocket &toolkit);

    NodeTunnels *tunnels;
    const NodeTunnels::FarEndProbe farEndProbe;
    const QByteArray secret;
    QTcpServer *server;
};

// One connection of the toolkit's: the handshake, the connection to the node and its check,
// then the bytes both ways.
class Tunnel : public QObject
{
public:
    Tunnel(QTcpSocket *toolkit, Relay *relay)
        : QObject(relay)
        , relay(relay)
        , toolkit(toolkit)
        , node(new QTcpSocket(this))
    {
        toolkit->setParent(this);
        // Each side's bytes leave as they come, as the toolkit's own do: with Nagle's
        // algorithm a request's second write would wait for the first one's acknowledgement.
        toolkit->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        node->setReadBufferSize(bufferedAtMost);
        connect(toolkit, &QTcpSocket::readyRead, this, &Tunnel::fromToolkit);
        connect(toolkit, &QTcpSocket::bytesWritten, this, &Tunnel::toToolkit);
        connect(toolkit, &QTcpSocket::disconnected, this, &Tunnel::toolkitLeft);
        connect(node, &QTcpSocket::connected, this, &Tunnel::nodeConnected);
        connect(node, &QTcpSocket::readyRead, this, &Tunnel::toToolkit);
        connect(node, &QTcpSocket::disconnected, this, &Tunnel::toToolkit);
        connect(node, &QTcpSocket::errorOccurred, this, &Tunnel::nodeFailed);
    }

private:
    enum class Stage { Greeting, Password, Request, Connecting, Open, Closed };

    void fromToolkit()
    {
        if (stage == Stage::Open) {
            // A new request: its reply starts afresh. One that crosses the node's closing
            // goes nowhere, as it would on a direct connection.
            replyHeaderBytes = 0;
            inReplyHeader = true;
            header.clear();
            const QByteArray request = toolkit->readAll();
            if (node->state() == QAbstractSocket::ConnectedState)
                node->write(request);
            return;
        }
        handshake += toolkit->readAll();
        bool progressed = true;
        while (progressed && stage < Stage::Connecting)
            progressed = stepHandshake();
    }

    bool stepHandshake()
    {
        switch (stage) {
        case Stage::Greeting:
            return takeGreeting();
        case Stage::Password:
            return takePassword();
        case Stage::Request:
            return takeRequest();
        default:
            return false;
        }
    }

    bool takeGreeting()
    {
        if (handshake.size() < 2 || handshake.size() < 2 + quint8(handshake.at(1)))
            return false;
        const QByteArray methods = handshake.mid(2, quint8(handshake.at(1)));
        handshake.remove(0, 2 + methods.size());
        if (!methods.contains(passwordMethod)) {
            end(QByteArray() + socksVersion + noAcceptableMethod);
            return false;
        }
        toolkit->write(QByteArray() + socksVersion + passwordMethod);
        stage = Stage::Password;
        return true;
    }

    bool takePassword()
    {
        if (handshake.size() < 2)
            return false;
        const int userLength = quint8(handshake.at(1));
        if (handshake.size() < 3 + userLength)
            return false;
        const int passwordLength = quint8(handshake.at(2 + userLength));
        if (handshake.size() < 3 + userLength + passwordLength)
            return false;
        const QByteArray user = handshake.mid(2, userLength);
        const QByteArray password = handshake.mid(3 + userLength, passwordLength);
        handshake.remove(0, 3 + userLength + passwordLength);
        bool isNumber = false;
        expected = user.toUInt(&isNumber);
        if (password != relay->password() || !isNumber) {
            end(QByteArray() + passwordVersion + char(0x01));
            return false;
        }
        toolkit->write(QByteArray() + passwordVersion + char(0x00));
        stage = Stage::Request;
        return true;
    }

    bool takeRequest()
    {
        if (handshake.size() < 5)
            return false;
        const char type = handshake.at(3);
        const int addressLength = type == ipv4Address ? 4 : type == ipv6Address ? 16 : -1;
        if (handshake.at(0) != socksVersion || handshake.at(1) != connectCommand || addressLength < 0) {
            end(socksReply(NotAllowed));
            return false;
        }
        if (handshake.size() < 4 + addressLength + 2)
            return false;
        const QByteArray address = handshake.mid(4, addressLength);
        const quint16 port = qFromBigEndian<quint16>(handshake.constData() + 4 + addressLength);
        handshake.remove(0, 4 + addressLength + 2);
        const QHostAddress target = addressLength == 4
                                        ? QHostAddress(qFromBigEndian<quint32>(address.constData()))
                                        : QHostAddress(reinterpret_cast<const quint8 *>(address.constData()));
        // The relay leads nowhere but to the node.
        if (target != NodeEndpoint::address() || port != NodeEndpoint::port()) {
            end(socksReply(NotAllowed));
            return false;
        }
        stage = Stage::Connecting;
        node->connectToHost(target, port);
        return false;
    }

    void nodeConnected()
    {
        const ListenerOwner farEnd = relay->farEndOf(*node);
        if (farEnd.state != ListenerOwner::Account || farEnd.uid != expected) {
            relay->refused({farEnd, expected});
            node->abort();
            end(socksReply(NotAllowed));
            return;
        }
        stage = Stage::Open;
        node->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        toolkit->write(socksReply(Succeeded));
        if (!handshake.isEmpty())
            node->write(std::exchange(handshake, QByteArray()));
    }

    void nodeFailed(QAbstractSocket::SocketError error)
    {
        if (stage == Stage::Connecting)
            end(socksReply(error == QAbstractSocket::ConnectionRefusedError ? Refused : GeneralFailure));
        else
            toToolkit();
    }

    // Passes on what the node sent as fast as the toolkit takes it; once the node is gone
    // and all of it is passed on, the toolkit's connection closes too.
    void toToolkit()
    {
        if (stage != Stage::Open)
            return;
        while (node->bytesAvailable() > 0 && toolkit->bytesToWrite() < bufferedAtMost) {
            const QByteArray chunk = node->read(bufferedAtMost);
            if (!headerWithinBounds(chunk) || !chunkLinesWithinBounds(chunk)) {
                stage = Stage::Closed;
                node->abort();
                toolkit->abort();
                deleteLater();
                return;
            }
            toolkit->write(chunk);
        }
        if (node->state() == QAbstractSocket::UnconnectedState && node->bytesAvailable() == 0) {
            stage = Stage::Closed;
            toolkit->disconnectFromHost();
        }
    }

    // An interim answer (1xx) has a header of its own and the real one follows it, so the
    // bound holds for all of them together.
    bool headerWithinBounds(const QByteArray &chunk)
    {
        if (!inReplyHeader)
            return true;
        header += chunk;
        replyHeaderBytes += chunk.size();
        for (qsizetype end = header.indexOf("\r\n\r\n"); end >= 0; end = header.indexOf("\r\n\r\n")) {
            if (!isInterim(header)) {
                inReplyHeader = false;
                chunked = header.left(end).toLower().contains("chunked");
                lineBytes = 0;
                header.clear();
                return true;
            }
            header.remove(0, end + 4);
        }
        return replyHeaderBytes <= NodeTunnels::headerBytesAtMost;
    }

    // The toolkit gathers a chunk's size line whole before it reads on; one that never ends
    // would take its memory and time as an endless header does. No line of an answer the
    // program reads comes near the bound: past a whole MiB the call is cut off anyway.
    bool chunkLinesWithinBounds(const QByteArray &chunk)
    {
        if (inReplyHeader || !chunked)
            return true;
        const qsizetype lastNewline = chunk.lastIndexOf('\n');
        lineBytes = lastNewline < 0 ? lineBytes + chunk.size() : chunk.size() - lastNewline - 1;
        return lineBytes <= NodeTunnels::chunkLineBytesAtMost;
    }

    static bool isInterim(const QByteArray &header)
    {
        return header.startsWith("HTTP/1.") && header.size() > 9 && header.at(9) == '1';
    }

    void toolkitLeft()
    {
        stage = Stage::Closed;
        node->disconnectFromHost();
        deleteLater();
    }

    void end(const QByteArray &lastWords)
    {
        stage = Stage::Closed;
        toolkit->write(lastWords);
        toolkit->disconnectFromHost();
    }

    Relay *relay;
    QTcpSocket *toolkit;
    QTcpSocket *node;
    Stage stage = Stage::Greeting;
    QByteArray handshake;
    uint expected = 0;
    bool inReplyHeader = true;
    qint64 replyHeaderBytes = 0;
    // What of the reply's header has come so far, never much past headerBytesAtMost.
    QByteArray header;
    bool chunked = false;
    qint64 lineBytes = 0;
};

void Relay::takeConnections()
{
    while (QTcpSocket *toolkit = server->nextPendingConnection()) {
        if (isOurOwn(*toolkit))
            new Tunnel(toolkit, this);
        else
            delete toolkit;
    }
}

// Anyone on the machine can connect to the relay's port. Without the secret nobody else gets
// further than the handshake, but one who connects and stays silent would hold one of the
// program's descriptors for as long as it likes: only this account's connections are kept.
bool Relay::isOurOwn(const QTcpSocket &toolkit)
{
    const ListenerOwner farEnd = NodeListener::ownerOfFarEnd(
        toolkit.localAddress(), toolkit.localPort(), toolkit.peerAddress(), toolkit.peerPort());
    return farEnd.state == ListenerOwner::Account && farEnd.uid == NodeCredentials::ownAccount();
}

NodeTunnels::NodeTunnels(QObject *parent, FarEndProbe farEndProbe)
    : QObject(parent)
    , secret(QByteArray::number(QRandomGenerator::system()->generate64(), 36)
             + QByteArray::number(QRandomGenerator::system()->generate64(), 36))
{
    if (!farEndProbe) {
        farEndProbe = [](const QHostAddress &local, quint16 localPort, const QHostAddress &peer,
                         quint16 peerPort) {
            return NodeListener::ownerOfFarEnd(local, localPort, peer, peerPort);
        };
    }
    auto *relay = new Relay(this, std::move(farEndProbe), secret);
    relayThread.setObjectName(QStringLiteral("node relay"));
    relay->moveToThread(&relayThread);
    // Its tunnels and their sockets go with it, on its own thread, as the thread ends.
    connect(&relayThread, &QThread::finished, relay, &QObject::deleteLater);
    relayThread.start();
    // Without its thread the relay never answers: no port, and calls fail to connect.
    if (relayThread.isRunning())
        QMetaObject::invokeMethod(relay, &Relay::listen, Qt::BlockingQueuedConnection, &relayPort);
}

NodeTunnels::~NodeTunnels()
{
    relayThread.quit();
    relayThread.wait();
}

QNetworkProxy NodeTunnels::proxyFor(uint uid) const
{
    return QNetworkProxy(QNetworkProxy::Socks5Proxy, QHostAddress(QHostAddress::LocalHost).toString(),
                         relayPort, QString::number(uid), QString::fromLatin1(secret));
}

quint64 NodeTunnels::refusalCount() const
{
    const QMutexLocker lock(&refusalMutex);
    return refusals;
}

std::optional<NodeTunnels::Refusal> NodeTunnels::refusalSince(quint64 count) const
{
    const QMutexLocker lock(&refusalMutex);
    return refusals == count ? std::nullopt : refusal;
}

void NodeTunnels::refused(const Refusal &what)
{
    const QMutexLocker lock(&refusalMutex);
    refusal = what;
    ++refusals;
}
