#include "foreignlistener.h"
#include "nodelistener.h"

#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

using NodeListener::Method;

namespace {

QString described(const ListenerOwner &owner)
{
    switch (owner.state) {
    case ListenerOwner::Nobody:
        return QStringLiteral("nobody listens");
    case ListenerOwner::Account:
        return QStringLiteral("uid %1").arg(owner.uid);
    case ListenerOwner::Unknown:
        break;
    }
    return QStringLiteral("unknown: ") + owner.problem;
}

QString ownUid()
{
    return QStringLiteral("uid %1").arg(getuid());
}

const QString nobodyListens = QStringLiteral("nobody listens");

const QString noOtherDevice = QStringLiteral("(none but the loopback)");

QString otherDevice()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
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
    const QByteArray deviceName = device.toLocal8Bit();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address.toIPv4Address());
    if (setsockopt(listener, SOL_SOCKET, SO_BINDTODEVICE, deviceName.constData(),
                   socklen_t(deviceName.size()))
            != 0
        || bind(listener, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
        || listen(listener, 8) != 0) {
        close(listener);
        return false;
    }
    return server.setSocketDescriptor(listener);
}

struct NamedMethod
{
    const char *name;
    Method method;
};

// The kernel's answer and the one read from the tables, side by side.
constexpr NamedMethod bothMethods[] = {{"socket diagnostics", Method::SocketDiagnostics},
                                       {"/proc/net tables", Method::ProcNetTables}};

} // namespace

class TestNodeListener : public QObject
{
    Q_OBJECT

private slots:
    void ourListener_data();
    void ourListener();
    void nothingListens_data();
    void nothingListens();
    void strangerIsNamed_data();
    void strangerIsNamed();
    void strangerRecordsWhatItIsSent();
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

void TestNodeListener::nothingListens()
{
    QFETCH(QHostAddress, askFor);
    QFETCH(Method, method);

    QTcpServer portFinder;
    if (!portFinder.listen(askFor))
        QSKIP(qPrintable(QStringLiteral("cannot listen on %1 here: %2")
                             .arg(askFor.toString(), portFinder.errorString())));
    const quint16 freePort = portFinder.serverPort();
    portFinder.close();
    QCOMPARE(described(NodeListener::ownerOf(askFor, freePort, method)), nobodyListens);
}

void TestNodeListener::strangerIsNamed_data()
{
    QTest::addColumn<QHostAddress>("strangerOn");
    QTest::addColumn<QHostAddress>("oursOn");
    QTest::addColumn<Method>("method");

    const QHostAddress ipv6(QHostAddress::LocalHostIPv6);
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
    QVERIFY2(stranger.start(strangerOn, ours.serverPort()), qPrintable(stranger.failure()));
    QVERIFY(stranger.uid() != getuid());

    const QHostAddress ipv4(QHostAddress::LocalHost);
    QCOMPARE(described(NodeListener::ownerOf(ipv4, stranger.port(), method)),
             QStringLiteral("uid %1").arg(stranger.uid()));
    if (ours.isListening())
        QCOMPARE(described(NodeListener::ownerOf(oursOn, ours.serverPort(), method)), ownUid());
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
    const QByteArray request = "POST / HTTP/1.1\r\nAuthorization: Basic dTpw\r\n"
                               "Content-Length: " + QByteArray::number(body.size())
                               + "\r\n\r\n" + body;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, stranger.port());
    QVERIFY(client.waitForConnected());
    client.write(request.left(20));
    QVERIFY(client.waitForBytesWritten());
    client.write(request.mid(20));
    QByteArray answer;
    while (client.waitForReadyRead(10000))
        answer += client.readAll();

    QVERIFY2(answer.endsWith(R"({"error":null,"id":"caller","result":99999})"), answer);
    QCOMPARE(stranger.connectionsAccepted(), 1);
    QCOMPARE(stranger.requests(), QList<QByteArray>{request});
}

void TestNodeListener::accountNames_data()
{
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("name");

    QTest::newRow("an account") << 0u << QStringLiteral("root");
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
    QTest::newRow("largest errno") << -4095 << 4095;
    QTest::newRow("beyond errno") << -4096 << EBADMSG;
    QTest::newRow("positive") << 1 << EBADMSG;
    QTest::newRow("lowest int") << std::numeric_limits<int>::min() << EBADMSG;
}

void TestNodeListener::netlinkErrors()
{
    QFETCH(int, negativeError);
    QFETCH(int, errnoValue);
    QCOMPARE(NodeListener::errnoOfNetlinkError(negativeError), errnoValue);
}

QTEST_GUILESS_MAIN(TestNodeListener)
#include "tst_nodelistener.moc"
