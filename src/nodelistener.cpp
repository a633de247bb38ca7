#include "nodelistener.h"

#include <QtGlobal>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <pwd.h>
#endif

#ifdef Q_OS_LINUX
#include <QFile>
#include <QList>
#include <QStringList>
#include <QtEndian>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <system_error>
#endif

namespace {

ListenerOwner unknown(const QString &problem)
{
    return {ListenerOwner::Unknown, 0, problem};
}

#ifdef Q_OS_LINUX

ListenerOwner nobody()
{
    return {ListenerOwner::Nobody, 0, {}};
}

ListenerOwner account(uint uid)
{
    return {ListenerOwner::Account, uid, {}};
}

QString errorText(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

// A connection to an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is an IPv4 connection, and a
// listener bound to one takes IPv4 connections, so both are looked at as IPv4. The IPv6
// wildcard stays IPv6, though QHostAddress would turn it into 0.0.0.0 as well.
QHostAddress unmapped(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    constexpr quint8 mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.c, mappedPrefix, sizeof mappedPrefix) != 0)
        return address;
    return QHostAddress(qFromBigEndian<quint32>(bytes.c + sizeof mappedPrefix));
}

// --- The kernel's socket diagnostics ---

// A connection from this machine to any of its own addresses arrives on the loopback
// interface, which has index 1 in every network namespace.
constexpr __u32 loopbackInterface = 1;

struct DiagnosticsRequest
{
    nlmsghdr header;
    inet_diag_req_v2 body;
};
static_assert(sizeof(DiagnosticsRequest) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));

void copyAddress(const QHostAddress &address, __be32 (&to)[4])
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(to, bytes.c, sizeof bytes.c);
    } else {
        const quint32 bigEndian = qToBigEndian(address.toIPv4Address());
        std::memcpy(to, &bigEndian, sizeof bigEndian);
    }
}

// Asks for the one socket that would take a packet sent from destination:destinationPort to
// source:sourcePort: the connection's own socket if there is one, else the listener the
// kernel's lookup picks.
DiagnosticsRequest socketLookup(const QHostAddress &source, quint16 sourcePort,
                                const QHostAddress &destination, quint16 destinationPort)
{
    DiagnosticsRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family =
        source.protocol() == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.id.idiag_sport = qToBigEndian(sourcePort);
    request.body.id.idiag_dport = qToBigEndian(destinationPort);
    copyAddress(source, request.body.id.idiag_src);
    copyAddress(destination, request.body.id.idiag_dst);
    request.body.id.idiag_if = loopbackInterface;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// A listing of no sockets at all: it only shows whether the kernel can list TCP sockets.
DiagnosticsRequest emptyListing(__u8 family)
{
    DiagnosticsRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    return request;
}

struct DiagnosticsReply
{
    int error = 0; // as errno: what the kernel answered, or why no answer came
    std::optional<inet_diag_msg> socket;
};

int netlinkError(const nlmsghdr *header)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(int)))
        return EBADMSG;
    int negativeError = 0;
    std::memcpy(&negativeError, NLMSG_DATA(header), sizeof negativeError);
    return NodeListener::errnoOfNetlinkError(negativeError);
}

DiagnosticsReply exchange(int diagnostics, const DiagnosticsRequest &request)
{
    if (send(diagnostics, &request, sizeof request, 0) != ssize_t(sizeof request))
        return {errno, {}};
    // The kernel handles a netlink request within send() itself: the answer already waits.
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t length = recv(diagnostics, buffer, sizeof buffer, MSG_DONTWAIT);
    if (length < 0)
        return {errno, {}};
    const auto *header = reinterpret_cast<const nlmsghdr *>(buffer);
    if (!NLMSG_OK(header, length))
        return {EBADMSG, {}};
    if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE)
        return {netlinkError(header), {}};
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY
        || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {EBADMSG, {}};
    inet_diag_msg socket;
    std::memcpy(&socket, NLMSG_DATA(header), sizeof socket);
    return {0, socket};
}

struct KernelAnswer
{
    bool refused;
    ListenerOwner owner;
};

KernelAnswer refusal(int error)
{
    return {true, unknown(QStringLiteral("the kernel does not tell who listens (%1)")
                              .arg(errorText(error)))};
}

// The socket the kernel names for a lookup; refused set when it would not answer.
struct KernelLookup
{
    std::optional<KernelAnswer> refused;
    std::optional<inet_diag_msg> socket;
};

KernelLookup lookUp(const DiagnosticsRequest &lookup)
{
    const int diagnostics = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diagnostics < 0)
        return {refusal(errno), std::nullopt};
    DiagnosticsReply reply = exchange(diagnostics, lookup);
    // A kernel without its TCP diagnostics says ENOENT too, as if no socket matched.
    if (reply.error == ENOENT)
        reply.error = exchange(diagnostics, emptyListing(lookup.body.sdiag_family)).error;
    close(diagnostics);
    if (reply.error != 0)
        return {refusal(reply.error), std::nullopt};
    return {std::nullopt, reply.socket};
}

// No connection has a peer port of 0, so the socket the kernel names for a packet from the
// address itself, port 0, is the listener its own lookup picks for such a connection.
KernelAnswer askKernel(const QHostAddress &address, quint16 port)
{
    const KernelLookup found = lookUp(socketLookup(address, port, address, 0));
    if (found.refused)
        return *found.refused;
    if (!found.socket)
        return {false, nobody()};
    if (found.socket->idiag_state != TCP_LISTEN)
        return {false, unknown(QStringLiteral("the kernel names a socket that does not listen"))};
    return {false, account(found.socket->idiag_uid)};
}

// Where the connection's own socket is gone the lookup names the listener instead, which
// says nothing of who accepted this connection.
KernelAnswer askKernelForFarEnd(const QHostAddress &local, quint16 localPort,
                                const QHostAddress &peer, quint16 peerPort)
{
    const KernelLookup found = lookUp(socketLookup(peer, peerPort, local, localPort));
    if (found.refused)
        return *found.refused;
    if (!found.socket || found.socket->idiag_state == TCP_LISTEN)
        return {false, nobody()};
    if (found.socket->idiag_state != TCP_ESTABLISHED)
        return {false, unknown(QStringLiteral("the far end of the connection is not connected"))};
    return {false, account(found.socket->idiag_uid)};
}

// --- The /proc/net tables ---

struct TableListener
{
    QHostAddress address;
    uint uid;
};

// An address as the tables print it: the bytes in network order, read as native 32-bit
// words and written out in hexadecimal, one word for IPv4, four for IPv6.
std::optional<QHostAddress> tableAddress(const QByteArray &hex)
{
    if (hex.size() != 8 && hex.size() != 32)
        return std::nullopt;
    quint8 bytes[16];
    for (int word = 0; word < hex.size() / 8; ++word) {
        bool isHex = false;
        const quint32 value = hex.mid(word * 8, 8).toUInt(&isHex, 16);
        if (!isHex)
            return std::nullopt;
        std::memcpy(bytes + word * 4, &value, sizeof value);
    }
    if (hex.size() == 32)
        return QHostAddress(bytes);
    return QHostAddress(qFromBigEndian<quint32>(bytes));
}

// An "address:port" field of the tables.
bool isEndpoint(const QByteArray &field, const QHostAddress &address, quint16 port)
{
    const QList<QByteArray> parts = field.split(':');
    bool isNumber = false;
    if (parts.size() != 2 || parts.at(1).toUShort(&isNumber, 16) != port || !isNumber)
        return false;
    const std::optional<QHostAddress> inTable = tableAddress(parts.at(0));
    return inTable && unmapped(*inTable) == unmapped(address);
}

// Lines look like "0: 0100007F:208C 00000000:0000 0A ... 1000 ...": the local address and
// port, the peer, the state (0A is listening), and the owner in the eighth field.
std::optional<TableListener> tableListener(const QByteArray &line, quint16 port)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 8 || fields.at(3) != "0A")
        return std::nullopt;
    const QList<QByteArray> local = fields.at(1).split(':');
    bool isNumber = false;
    if (local.size() != 2 || local.at(1).toUShort(&isNumber, 16) != port || !isNumber)
        return std::nullopt;
    const std::optional<QHostAddress> address = tableAddress(local.at(0));
    const uint uid = fields.at(7).toUInt(&isNumber);
    if (!address || !isNumber)
        return std::nullopt;
    return TableListener{unmapped(*address), uid};
}

bool readTable(const QString &path, quint16 port, QList<TableListener> &listeners)
{
    QFile table(path);
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray &line : lines.mid(1)) {
        if (const std::optional<TableListener> listener = tableListener(line, port))
            listeners.append(*listener);
    }
    return true;
}

// The kernel hands a connection to a listener on its very address before one on the
// wildcard address of its family.
enum class Fit { None, Wildcard, Exact };

Fit fitOf(const QHostAddress &listening, const QHostAddress &target)
{
    if (listening == target)
        return Fit::Exact;
    if (listening == QHostAddress(QHostAddress::AnyIPv4))
        return target.protocol() == QAbstractSocket::IPv4Protocol ? Fit::Wildcard : Fit::None;
    // Takes IPv4 connections as well unless IPV6_V6ONLY is set, which the tables do not show.
    if (listening == QHostAddress(QHostAddress::AnyIPv6))
        return Fit::Wildcard;
    return Fit::None;
}

ListenerOwner pickFromTables(const QHostAddress &target, quint16 port)
{
    QList<TableListener> listeners;
    if (!readTable(QStringLiteral("/proc/net/tcp"), port, listeners)
        || !readTable(QStringLiteral("/proc/net/tcp6"), port, listeners))
        return unknown(QStringLiteral("/proc/net/tcp cannot be read"));
    Fit best = Fit::None;
    QList<uint> uids;
    for (const TableListener &listener : std::as_const(listeners)) {
        const Fit fit = fitOf(listener.address, target);
        if (fit == Fit::None || fit < best)
            continue;
        if (fit > best) {
            best = fit;
            uids.clear();
        }
        if (!uids.contains(listener.uid))
            uids.append(listener.uid);
    }
    if (uids.isEmpty())
        return nobody();
    if (uids.size() == 1)
        return account(uids.first());
    QStringList names;
    for (uint uid : std::as_const(uids))
        names.append(NodeListener::accountName(uid));
    return unknown(QStringLiteral("listeners of several accounts (%1) share the port")
                       .arg(names.join(QStringLiteral(", "))));
}

// The far end's line: its local address and port are our peer's, its peer ours; state 01 is
// established. A dual-stack listener's connections from IPv4 show in the IPv6 table.
ListenerOwner farEndFromTables(const QHostAddress &local, quint16 localPort,
                               const QHostAddress &peer, quint16 peerPort)
{
    for (const QString &path : {QStringLiteral("/proc/net/tcp"), QStringLiteral("/proc/net/tcp6")}) {
        QFile table(path);
        if (!table.open(QIODevice::ReadOnly))
            return unknown(QStringLiteral("%1 cannot be read").arg(path));
        const QList<QByteArray> lines = table.readAll().split('\n');
        for (const QByteArray &line : lines.mid(1)) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 8 || !isEndpoint(fields.at(1), peer, peerPort)
                || !isEndpoint(fields.at(2), local, localPort))
                continue;
            bool isNumber = false;
            const uint uid = fields.at(7).toUInt(&isNumber);
            if (fields.at(3) != "01" || !isNumber)
                return unknown(QStringLiteral("the far end of the connection is not connected"));
            return account(uid);
        }
    }
    return nobody();
}

#endif // Q_OS_LINUX

} // namespace

ListenerOwner NodeListener::ownerOf(const QHostAddress &address, quint16 port, Method method)
{
#ifdef Q_OS_LINUX
    const QHostAddress target = unmapped(address);
    if (target.protocol() != QAbstractSocket::IPv4Protocol
        && target.protocol() != QAbstractSocket::IPv6Protocol)
        return unknown(QStringLiteral("%1 is not one address").arg(address.toString()));
    switch (method) {
    case Method::SocketDiagnostics:
        return askKernel(target, port).owner;
    case Method::ProcNetTables:
        return pickFromTables(target, port);
    case Method::Automatic:
        break;
    }
    const KernelAnswer answer = askKernel(target, port);
    return answer.refused ? pickFromTables(target, port) : answer.owner;
#else
    Q_UNUSED(address)
    Q_UNUSED(port)
    Q_UNUSED(method)
    return unknown(QStringLiteral("this system cannot be asked who listens"));
#endif
}

ListenerOwner NodeListener::ownerOfFarEnd(const QHostAddress &local, quint16 localPort,
                                          const QHostAddress &peer, quint16 peerPort,
                                          Method method)
{
#ifdef Q_OS_LINUX
    switch (method) {
    case Method::SocketDiagnostics:
        return askKernelForFarEnd(unmapped(local), localPort, unmapped(peer), peerPort).owner;
    case Method::ProcNetTables:
        return farEndFromTables(local, localPort, peer, peerPort);
    case Method::Automatic:
        break;
    }
    const KernelAnswer answer = askKernelForFarEnd(unmapped(local), localPort, unmapped(peer), peerPort);
    return answer.refused ? farEndFromTables(local, localPort, peer, peerPort) : answer.owner;
#else
    Q_UNUSED(local)
    Q_UNUSED(localPort)
    Q_UNUSED(peer)
    Q_UNUSED(peerPort)
    Q_UNUSED(method)
    return unknown(QStringLiteral("this system cannot be asked who is at the far end"));
#endif
}

int NodeListener::errnoOfNetlinkError(int negativeError)
{
    // The kernel's errno values end at 4095; negating anything below -4095 could overflow.
    constexpr int largestErrno = 4095;
    if (negativeError > 0 || negativeError < -largestErrno)
        return EBADMSG;
    return -negativeError;
}

QString NodeListener::accountName(uint uid)
{
#ifdef Q_OS_UNIX
    passwd entry{};
    passwd *found = nullptr;
    QByteArray buffer(16 * 1024, Qt::Uninitialized);
    while (getpwuid_r(uid, &entry, buffer.data(), size_t(buffer.size()), &found) == ERANGE
           && buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    if (found)
        return QString::fromLocal8Bit(found->pw_name);
#endif
    return QString::number(uid);
}
