#ifndef NODETUNNELS_H
#define NODETUNNELS_H

#include "nodelistener.h"

#include <QByteArray>
#include <QMutex>
#include <QNetworkProxy>
#include <QObject>
#include <QThread>

#include <functional>
#include <optional>

class Relay;

// The toolkit connects and writes a request from a thread of its own the moment its
// connection stands, so a check of who listens made before the call cannot stop a stranger
// who takes the port in between from reading it. Checked calls therefore reach the node
// only through this SOCKS5 relay of the program's own on a loopback port: it opens the
// connection to the node itself and lets the first byte through only once the kernel names
// the account at the connection's far end as the one the call may go to. The relay has a
// thread of its own: a call waits for no painting or other work of the window's. The request's
// bytes, the reply's handling and every error text stay the toolkit's own; the toolkit
// keeps and reuses its connections to the relay per proxy user, which is the account
// verified at the far end. A connection to anyone else carries nothing and is closed.
//
// A reply's header is bounded here too: past headerBytesAtMost without its blank line the
// connection is cut, before the toolkit spends its time and memory on it; so is a chunked
// reply with a line longer than chunkLineBytesAtMost.
class NodeTunnels : public QObject
{
public:
    static constexpr qint64 headerBytesAtMost = 64 * 1024;
    static constexpr qint64 chunkLineBytesAtMost = 2 * 1024 * 1024;

    // Who is at the far end of the connection local -> peer.
    using FarEndProbe = std::function<ListenerOwner(const QHostAddress &local, quint16 localPort,
                                                    const QHostAddress &peer, quint16 peerPort)>;

    // Without a probe, the kernel says who is at the far end. The probe is asked on the
    // relay's thread.
    explicit NodeTunnels(QObject *parent = nullptr, FarEndProbe farEndProbe = {});
    ~NodeTunnels() override;

    // Calls through this proxy reach only a listener of account uid; with no loopback port
    // to be had, they fail to connect.
    QNetworkProxy proxyFor(uint uid) const;

    // Whom a tunnel refused was facing, so that a call which then fails to connect can say
    // why: the count before the call, and the latest refusal counted after it, if any.
    struct Refusal
    {
        ListenerOwner farEnd;
        uint expected = 0;
    };
    quint64 refusalCount() const;
    std::optional<Refusal> refusalSince(quint64 count) const;

private:
    friend class Relay;
    // Written by the relay before the toolkit hears of the refusal, so that a call which
    // then fails finds it already counted, as it would with no thread between them.
    void refused(const Refusal &what);

    mutable QMutex refusalMutex;
    std::optional<Refusal> refusal;
    quint64 refusals = 0;
    // Only this program knows it, so no other process can use the relay to reach the node.
    const QByteArray secret;
    QThread relayThread;
    quint16 relayPort = 0;
};

#endif // NODETUNNELS_H
