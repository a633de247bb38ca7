#include "credentialstore.h"
#include "mainwindow.h"
#include "nodeendpoint.h"
#include "scratchdirectory.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

using WindowProbe::logText;

namespace {

// From here on every connect() of every thread of this program fails as if the host were
// unreachable: a connection the window tries shows in its log as other than refused. Only
// makes calls fail, so the rest of the program runs as it would.
bool failEveryConnect()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(__NR_connect), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EHOSTUNREACH),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

quint16 portNobodyListensOn()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

} // namespace

// With nothing on the node's port the call ends as refused without a connection being
// tried: a stranger could start listening between the check and the connection.
class TestNoListener : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void nothingListeningTriesNoConnection_data();
    void nothingListeningTriesNoConnection();
};

void TestNoListener::initTestCase()
{
    prepareTestEnvironment();
    QVERIFY(failEveryConnect());

    // The filter shows: even a listener that is there is not reached.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(!socket.waitForConnected(5000));
    QCOMPARE(socket.error(), QAbstractSocket::NetworkError);
}

void TestNoListener::nothingListeningTriesNoConnection_data()
{
    QTest::addColumn<QString>("enteredUserName");
    QTest::newRow("the empty pair of a first start") << QString();
    QTest::newRow("an entered user name") << QStringLiteral("alice");
}

void TestNoListener::nothingListeningTriesNoConnection()
{
    QFETCH(QString, enteredUserName);
    QSettings().clear();
    if (!enteredUserName.isNull())
        CredentialStore::recordEntered(enteredUserName, false);
    const quint16 port = portNobodyListensOn();
    QVERIFY(port != 0);
    NodeEndpoint::setPortForTesting(port);
    ScratchDirectory scratch;

    MainWindow window;
    QTRY_COMPARE(logText(window), QStringLiteral("[RPC Node Error]: Connection refused"));
    NodeEndpoint::setPortForTesting(0);
}

QTEST_MAIN(TestNoListener)
#include "tst_nolistener.moc"
