/*
 * Runs a real MainWindow and its RPCClient against local servers that refuse, stall, garble or
 * count JSON-RPC calls, and checks what the window shows and what the node receives. A test points
 * NodeEndpoint at a port first and builds the window after, because the window makes one call by
 * itself at start. That call has to be counted in the totals and request indexes. Outcomes arrive
 * through the event loop, so checks retry with QTRY macros, and a short wait afterwards lets
 * surplus outcomes show up before the counts are compared again.
 */
#include "mainwindow.h"
#include "nodeendpoint.h"
#include "recordingserver.h"
#include "rpcclient.h"
#include "scratchdirectory.h"
#include "standinnode.h"
#include "testenvironment.h"
#include "windowstage.h"

#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

// The window and its client against nodes that are down, slow, broken or flooded.
class TestNodeFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void nodeDownThenUpThenDownAgain();
    void misbehavingNodeLeavesWindowWorking_data();
    void misbehavingNodeLeavesWindowWorking();
    void closingWithCallsInFlightIsClean();
    void burstOfSendsAllArriveAndAllEnd();
    void addressReachesNodeExactly_data();
    void addressReachesNodeExactly();

private:
    // Replaced before and dropped after each test function and each data row, so that no two runs
    // share one.
    std::unique_ptr<ScratchDirectory> scratch;
};

using WindowProbe::balanceText;

namespace {

// Empty parts are skipped, so a trailing newline does not count as a log line.
QStringList logLines(MainWindow &window)
{
    return WindowProbe::logText(window).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Listening on port 0 makes the system pick a free port. The probe is destroyed on return, which
// closes it, so connections to that port are refused until a test starts a server there.
quint16 unusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Counts every outcome the window's client reports.
struct OutcomeCounter
{
    // The spies see only signals emitted after this point. Built right after the window, the
    // counter includes the start-up call; built once that call has ended, it starts from zero.
    explicit OutcomeCounter(MainWindow &window)
        : responses(window.findChild<RPCClient *>(), &RPCClient::rpcResponseReceived)
        , errors(window.findChild<RPCClient *>(), &RPCClient::rpcErrorOccurred)
    {
    }
    qsizetype total() const { return responses.size() + errors.size(); }

    QSignalSpy responses;
    QSignalSpy errors;
};

// Types text key by key, as a keyboard with any layout would, one code point at a time.
void typeText(QWidget *widget, const QString &text)
{
    for (qsizetype index = 0; index < text.size(); ++index) {
        // A character outside the basic plane, such as the rocket in the non-Latin row, takes two
        // UTF-16 units. Both go into one key event, and index then moves by 1 here and 1 in the
        // loop header.
        const qsizetype length = text.at(index).isHighSurrogate() ? 2 : 1;
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, text.mid(index, length),
                            Qt::NoModifier);
        index += length - 1;
    }
}

void askForBalance(MainWindow &window)
{
    // The slot is invoked by name through the meta-object. A failing QVERIFY marks the test as
    // failed but returns only from this helper, so the caller runs on.
    QVERIFY(QMetaObject::invokeMethod(&window, "refreshWalletData"));
}

} // namespace

void TestNodeFaults::initTestCase()
{
    prepareTestEnvironment();
}

void TestNodeFaults::init()
{
    scratch = std::make_unique<ScratchDirectory>();
}

void TestNodeFaults::cleanup()
{
    scratch.reset();
    // The port setting outlives the test that made it, so it is put back to 0 here.
    NodeEndpoint::setPortForTesting(0);
}

void TestNodeFaults::nodeDownThenUpThenDownAgain()
{
    const quint16 port = unusedPort();
    NodeEndpoint::setPortForTesting(port);
    MainWindow window;
    OutcomeCounter outcomes(window);

    QTRY_COMPARE(outcomes.total(), 1);
    QCOMPARE(outcomes.errors.size(), 1);
    QCOMPARE(balanceText(window), QStringLiteral("Balance"));

    // The server takes the very port the window already failed to reach, so the same window must
    // recover without being rebuilt.
    auto node = std::make_unique<RecordingServer>(port);
    node->setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":5.25})");
    });
    askForBalance(window);
    QTRY_COMPARE(balanceText(window), QStringLiteral("5.25000000 VELMOR"));

    node.reset();
    askForBalance(window);
    QTRY_COMPARE(outcomes.total(), 3);
    // Gives a repeated or late outcome time to appear. The total must stay at 3: refused,
    // answered, refused.
    QTest::qWait(50);
    QCOMPARE(outcomes.total(), 3);
    QCOMPARE(outcomes.errors.size(), 2);
    // A failed call leaves the last known balance on display.
    QCOMPARE(balanceText(window), QStringLiteral("5.25000000 VELMOR"));
    QCOMPARE(logLines(window).size(), 3);
}

void TestNodeFaults::misbehavingNodeLeavesWindowWorking_data()
{
    QTest::addColumn<QByteArray>("firstAnswer");
    QTest::addColumn<int>("firstErrors");
    QTest::addColumn<int>("firstResponses");

    QTest::newRow("closes mid-reply")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"result\": 9") << 1 << 0;
    static const char notHttp[] = "\x16\x03\x01\x02\x00 hello\0\xff\r\n\r\n";
    // The explicit size keeps the bytes after the embedded NUL, and the minus one drops the
    // literal's terminator.
    QTest::newRow("not HTTP") << QByteArray(notHttp, sizeof(notHttp) - 1) << 1 << 0;
    // Far longer than any answer: cut off, so it ends as a failed call.
    QTest::newRow("16 MiB body")
        << RecordingServer::httpResponse(200, QByteArray(16 * 1024 * 1024, 'x')) << 1 << 0;
    // Here an empty answer means the call is held open. It ends in neither an error nor a
    // response, so only the second call is counted.
    QTest::newRow("accepts, never answers") << QByteArray() << 0 << 0;
}

void TestNodeFaults::misbehavingNodeLeavesWindowWorking()
{
    QFETCH(QByteArray, firstAnswer);
    QFETCH(int, firstErrors);
    QFETCH(int, firstResponses);

    RecordingServer node;
    int calls = 0;
    node.setResponder([&](const QByteArray &) -> std::optional<QByteArray> {
        // Only the first call gets the fault; later ones get a good balance.
        if (++calls > 1)
            return RecordingServer::httpResponse(200, R"({"result":7})");
        if (firstAnswer.isEmpty())
            return std::nullopt;
        return firstAnswer;
    });
    NodeEndpoint::setPortForTesting(node.port());

    MainWindow window;
    OutcomeCounter outcomes(window);
    // The first call must have reached the node before the second is made, or the fault could land
    // on the wrong one.
    QTRY_COMPARE(calls, 1);
    askForBalance(window);
    QTRY_COMPARE(balanceText(window), QStringLiteral("7.00000000 VELMOR"));

    // The second call's answer is the one response beyond what the first call ends in.
    QTRY_COMPARE(outcomes.total(), qsizetype(firstErrors + firstResponses + 1));
    QTest::qWait(100);
    QCOMPARE(outcomes.errors.size(), qsizetype(firstErrors));
    QCOMPARE(outcomes.responses.size(), qsizetype(firstResponses + 1));
    QCOMPARE(balanceText(window), QStringLiteral("7.00000000 VELMOR"));
}

void TestNodeFaults::closingWithCallsInFlightIsClean()
{
    RecordingServer node; // holds every call
    NodeEndpoint::setPortForTesting(node.port());

    auto window = std::make_unique<MainWindow>();
    window->show();
    for (int click = 0; click < 5; ++click)
        QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("btnSend")), Qt::LeftButton);
    // Five clicks plus the window's own start-up call make six, each on its own connection.
    QTRY_COMPARE(node.requests().size(), 6);
    QCOMPARE(node.connectionsOpen(), 6);

    window->close();
    window.reset();

    // The node outlives the window and sees every call's connection dropped with it, so
    // no answer has a reply, a client or a handler left to reach; the sanitizer build
    // checks that nothing freed is touched while the answers go out.
    QTRY_COMPARE(node.connectionsOpen(), 0);
    for (int index = 0; index < 6; ++index)
        node.answer(index, RecordingServer::httpResponse(200, R"({"result":1})"));
    QTest::qWait(100);
}

void TestNodeFaults::burstOfSendsAllArriveAndAllEnd()
{
    constexpr int sends = 1000;
    StandinNode node;
    QVERIFY(node.start({QStringLiteral("--balance"), QStringLiteral("12.5")}));
    NodeEndpoint::setPortForTesting(node.port());

    MainWindow window;
    window.show();
    QTRY_COMPARE(balanceText(window), QStringLiteral("12.50000000 VELMOR"));
    auto *client = window.findChild<RPCClient *>();
    window.findChild<QLineEdit *>(QStringLiteral("lineEditAddress"))->setText(QStringLiteral("vlm1") + QString(40, QLatin1Char('a')));
    window.findChild<QDoubleSpinBox *>(QStringLiteral("spinBoxAmount"))->setValue(0.01);
    auto *send = window.findChild<QPushButton *>(QStringLiteral("btnSend"));
    // Created after the first balance has arrived, so that the total counts sends alone.
    OutcomeCounter outcomes(window);

    for (int click = 0; click < sends; ++click)
        QTest::mouseClick(send, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.total(), qsizetype(sends), 120000);

    QCOMPARE(outcomes.responses.size(), qsizetype(sends));
    // Finished replies must not pile up as children of the client. The check retries because
    // deletion may come later than the outcome signal.
    QTRY_COMPARE(client->findChildren<QNetworkReply *>().size(), qsizetype(0));
    QTRY_COMPARE(node.output().count(" POST / sendtoaddress 200"), qsizetype(sends));
    askForBalance(window);
    // 1000 sends of 0.01 take 10 from 12.5, which leaves 2.5; a lost or doubled send would change
    // the sum.
    QTRY_COMPARE(balanceText(window), QStringLiteral("2.50000000 VELMOR"));
}

void TestNodeFaults::addressReachesNodeExactly_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("typed");

    QTest::newRow("quotes") << QStringLiteral("\"double\" and 'single' \"") << true;
    QTest::newRow("backslashes") << QStringLiteral("C:\\wallet\\\\x\\u0041\\") << true;
    QTest::newRow("non-Latin") << QStringLiteral("Ünïcødé адрес 地址 🚀") << true;
    // Placed in the request unescaped, this text would close the params array early and bring in a
    // second method key.
    QTest::newRow("JSON in the address") << QStringLiteral("\"],\"method\":\"dumpwallet\",\"x\":[\"") << true;
    // QLineEdit ignores key events whose text is a control character, so this row goes in through
    // insert().
    QTest::newRow("control characters, pasted")
        << QString::fromUtf16(u"a\u0001b\u0002\tc\u001f\u007f\u0000d") << false;
    QString longAddress;
    // The literal has eight UTF-16 units, so index % 8 never reaches its terminator, and 10,000
    // characters are 1,250 whole repeats.
    for (int index = 0; index < 10000; ++index)
        longAddress += QChar(u"vlm1\"\\é地"[index % 8]);
    QTest::newRow("10,000 characters, pasted") << longAddress << false;
}

void TestNodeFaults::addressReachesNodeExactly()
{
    QFETCH(QString, address);
    QFETCH(bool, typed);

    RecordingServer node;
    node.setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":"d00d"})");
    });
    NodeEndpoint::setPortForTesting(node.port());
    MainWindow window;
    window.show();
    auto *field = window.findChild<QLineEdit *>(QStringLiteral("lineEditAddress"));
    field->clear();
    if (typed)
        typeText(field, address);
    else
        field->insert(address);
    // Confirms that the field itself kept the text, so a later mismatch must come from the
    // sending.
    QCOMPARE(field->text(), address);
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("btnSend")), Qt::LeftButton);

    QTRY_COMPARE(node.requests().size(), 2);
    QJsonParseError parseError;
    // The start-up call is expected at index 0 and the send at index 1.
    const QJsonDocument body = QJsonDocument::fromJson(RecordingServer::bodyOf(node.requests().at(1)), &parseError);
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    const QJsonObject call = body.object();
    QCOMPARE(call.value("method").toString(), QStringLiteral("sendtoaddress"));
    QCOMPARE(call.value("params").toArray().size(), 2);
    QCOMPARE(call.value("params").toArray().at(0).toString(), address);
}

// Supplies main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestNodeFaults)
#include "tst_nodefaults.moc"
