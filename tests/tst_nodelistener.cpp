/*
 * Checks NodeListener's answers about which account holds a TCP port, by setting up real sockets
 * on this machine and asking about them. The data functions mostly cross each socket arrangement
 * with the lookup methods, and the test bodies turn each answer into text with described() so that
 * it compares as one string. Listeners that Qt cannot make are built from raw descriptors and then
 * handed to a QTcpServer. A ForeignListener plays the other account, and the rows that need it are
 * skipped unless the program can run as one. Refused kernel queries are staged in a short-lived
 * thread, because a seccomp filter cannot be taken off again.
 */
#include "foreignlistener.h"
#include "nodelistener.h"

#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

using NodeListener::Method;

namespace {

// Flattens an answer to one string, so a failed QCOMPARE prints the state together with its uid or
// problem text. Expected values elsewhere must be spelled exactly as here.
QString described(const ListenerOwner &owner)
{
    switch (owner.state) {
    case ListenerOwner::Nobody:
        return QStringLiteral("nobody listens");
    case ListenerOwner::Account:
        return QStringLiteral("uid %1").arg(owner.uid);
    case ListenerOwner::Unknown:
        // Leaves the switch for the return below it, which carries the problem text.
        break;
    }
    return QStringLiteral("unknown: ") + owner.problem;
}

// What described() gives for a listener of this process, built from the real uid in the same "uid
// N" form.
QString ownUid()
{
    return QStringLiteral("uid %1").arg(getuid());
}

// Must stay identical to the Nobody text in described(), since the tests compare the two.
const QString nobodyListens = QStringLiteral("nobody listens");

// Stands in for a device name when otherDevice() finds none. It is not empty, so ourListener() has
// to test for it before it takes any non-empty string for a device to bind to.
const QString noOtherDevice = QStringLiteral("(none but the loopback)");

QString otherDevice()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        // The first interface without the loopback flag will do. Whether it is up is not looked
        // at, as the listener only needs a device that local connections do not arrive through.
        if (!interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            return interface.name();
    }
    return noOtherDevice;
}

// An IPv4 listener bound to one network device: it takes only connections that arrive
// through that device, and every connection from this machine to itself arrives through
// the loopback device.
bool listenOnDevice(QTcpServer &server, const QHostAddress &address, const QString &device)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Kept in a variable of its own because setsockopt() below reads through a pointer into it.
    const QByteArray deviceName = device.toLocal8Bit();
    sockaddr_in local{};
    // The port stays 0 from the initialiser, so the kernel picks a free one and the caller reads
    // it back with serverPort().
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address.toIPv4Address());
    // The chain stops at the first step that fails, so the socket never listens without its device
    // restriction. A socket() that failed with -1 ends up here too, as setsockopt() rejects that
    // descriptor.
    if (setsockopt(listener, SOL_SOCKET, SO_BINDTODEVICE, deviceName.constData(),
                   socklen_t(deviceName.size()))
            != 0
        || bind(listener, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
        || listen(listener, 8) != 0) {
        // Until setSocketDescriptor() succeeds no QTcpServer owns the descriptor, so it has to be
        // closed by hand.
        close(listener);
        return false;
    }
    return server.setSocketDescriptor(listener);
}

// A socket bound to the IPv4-mapped IPv6 loopback, which the toolkit will not bind: once
// listening it takes IPv4 connections and shows in the IPv6 table. -1 when it cannot bind.
int boundMapped(quint16 port)
{
    // The leading :: is needed because the variable of the same name already hides the function
    // inside its own initialiser.
    const int socket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    // Port 0 asks the kernel for a free port, which portOf() can read back before anything
    // listens.
    local.sin6_port = htons(port);
    // The sixteen bytes are ten zeros, then ff ff, then 7f 00 00 01, already in the order the
    // socket address needs, so they are copied without conversion.
    const Q_IPV6ADDR mapped = QHostAddress(QStringLiteral("::ffff:127.0.0.1")).toIPv6Address();
    std::memcpy(&local.sin6_addr, mapped.c, sizeof mapped.c);
    if (bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        close(socket);
        return -1;
    }
    return socket;
}

// Takes over the descriptor: it is closed if listening fails and passed to the server otherwise,
// so the caller must not close it. A -1 from boundMapped() is accepted and simply reported as
// failure.
bool listenOnBound(QTcpServer &server, int socket)
{
    if (socket < 0 || listen(socket, 8) != 0) {
        if (socket >= 0)
            close(socket);
        return false;
    }
    return server.setSocketDescriptor(socket);
}

// Binds and listens in one go, for when nothing has to happen between the two steps. Port 0 lets
// the kernel choose.
bool listenMapped(QTcpServer &server, quint16 port)
{
    return listenOnBound(server, boundMapped(port));
}

// Reads the port of an IPv6 socket without taking the descriptor over. A descriptor of -1 or a
// failed lookup gives 0, which no bound socket has, so callers can test for 0 alone.
quint16 portOf(int socket)
{
    sockaddr_in6 local{};
    // getsockname() reads this as the size of the buffer before it writes the real length back, so
    // it must be set first.
    socklen_t length = sizeof local;
    if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin6_port);
}

// Pairs a method with the label that goes into the row names, so a failing row tells which way of
// asking went wrong.
struct NamedMethod
{
    const char *name;
    Method method;
};

// The kernel's answer and the one read from the tables, side by side.
constexpr NamedMethod bothMethods[] = {{"socket diagnostics", Method::SocketDiagnostics},
                                       {"/proc/net tables", Method::ProcNetTables}};

// How the kernel turns down its socket diagnostics: an emulator or a sandbox refuses the
// netlink socket itself, a security module the request sent on it.
enum class Refusal { Socket, Request };

// Asks who listens from a thread of its own whose netlink sockets, or requests, the kernel
// refuses; the rest of the test program is left as it was. The filter only makes calls fail,
// and only this thread's own calls, all native, pass it.
ListenerOwner ownerWithDiagnosticsRefused(Refusal refusal, const QHostAddress &address,
                                          quint16 port, Method method)
{
    // The program starts by loading the system call number; the jumps that follow count
    // instructions to skip, so adding or removing one means recounting them.
    std::vector<sock_filter> refuse{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    __u32 error = EACCES;
    if (refusal == Refusal::Socket) {
        error = EPROTONOSUPPORT;
        // Any call other than socket() skips three instructions and lands on the final allow. For
        // socket() the first argument is loaded next, and a family other than AF_NETLINK skips
        // one, over the error and again onto the allow.
        refuse.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(__NR_socket), 0, 3));
        refuse.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        refuse.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(AF_NETLINK), 0, 1));
    } else {
        // Every sendto of this thread is the query's.
        refuse.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(__NR_sendto), 0, 1));
    }
    // The errno travels in the low bits of the return value, so the refused call fails with
    // EPROTONOSUPPORT or EACCES without being carried out.
    refuse.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
    refuse.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // Stays in place if either prctl() below fails. Its text matches none of the answers the tests
    // expect, so a missing filter makes the test fail rather than pass unnoticed.
    ListenerOwner owner{ListenerOwner::Unknown, 0, QStringLiteral("the filter was not installed")};
    std::thread asker([&] {
        const sock_fprog program{static_cast<unsigned short>(refuse.size()), refuse.data()};
        // Without the no-new-privileges flag the kernel lets only a privileged process install a
        // filter, so it is set first. The question is asked only once both calls have succeeded.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
            && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0)
            owner = NodeListener::ownerOf(address, port, method);
    });
    // The thread works on this function's locals by reference, so it must end before they go;
    // joining also makes its write to owner visible here.
    asker.join();
    return owner;
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data.
class TestNodeListener : public QObject
{
    Q_OBJECT

private slots:
    void ourListener_data();
    void ourListener();
    void nothingListens_data();
    void nothingListens();
    void onlyListeningSocketsCount_data();
    void onlyListeningSocketsCount();
    void tablesAnswerWhereTheKernelRefuses_data();
    void tablesAnswerWhereTheKernelRefuses();
    void strangerIsNamed_data();
    void strangerIsNamed();
    void strangerRecordsWhatItIsSent();
    void ourExactListenerOutranksAStrangersWildcard_data();
    void ourExactListenerOutranksAStrangersWildcard();
    void farEndIsWhoAccepted_data();
    void farEndIsWhoAccepted();
    void accountNames_data();
    void accountNames();
    void netlinkErrors_data();
    void netlinkErrors();
};

void TestNodeListener::ourListener_data()
{
    QTest::addColumn<QHostAddress>("listenOn");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QHostAddress>("askFor");
    QTest::addColumn<Method>("method");
    QTest::addColumn<bool>("reachesUs");

    const QHostAddress ipv4(QHostAddress::LocalHost);
    const QHostAddress ipv6(QHostAddress::LocalHostIPv6);
    const QHostAddress anyIpv4(QHostAddress::AnyIPv4);
    // Qt sets IPV6_V6ONLY for AnyIPv6 and clears it for Any. Both listen on the address ::, so
    // that option alone separates these two cases.
    const QHostAddress ipv6Only(QHostAddress::AnyIPv6);
    const QHostAddress dualStack(QHostAddress::Any);
    struct Case
    {
        const char *name;
        QHostAddress listenOn;
        QString device;
        QHostAddress askFor;
        bool kernelSaysUs;
        bool tablesSayUs;
    };
    // The tables show neither IPV6_V6ONLY nor a bound device: there they name one account
    // too many, never one too few.
    const Case cases[] = {
        {"IPv4 loopback", ipv4, {}, ipv4, true, true},
        {"IPv4 wildcard for the IPv4 loopback", anyIpv4, {}, ipv4, true, true},
        {"dual-stack wildcard for the IPv4 loopback", dualStack, {}, ipv4, true, true},
        {"IPv6-only wildcard for the IPv4 loopback", ipv6Only, {}, ipv4, false, true},
        {"IPv6 loopback for the IPv4 loopback", ipv6, {}, ipv4, false, false},
        {"another IPv4 loopback address", QHostAddress(QStringLiteral("127.0.0.2")), {}, ipv4,
         false, false},
        {"IPv4 loopback asked as IPv4-mapped", ipv4, {},
         QHostAddress(QStringLiteral("::ffff:127.0.0.1")), true, true},
        {"IPv4 loopback bound to the loopback device", ipv4, QStringLiteral("lo"), ipv4, true,
         true},
        {"IPv4 loopback bound to another device", ipv4, otherDevice(), ipv4, false, true},
        {"IPv6 loopback", ipv6, {}, ipv6, true, true},
        {"IPv4 loopback for the IPv6 loopback", ipv4, {}, ipv6, false, false},
        {"IPv4 wildcard for the IPv6 loopback", anyIpv4, {}, ipv6, false, false},
        {"dual-stack wildcard for the IPv6 loopback", dualStack, {}, ipv6, true, true},
    };
    for (const Case &row : cases) {
        for (const NamedMethod &way : bothMethods) {
            const bool reachesUs =
                way.method == Method::SocketDiagnostics ? row.kernelSaysUs : row.tablesSayUs;
            QTest::addRow("%s, %s", row.name, way.name)
                << row.listenOn << row.device << row.askFor << way.method << reachesUs;
        }
    }
}

void TestNodeListener::ourListener()
{
    QFETCH(QHostAddress, listenOn);
    QFETCH(QString, device);
    QFETCH(QHostAddress, askFor);
    QFETCH(Method, method);
    QFETCH(bool, reachesUs);
    if (device == noOtherDevice)
        QSKIP("no network device here besides the loopback");

    QTcpServer ours;
    // Without a device Qt's own listen() is enough; a named device needs the raw socket. A machine
    // that lacks the address or the right to bind skips the row instead of failing it.
    if (!(device.isEmpty() ? ours.listen(listenOn) : listenOnDevice(ours, listenOn, device)))
        QSKIP(qPrintable(QStringLiteral("cannot listen on %1 %2 here: %3")
                             .arg(listenOn.toString(), device, ours.errorString())));
    QCOMPARE(described(NodeListener::ownerOf(askFor, ours.serverPort(), method)),
             reachesUs ? ownUid() : nobodyListens);
}

void TestNodeListener::nothingListens_data()
{
    QTest::addColumn<QHostAddress>("askFor");
    QTest::addColumn<Method>("method");

    for (const NamedMethod &way : bothMethods) {
        QTest::addRow("IPv4 loopback, %s", way.name)
            << QHostAddress(QHostAddress::LocalHost) << way.method;
        QTest::addRow("IPv6 loopback, %s", way.name)
            << QHostAddress(QHostAddress::LocalHostIPv6) << way.method;
    }
}

// Gets a port nobody listens on by letting the kernel choose one and giving it up again. Another
// program could take it before the question is asked, though that gap is short.
void TestNodeListener::nothingListens()
{
    QFETCH(QHostAddress, askFor);
    QFETCH(Method, method);

    QTcpServer portFinder;
    if (!portFinder.listen(askFor))
        QSKIP(qPrintable(QStringLiteral("cannot listen on %1 here: %2")
                             .arg(askFor.toString(), portFinder.errorString())));
    // Has to be read before close(), after which serverPort() returns 0.
    const quint16 freePort = portFinder.serverPort();
    portFinder.close();
    QCOMPARE(described(NodeListener::ownerOf(askFor, freePort, method)), nobodyListens);
}

void TestNodeListener::onlyListeningSocketsCount_data()
{
    QTest::addColumn<Method>("method");
    for (const NamedMethod &way : bothMethods)
        QTest::addRow("%s", way.name) << way.method;
}

// The node stopped listening, but a connection it accepted still holds the port's number
// as its own end, in the tables too: nobody would take a new connection there.
void TestNodeListener::onlyListeningSocketsCount()
{
    QFETCH(Method, method);

    QTcpServer stopped;
    QVERIFY(stopped.listen(QHostAddress::LocalHost));
    const quint16 port = stopped.serverPort();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(stopped.waitForNewConnection(5000));
    // Taken out of the queue before the server closes, because close() drops connections still
    // pending. The socket remains a child of the server and is deleted with it.
    QTcpSocket *accepted = stopped.nextPendingConnection();
    QVERIFY(accepted);
    stopped.close();
    // Confirms that the connection outlived the listener; without it the port would be plainly
    // free and the test would show nothing about accepted connections.
    QCOMPARE(accepted->state(), QAbstractSocket::ConnectedState);

    QCOMPARE(described(NodeListener::ownerOf(QHostAddress::LocalHost, port, method)), nobodyListens);
}

void TestNodeListener::tablesAnswerWhereTheKernelRefuses_data()
{
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<QHostAddress>("listenOn");
    QTest::addColumn<bool>("tablesSayUs");

    const struct
    {
        const char *name;
        Refusal refusal;
    } refusals[] = {{"netlink socket refused", Refusal::Socket},
                    {"diagnostics request refused", Refusal::Request}};
    for (const auto &way : refusals) {
        QTest::addRow("IPv4 loopback, %s", way.name)
            << way.refusal << QHostAddress(QHostAddress::LocalHost) << true;
        // The kernel would say nobody here; only the tables name us.
        QTest::addRow("IPv6-only wildcard, %s", way.name)
            << way.refusal << QHostAddress(QHostAddress::AnyIPv6) << true;
        // A null address stands for no listener at all, and the test then expects the tables to
        // report nobody.
        QTest::addRow("nothing, %s", way.name) << way.refusal << QHostAddress() << false;
    }
}

void TestNodeListener::tablesAnswerWhereTheKernelRefuses()
{
    QFETCH(Refusal, refusal);
    QFETCH(QHostAddress, listenOn);
    QFETCH(bool, tablesSayUs);

    QTcpServer ours;
    // Even the row without a listener opens one on the IPv4 loopback, to obtain a port number, and
    // closes it again below before anything is asked.
    if (!ours.listen(listenOn.isNull() ? QHostAddress(QHostAddress::LocalHost) : listenOn))
        QSKIP(qPrintable(QStringLiteral("cannot listen on %1 here: %2")
                             .arg(listenOn.toString(), ours.errorString())));
    const quint16 port = ours.serverPort();
    if (listenOn.isNull())
        ours.close();
    const QHostAddress ipv4(QHostAddress::LocalHost);

    // Asking for the diagnostics alone first proves that the refusal takes effect. Otherwise the
    // Automatic answer below might have come from the kernel and not from the tables.
    const ListenerOwner kernel = ownerWithDiagnosticsRefused(refusal, ipv4, port, Method::SocketDiagnostics);
    QVERIFY2(kernel.problem.startsWith(QStringLiteral("the kernel does not tell who listens")),
             qPrintable(described(kernel)));
    QCOMPARE(described(ownerWithDiagnosticsRefused(refusal, ipv4, port, Method::Automatic)),
             tablesSayUs ? ownUid() : nobodyListens);
}

void TestNodeListener::strangerIsNamed_data()
{
    QTest::addColumn<QHostAddress>("strangerOn");
    QTest::addColumn<QHostAddress>("oursOn");
    QTest::addColumn<Method>("method");

    const QHostAddress ipv6(QHostAddress::LocalHostIPv6);
    // A null oursOn means that we have no listener, and the stranger then is not tied to a port of
    // ours.
    struct Case
    {
        const char *name;
        QHostAddress strangerOn;
        QHostAddress oursOn;
    };
    const Case cases[] = {
        {"stranger on the IPv4 loopback, ours on the IPv6 one",
         QHostAddress(QHostAddress::LocalHost), ipv6},
        {"stranger on the IPv4 wildcard, ours on the IPv6 loopback",
         QHostAddress(QHostAddress::AnyIPv4), ipv6},
        {"stranger on the dual-stack wildcard", QHostAddress(QHostAddress::Any), QHostAddress()},
    };
    // Automatic is added here because the two methods agree in these arrangements, so its answer
    // does not depend on which one it uses.
    const NamedMethod methods[] = {bothMethods[0], bothMethods[1],
                                   {"either way", Method::Automatic}};
    for (const Case &row : cases) {
        for (const NamedMethod &way : methods)
            QTest::addRow("%s, %s", row.name, way.name)
                << row.strangerOn << row.oursOn << way.method;
    }
}

void TestNodeListener::strangerIsNamed()
{
    QFETCH(QHostAddress, strangerOn);
    QFETCH(QHostAddress, oursOn);
    QFETCH(Method, method);
    if (!ForeignListener::canRunAsAnotherAccount())
        QSKIP("only root can listen as another account");

    QTcpServer ours;
    if (!oursOn.isNull() && !ours.listen(oursOn))
        QSKIP(qPrintable(QStringLiteral("cannot listen on %1 here: %2")
                             .arg(oursOn.toString(), ours.errorString())));
    ForeignListener stranger;
    // serverPort() is 0 when ours is not listening, so the port is read back from the stranger
    // afterwards. Otherwise both share one number on different addresses.
    QVERIFY2(stranger.start(strangerOn, ours.serverPort()), qPrintable(stranger.failure()));
    // With equal uids the comparisons below could not tell the stranger's listener from ours.
    QVERIFY(stranger.uid() != getuid());

    const QHostAddress ipv4(QHostAddress::LocalHost);
    QCOMPARE(described(NodeListener::ownerOf(ipv4, stranger.port(), method)),
             QStringLiteral("uid %1").arg(stranger.uid()));
    // Same port number, other address: the answer must now be us, which shows that the address is
    // matched as well as the port.
    if (ours.isListening())
        QCOMPARE(described(NodeListener::ownerOf(oursOn, ours.serverPort(), method)), ownUid());
}

void TestNodeListener::ourExactListenerOutranksAStrangersWildcard_data()
{
    QTest::addColumn<QHostAddress>("oursOn");
    QTest::addColumn<bool>("oursListensFirst");
    QTest::addColumn<Method>("method");

    const struct
    {
        const char *name;
        QHostAddress oursOn;
        bool oursListensFirst;
    } cases[] = {
        {"ours on 127.0.0.1", QHostAddress(QHostAddress::LocalHost), true},
        // Both in the IPv6 table, in either order there.
        {"ours on ::ffff:127.0.0.1, listening first", QHostAddress(QStringLiteral("::ffff:127.0.0.1")), true},
        {"ours on ::ffff:127.0.0.1, listening after", QHostAddress(QStringLiteral("::ffff:127.0.0.1")), false},
    };
    for (const auto &row : cases) {
        for (const NamedMethod &way : bothMethods)
            QTest::addRow("%s, %s", row.name, way.name) << row.oursOn << row.oursListensFirst << way.method;
    }
}

// A stranger on the IPv6-only wildcard shares the port with us on the IPv4 loopback. The
// tables do not show IPV6_V6ONLY, so they count the stranger as a wildcard listener too;
// a listener on the very address still takes the connection before any wildcard one.
void TestNodeListener::ourExactListenerOutranksAStrangersWildcard()
{
    QFETCH(QHostAddress, oursOn);
    QFETCH(bool, oursListensFirst);
    QFETCH(Method, method);
    if (!ForeignListener::canRunAsAnotherAccount())
        QSKIP("only root can listen as another account");

    QTcpServer ours;
    // An IPv4-mapped address counts as IPv6 in QHostAddress, so the protocol decides between the
    // raw mapped socket and Qt's own listen().
    const auto listenOurs = [&](quint16 port) {
        return oursOn.protocol() == QAbstractSocket::IPv6Protocol ? listenMapped(ours, port)
                                                                  : ours.listen(oursOn, port);
    };
    ForeignListener stranger;
    const QHostAddress ipv6Only(QHostAddress::AnyIPv6);
    if (oursListensFirst) {
        QVERIFY(listenOurs(0));
        QVERIFY2(stranger.start(ipv6Only, ours.serverPort()), qPrintable(stranger.failure()));
    } else {
        // Ours binds its port before the stranger listens, and listens after. The kernel picks
        // a port for the stranger's IPv6-only wildcard without regard to the IPv4 side, where
        // ours binds: any IPv4 socket on it, of a test running alongside or a connection in
        // TIME_WAIT, kept ours from binding it.
        QCOMPARE(oursOn.protocol(), QAbstractSocket::IPv6Protocol);
        const int reserved = boundMapped(0);
        // Also catches a failed boundMapped(), since portOf() gives 0 for -1.
        QVERIFY(portOf(reserved) != 0);
        QVERIFY2(stranger.start(ipv6Only, portOf(reserved)), qPrintable(stranger.failure()));
        // From here the server owns the reserved descriptor, which kept the port ours while the
        // stranger started.
        QVERIFY(listenOnBound(ours, reserved));
    }

    QCOMPARE(described(NodeListener::ownerOf(QHostAddress::LocalHost, ours.serverPort(), method)), ownUid());
}

// Tests elsewhere prove that a stranger got nothing by its empty record; here the record
// shows what a stranger does get.
void TestNodeListener::strangerRecordsWhatItIsSent()
{
    if (!ForeignListener::canRunAsAnotherAccount())
        QSKIP("only root can listen as another account");
    ForeignListener stranger;
    QVERIFY2(stranger.start(QHostAddress(QHostAddress::LocalHost), 0),
             qPrintable(stranger.failure()));
    QCOMPARE(stranger.connectionsAccepted(), 0);

    const QByteArray body = R"({"method":"getbalance","id":"caller"})";
    // Content-Length is computed from the body, 37 bytes here, so the two stay in step if the body
    // is edited.
    const QByteArray request = "POST / HTTP/1.1\r\nAuthorization: Basic dTpw\r\n"
                               "Content-Length: " + QByteArray::number(body.size())
                               + "\r\n\r\n" + body;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, stranger.port());
    QVERIFY(client.waitForConnected());
    // The cut falls inside the headers: the request line with its line end takes 17 bytes, so the
    // first part ends after "Aut". The stranger's record must still come out as one whole request.
    client.write(request.left(20));
    QVERIFY(client.waitForBytesWritten());
    client.write(request.mid(20));
    QByteArray answer;
    // Ends when the stranger closes the connection or sends nothing for ten seconds, so the answer
    // is gathered however many pieces it arrives in.
    while (client.waitForReadyRead(10000))
        answer += client.readAll();

    QVERIFY2(answer.endsWith(R"({"error":null,"id":"caller","result":99999})"), answer);
    QCOMPARE(stranger.connectionsAccepted(), 1);
    // Compares the record byte for byte, headers and body, and also requires that there is exactly
    // one.
    QCOMPARE(stranger.requests(), QList<QByteArray>{request});
}

void TestNodeListener::farEndIsWhoAccepted_data()
{
    QTest::addColumn<bool>("strangerAccepts");
    QTest::addColumn<Method>("method");

    for (const NamedMethod &way : bothMethods) {
        QTest::addRow("ours, %s", way.name) << false << way.method;
        QTest::addRow("a stranger's, %s", way.name) << true << way.method;
    }
}

// The far end of a connection is named by the exact pair of addresses; a pair with no
// connection, or one whose far end has closed it, names nobody's.
void TestNodeListener::farEndIsWhoAccepted()
{
    QFETCH(bool, strangerAccepts);
    QFETCH(Method, method);
    if (strangerAccepts && !ForeignListener::canRunAsAnotherAccount())
        QSKIP("only root can listen as another account");

    QTcpServer ours;
    ForeignListener stranger;
    if (strangerAccepts)
        QVERIFY2(stranger.start(QHostAddress::LocalHost, 0), qPrintable(stranger.failure()));
    else
        QVERIFY(ours.listen(QHostAddress::LocalHost));
    // Only one of the two listeners was started, and the client connects to whichever it was.
    const quint16 port = strangerAccepts ? stranger.port() : ours.serverPort();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected());
    // The pair is given as the client sees it, its own address first, and the answer concerns the
    // other end. The local port is a parameter so that a pair without a connection can be asked
    // for too.
    const auto farEnd = [&](quint16 localPort) {
        return described(NodeListener::ownerOfFarEnd(client.localAddress(), localPort,
                                                     client.peerAddress(), client.peerPort(), method));
    };

    QCOMPARE(farEnd(client.localPort()), strangerAccepts ? QStringLiteral("uid %1").arg(stranger.uid()) : ownUid());
    // One port further on there should be no connection to this listener, so the pair matches
    // nothing. The cast keeps the sum in 16 bits, turning 65535 + 1 into 0.
    QCOMPARE(farEnd(quint16(client.localPort() + 1)), nobodyListens);
    if (strangerAccepts)
        return;
    // The client can be connected before the server has accepted, so the event loop has to run
    // until the connection is pending.
    QTRY_VERIFY(ours.hasPendingConnections());
    // Deleting the socket closes our accepted end while the client keeps its own open.
    delete ours.nextPendingConnection();
    // A closed far end is reported as unknown rather than as nobody, and only that prefix is
    // compared. The check is repeated because the close may take a moment to show.
    QTRY_VERIFY(farEnd(client.localPort()).startsWith(QLatin1String("unknown: ")));
}

void TestNodeListener::accountNames_data()
{
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("name");

    QTest::newRow("an account") << 0u << QStringLiteral("root");
    // The number fits an unsigned 32-bit uid but not a signed int, where it would turn into
    // -294967297. With no account to name, the plain decimal is expected.
    QTest::newRow("no such account") << 3999999999u << QStringLiteral("3999999999");
}

void TestNodeListener::accountNames()
{
    QFETCH(uint, uid);
    QFETCH(QString, name);

    QCOMPARE(NodeListener::accountName(uid), name);
}

// Only the kernel answers there, but the answer decides who gets the credentials: a value
// no errno can have is a malformed answer, never negated into one.
void TestNodeListener::netlinkErrors_data()
{
    QTest::addColumn<int>("negativeError");
    QTest::addColumn<int>("errnoValue");

    QTest::newRow("acknowledged") << 0 << 0;
    QTest::newRow("no such socket") << -ENOENT << ENOENT;
    // This row and the next mark the limit: -4095 still yields an errno, while -4096 is already a
    // malformed answer and becomes EBADMSG.
    QTest::newRow("largest errno") << -4095 << 4095;
    QTest::newRow("beyond errno") << -4096 << EBADMSG;
    QTest::newRow("positive") << 1 << EBADMSG;
    // The lowest int has no positive counterpart, so negating it would overflow; the range must be
    // checked before the sign is changed.
    QTest::newRow("lowest int") << std::numeric_limits<int>::min() << EBADMSG;
}

void TestNodeListener::netlinkErrors()
{
    QFETCH(int, negativeError);
    QFETCH(int, errnoValue);
    QCOMPARE(NodeListener::errnoOfNetlinkError(negativeError), errnoValue);
}

// The sockets need an application object and its event loop but no display, so the GUI-less main
// is enough.
QTEST_GUILESS_MAIN(TestNodeListener)
#include "tst_nodelistener.moc"
