#ifndef NODELISTENER_H
#define NODELISTENER_H

#include <QHostAddress>
#include <QString>

// The account behind whatever would take a TCP connection made from this machine to one of
// its own addresses at this moment.
struct ListenerOwner
{
    enum State { Nobody, Account, Unknown };

    State state = Unknown;
    uint uid = 0;    // the listening socket's owner, when state is Account
    QString problem; // why nobody can tell, when state is Unknown
};

namespace NodeListener {

enum class Method {
    // The kernel's socket diagnostics, or the /proc/net tables where those are refused.
    Automatic,
    // Asks the kernel which socket it would hand the connection to: IPv4-mapped and
    // dual-stack IPv6 listeners, IPV6_V6ONLY and sockets bound to a device all weigh in
    // exactly as they do for a real connection.
    SocketDiagnostics,
    // Reads /proc/net/tcp and tcp6 and picks as the kernel does, a listener on the address
    // itself before one on the wildcard address. The tables show neither IPV6_V6ONLY nor a
    // bound device, so an IPv6 wildcard listener and a listener bound to another device
    // count too: the answer may name an account that would not get the connection, never
    // miss one that would.
    ProcNetTables,
};

// Who owns the TCP listener that a connection to address:port would reach now. Where the
// operating system cannot be asked (anything but Linux) the owner is Unknown.
ListenerOwner ownerOf(const QHostAddress &address, quint16 port,
                      Method method = Method::Automatic);

// Who owns the socket at the far end of our established TCP connection local -> peer on this
// machine: the socket that accepted it, whose owner is its listener's. Nobody when no such
// connection exists (any more); a listener or a closing socket found instead is Unknown.
ListenerOwner ownerOfFarEnd(const QHostAddress &local, quint16 localPort, const QHostAddress &peer,
                            quint16 peerPort, Method method = Method::Automatic);

// A netlink error message carries an errno negated (0 acknowledges); what it says as errno,
// with EBADMSG for a value no errno can have.
int errnoOfNetlinkError(int negativeError);

// The account's login name, or the number itself when the system knows no such account.
QString accountName(uint uid);

} // namespace NodeListener

#endif // NODELISTENER_H
