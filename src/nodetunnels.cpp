#include "nodetunnels.h"

#include "nodeendpoint.h"

#include <QPointer>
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

// One connection of the toolkit's: the handshake, the connection to the node and its check,
// then the bytes both ways.
class Tunnel : public QObject
{
public:
    Tunnel(QTcpSocket *toolkit, NodeTunnels *tunnels, const QByteArray &secret)
        : QObject(tunnels)
        , tunnels(tunnels)
        , secret(secret)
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
            headerTail.clear();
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
        if (password != secret || !isNumber) {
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
        const ListenerOwner farEnd = tunnels->farEndProbe(node->localAddress(), node->localPort(),
                                                          node->peerAddress(), node->peerPort());
        if (farEnd.state != ListenerOwner::Account || farEnd.uid != expected) {
            tunnels->refused({farEnd, expected});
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
            if (!headerWithinBounds(chunk)) {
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

    bool headerWithinBounds(const QByteArray &chunk)
    {
        if (!inReplyHeader)
            return true;
        const QByteArray seen = headerTail + chunk;
        if (seen.contains("\r\n\r\n")) {
            inReplyHeader = false;
            return true;
        }
        replyHeaderBytes += chunk.size();
        headerTail = seen.right(3);
        return replyHeaderBytes <= NodeTunnels::headerBytesAtMost;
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

    NodeTunnels *tunnels;
    const QByteArray secret;
    QTcpSocket *toolkit;
    QTcpSocket *node;
    Stage stage = Stage::Greeting;
    QByteArray handshake;
    uint expected = 0;
    bool inReplyHeader = true;
    qint64 replyHeaderBytes = 0;
    QByteArray headerTail;
};

NodeTunnels::NodeTunnels(QObject *parent, FarEndProbe farEndProbe)
    : QObject(parent)
    , farEndProbe(farEndProbe ? std::move(farEndProbe)
                              : [](const QHostAddress &local, quint16 localPort,
                                   const QHostAddress &peer, quint16 peerPort) {
                                    return NodeListener::ownerOfFarEnd(local, localPort, peer, peerPort);
                                })
    , server(new QTcpServer(this))
    , secret(QByteArray::number(QRandomGenerator::system()->generate64(), 36)
             + QByteArray::number(QRandomGenerator::system()->generate64(), 36))
{
    connect(server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *toolkit = server->nextPendingConnection())
            new Tunnel(toolkit, this, secret);
    });
    server->listen(QHostAddress::LocalHost);
}

bool NodeTunnels::isListening() const
{
    return server->isListening();
}

QNetworkProxy NodeTunnels::proxyFor(uint uid) const
{
    return QNetworkProxy(QNetworkProxy::Socks5Proxy, server->serverAddress().toString(),
                         server->serverPort(), QString::number(uid), QString::fromLatin1(secret));
}
