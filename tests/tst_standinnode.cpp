#include "filecontents.h"
#include "standinnode.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>

namespace {

// Sent by default by exchange() and requestHead(). A node started without a user or a credentials
// file answers it; one started with either refuses it with 401.
const QByteArray openAuthorization = "Basic Og==";

struct HttpAnswer
{
    // Stays 0 when no HTTP answer came, so a comparison with a real status then fails.
    int status = 0;
    QByteArray body;
    QByteArray authenticate;
    // An empty or malformed body gives an empty object, so its values read as undefined and a
    // comparison fails instead of crashing.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Sends one request and blocks until it is answered. A null authorization leaves the header out
// altogether, which is how the "missing" row of checksBasicAuth_data() is sent.
HttpAnswer exchange(quint16 port, const QByteArray &verb, const QByteArray &body,
                    const QByteArray &authorization = openAuthorization)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!authorization.isNull())
        request.setRawHeader("Authorization", authorization);
    // sendCustomRequest() takes the verb as bytes, so one path serves POST as well as the GET, PUT
    // and DELETE of acceptsOnlyPost().
    QNetworkReply *reply = manager.sendCustomRequest(request, verb, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // Runs the event loop that moves the request along. The result is not looked at: after a
    // time-out the status attribute is unset and toInt() makes it 0.
    finished.wait(5000);

    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.authenticate = reply->rawHeader("WWW-Authenticate");
    // The manager is the reply's parent and dies at the end of this function, so everything needed
    // is copied out first.
    delete reply;
    return answer;
}

// Both arguments are pasted into the JSON text unescaped. The params must therefore be JSON
// already, and a method can carry escapes such as \n for the node's parser to turn into the real
// character.
QByteArray call(const QByteArray &method, const QByteArray &params)
{
    return R"({"jsonrpc":"1.0","id":"t","method":")" + method + R"(","params":)" + params + '}';
}

HttpAnswer rpc(quint16 port, const QByteArray &method, const QByteArray &params = "[]")
{
    return exchange(port, "POST", call(method, params));
}

// The two ways HTTP/1.1 marks where a body ends. A length is known before the body is read, while
// the size of a chunked body only shows as it comes in, so limits are tested with both.
enum class Framing { Length, Chunked };

// Leaves the head open: there is no blank line yet, so that withBody() can add the framing header.
// Extra headers must each end with their own CRLF.
QByteArray requestHead(const QByteArray &verb, const QByteArray &target,
                       const QByteArray &extraHeaders = QByteArray(),
                       const QByteArray &authorization = openAuthorization)
{
    return verb + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization
           + "\r\n" + extraHeaders;
}

QByteArray withBody(const QByteArray &head, const QByteArray &body, Framing framing = Framing::Length)
{
    if (framing == Framing::Length)
        return head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // A body is cut into pieces of 65536 bytes, each led by its size in hex, here "10000". A body
    // of 1 MiB and a byte becomes sixteen such chunks and one of size "1". An empty body gives
    // just the closing zero chunk.
    constexpr qsizetype chunkSize = 64 * 1024;
    QByteArray request = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (qsizetype at = 0; at < body.size(); at += chunkSize) {
        const QByteArray chunk = body.mid(at, chunkSize);
        request += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    return request + "0\r\n\r\n";
}

// Carries the default credentials, so a node with default settings gets past the authorization
// check and judges the body itself.
const QByteArray postHead = requestHead("POST", "/", "Content-Type: application/json\r\n");

QByteArray rawPost(const QByteArray &target, const QByteArray &body,
                   const QByteArray &extraHeaders = QByteArray())
{
    return withBody(requestHead("POST", target, "Content-Type: application/json\r\n" + extraHeaders), body);
}

// Sends raw request bytes on a connection of its own and returns the status line.
QByteArray statusLineFor(quint16 port, const QByteArray &request)
{
    // A plain socket sends the bytes exactly as given, where QNetworkAccessManager would set the
    // framing headers itself.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray answer;
    // Waiting also pushes out what write() has queued, so a large request keeps flowing here. The
    // loop stops at the first full line, on a time-out or when the connection ends.
    while (!answer.contains("\r\n") && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    // Without a CRLF indexOf() gives -1, and left() takes a negative length as 0, so a missing or
    // cut-off status line comes back empty.
    return answer.left(answer.indexOf("\r\n"));
}

// The anchors \A and \z hold the match to the whole text; a $ would let a trailing line feed
// through. A match is 44 characters long: the prefix of 4 and 40 lowercase hex digits.
const QRegularExpression nodeAddress(QStringLiteral("\\Avlm1[0-9a-f]{40}\\z"));

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not a test: it fills the table whose rows the slot of the same name, without the ending, is
// then run with.
class TestStandinNode : public QObject
{
    Q_OBJECT

private slots:
    void checksBasicAuth_data();
    void checksBasicAuth();
    void neverPrintsThePassword();
    void takesNoPasswordOnTheCommandLine();
    void answersGetBalance();
    void answersGetNewAddress();
    void sendLowersBalanceWithoutDrift();
    void reportsErrors_data();
    void reportsErrors();
    void acceptsOnlyPost();
    void headAnswerAsksTheClientToClose();
    void keepsConnectionsAlive();
    void logsOneLinePerRequest();
    void logLinesCannotBeForged_data();
    void logLinesCannotBeForged();
    void logsWhatASendPaid_data();
    void logsWhatASendPaid();
    void capsTheRequestBody_data();
    void capsTheRequestBody();
    void refusalKeepsTheConnectionInStep_data();
    void refusalKeepsTheConnectionInStep();
    void keepsAFreshCredentialsFile_data();
    void keepsAFreshCredentialsFile();
    void stopsCleanlyEvenAsTheFileAppears();
    void wantsACredentialsFilePath();
    void neverTouchesAnotherFile_data();
    void neverTouchesAnotherFile();
    void replacesAPairLeftByAKilledNode();
    void leavesAFilePutInItsPlace();
    void freesItsPortWhenItStops();
    void doesNotShareItsPort();
};

void TestStandinNode::checksBasicAuth_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");

    // The password holds a space and a colon of its own, so the pair must be split at the first
    // colon only: "alice" and "pa ss:w".
    QTest::newRow("right") << QByteArray("Basic " + QByteArray("alice:pa ss:w").toBase64()) << 200;
    QTest::newRow("wrong password") << QByteArray("Basic " + QByteArray("alice:pass").toBase64()) << 401;
    QTest::newRow("empty defaults") << openAuthorization << 401;
    QTest::newRow("missing") << QByteArray() << 401;
    QTest::newRow("not Basic") << QByteArray("Bearer abc") << 401;
}

void TestStandinNode::checksBasicAuth()
{
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The password goes in through the environment and the user name through the command line, so
    // this also tests that the node joins the two.
    environment.insert(QStringLiteral("STANDIN_NODE_RPC_PASSWORD"), QStringLiteral("pa ss:w"));
    StandinNode node;
    QVERIFY(node.start({QStringLiteral("--user"), QStringLiteral("alice")}, 0, environment));

    const HttpAnswer answer = exchange(node.port(), "POST", call("getbalance", "[]"), authorization);
    QCOMPARE(answer.status, status);
    // A 401 has to name the Basic scheme, as HTTP asks of such an answer, and has no body, not
    // even a JSON-RPC error.
    if (status == 401) {
        QCOMPARE(answer.authenticate, QByteArray("Basic realm=\"jsonrpc\""));
        QCOMPARE(answer.body, QByteArray());
    }
}

void TestStandinNode::neverPrintsThePassword()
{
    QTemporaryFile passwordFile;
    QVERIFY(passwordFile.open());
    // The file ends in a line feed, but the pair that is accepted below has none: the node must
    // drop it from the password.
    passwordFile.write("file-secret-7731\n");
    passwordFile.close();

    StandinNode node;
    QVERIFY(node.start({QStringLiteral("--user"), QStringLiteral("bob"),
                        QStringLiteral("--password-file"), passwordFile.fileName()}));
    const QByteArray right = "Basic " + QByteArray("bob:file-secret-7731").toBase64();
    QCOMPARE(exchange(node.port(), "POST", call("getbalance", "[]"), right).status, 200);
    QCOMPARE(exchange(node.port(), "POST", call("getbalance", "[]")).status, 401);

    // Three lines are the start line and one for each request. Checking before they are all out
    // would prove nothing about the lines still to come.
    QTRY_VERIFY(node.output().count('\n') >= 3);
    QVERIFY(!node.output().contains("file-secret-7731"));
    // mid(6) cuts off "Basic " and leaves the encoded pair, which gives the password away as
    // surely as the plain text does.
    QVERIFY(!node.output().contains(right.mid(6)));
}

// Any other account could read it there, in the process list.
void TestStandinNode::takesNoPasswordOnTheCommandLine()
{
    StandinNode node;
    QVERIFY(!node.start({QStringLiteral("--password"), QStringLiteral("cli-secret-4412")}));
    // The option must end the node with an error, and the message must not repeat the value, since
    // error output often ends up in logs.
    QVERIFY(node.exitCode() != 0);
    QVERIFY(!node.errorOutput().contains("cli-secret-4412"));
}

void TestStandinNode::answersGetBalance()
{
    StandinNode node;
    QVERIFY(node.start({QStringLiteral("--balance"), QStringLiteral("3.25")}));

    const HttpAnswer answer = rpc(node.port(), "getbalance");
    QCOMPARE(answer.status, 200);
    // 3.25 has an exact binary form, so the number read from the JSON can be compared for
    // equality.
    QCOMPARE(answer.json().value("result"), QJsonValue(3.25));
    QCOMPARE(answer.json().value("error"), QJsonValue(QJsonValue::Null));
    QCOMPARE(answer.json().value("id"), QJsonValue("t"));
}

void TestStandinNode::answersGetNewAddress()
{
    StandinNode node;
    QVERIFY(node.start());

    const QString first = rpc(node.port(), "getnewaddress").json().value("result").toString();
    const QString second = rpc(node.port(), "getnewaddress").json().value("result").toString();
    QVERIFY2(nodeAddress.match(first).hasMatch(), qPrintable(first));
    QVERIFY(nodeAddress.match(second).hasMatch());
    QVERIFY(first != second);
}

void TestStandinNode::sendLowersBalanceWithoutDrift()
{
    StandinNode node;
    QVERIFY(node.start({QStringLiteral("--balance"), QStringLiteral("1")}));
    const QByteArray address = rpc(node.port(), "getnewaddress").json().value("result").toString().toLatin1();

    // Ten payments of 0.1 must take a balance of 1 to exactly 0. Subtracting doubles would leave
    // about 1.4e-16, so this only holds if the node counts in whole units.
    for (int send = 0; send < 10; ++send) {
        const HttpAnswer answer = rpc(node.port(), "sendtoaddress", "[\"" + address + "\", 0.1]");
        QCOMPARE(answer.status, 200);
        QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9a-f]{64}\\z"))
                    .match(answer.json().value("result").toString())
                    .hasMatch());
    }
    QCOMPARE(rpc(node.port(), "getbalance").json().value("result"), QJsonValue(0));
    // With nothing left, even the smallest unit is too much. A remainder lost in rounding or a
    // balance allowed below zero would show here.
    QCOMPARE(rpc(node.port(), "sendtoaddress", "[\"" + address + "\", 0.00000001]").status, 500);
}

// The status follows the kind of failure: 400 for a body that is no usable call, 404 for an
// unknown method, 500 for a known method that refuses its parameters. The code inside the error
// object tells the cases apart further.
void TestStandinNode::reportsErrors_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");

    // The quotes are part of the value, so it can be pasted into params as a JSON string. Rows
    // that need a changed address build their own or cut the quotes off with mid(1, 44).
    const QByteArray address = "\"vlm1" + QByteArray(40, 'a') + '"';
    QTest::newRow("not JSON") << QByteArray("{\"method\":") << 400 << -32700;
    QTest::newRow("array") << QByteArray("[]") << 400 << -32600;
    QTest::newRow("no method") << QByteArray(R"({"params":[]})") << 400 << -32600;
    QTest::newRow("params not an array") << QByteArray(R"({"method":"getbalance","params":{}})") << 400 << -32600;
    QTest::newRow("unknown method") << call("dumpprivkey", "[]") << 404 << -32601;
    QTest::newRow("getbalance with parameters") << call("getbalance", "[1]") << 500 << -1;
    QTest::newRow("send with one parameter") << call("sendtoaddress", "[" + address + "]") << 500 << -1;
    QTest::newRow("send with wrong types") << call("sendtoaddress", "[1, " + address + "]") << 500 << -3;
    QTest::newRow("amount as a string") << call("sendtoaddress", "[" + address + ", \"1\"]") << 500 << -3;
    QTest::newRow("zero amount") << call("sendtoaddress", "[" + address + ", 0]") << 500 << -3;
    QTest::newRow("negative amount") << call("sendtoaddress", "[" + address + ", -1]") << 500 << -3;
    // 1e-9 is a tenth of the smallest unit, 0.00000001, and must be refused rather than sent as
    // zero.
    QTest::newRow("below one unit") << call("sendtoaddress", "[" + address + ", 1e-9]") << 500 << -3;
    // A node started without --balance holds 12.5, so this asks for one unit more than there is.
    QTest::newRow("above balance") << call("sendtoaddress", "[" + address + ", 12.50000001]") << 500 << -6;
    // In units this is about 1e308, still a finite double but far past a 64-bit integer. It has to
    // be compared with the balance before any conversion, and gets the same code as the row above.
    QTest::newRow("huge amount") << call("sendtoaddress", "[" + address + ", 1e300]") << 500 << -6;
    // A text with no likeness to an address gets -5, like the near misses below, each of which
    // breaks the form in one respect: a leading space, letter case, length or prefix.
    QTest::newRow("form default address") << call("sendtoaddress", "[\"Address\", 1]") << 500 << -5;
    QTest::newRow("address with spaces") << call("sendtoaddress", "[\" " + address.mid(1, 44) + "\", 1]") << 500 << -5;
    QTest::newRow("capital hex digits") << call("sendtoaddress", "[\"vlm1" + QByteArray(40, 'A') + "\", 1]") << 500 << -5;
    QTest::newRow("39 digits") << call("sendtoaddress", "[\"vlm1" + QByteArray(39, 'a') + "\", 1]") << 500 << -5;
    QTest::newRow("41 digits") << call("sendtoaddress", "[\"vlm1" + QByteArray(41, 'a') + "\", 1]") << 500 << -5;
    QTest::newRow("another prefix") << call("sendtoaddress", "[\"vlm2" + QByteArray(40, 'a') + "\", 1]") << 500 << -5;
}

void TestStandinNode::reportsErrors()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(int, code);

    StandinNode node;
    QVERIFY(node.start());
    const HttpAnswer answer = exchange(node.port(), "POST", body);

    QCOMPARE(answer.status, status);
    QCOMPARE(answer.json().value("result"), QJsonValue(QJsonValue::Null));
    QCOMPARE(answer.json().value("error").toObject().value("code").toInt(), code);
    QVERIFY(!answer.json().value("error").toObject().value("message").toString().isEmpty());
    // A refused call must leave the balance alone; this also shows that the node still answers
    // after bad input.
    QCOMPARE(rpc(node.port(), "getbalance").json().value("result"), QJsonValue(12.5));
}

void TestStandinNode::acceptsOnlyPost()
{
    StandinNode node;
    QVERIFY(node.start());
    for (const QByteArray verb : {"GET", "PUT", "DELETE"})
        QCOMPARE(exchange(node.port(), verb, QByteArray()).status, 405);
}

// The server library never ends a HEAD's connection itself, so its answer has to ask the
// client to.
void TestStandinNode::headAnswerAsksTheClientToClose()
{
    StandinNode node;
    QVERIFY(node.start());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), node.port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(requestHead("HEAD", "/") + "\r\n");
    QByteArray answer;
    // The answer to a HEAD has no body, so the blank line after the headers is its end.
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 405 "), answer.constData());
    QVERIFY2(answer.contains("\r\nConnection: close\r\n"), answer.constData());
    QVERIFY(answer.contains("\r\nAllow: POST\r\n"));
}

void TestStandinNode::keepsConnectionsAlive()
{
    StandinNode node;
    QVERIFY(node.start());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), node.port());
    QVERIFY(socket.waitForConnected(5000));

    const QByteArray request = rawPost("/", call("getbalance", "[]"));
    // Each round waits for the whole answer, known by the closing brace and line feed, before the
    // next request goes out on the same socket. An answer that stops short runs into the time-out
    // and fails the checks below.
    for (int round = 0; round < 3; ++round) {
        socket.write(request);
        QByteArray answer;
        while (!answer.endsWith("}\n") && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        QVERIFY(answer.contains("\"result\":12.5"));
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }
}

void TestStandinNode::logsOneLinePerRequest()
{
    StandinNode node;
    QVERIFY(node.start());
    rpc(node.port(), "getbalance");
    // The credentials here are ones the node refuses; the last check makes sure that they do not
    // turn up in the log either.
    exchange(node.port(), "POST", call("getbalance", "[]"), "Basic d3Jvbmc6d3Jvbmc=");

    QTRY_COMPARE(node.output().count('\n'), 3);
    // A refused request is logged without reading its body. Each connection is served on a
    // thread of its own, and a line is written once its answer is out, so the two lines may
    // come in either order.
    QList<QByteArray> lines = node.output().split('\n').mid(1, 2);
    if (lines.at(0).contains(" - 401"))
        lines.swapItemsAt(0, 1);
    QVERIFY2(lines.at(0).contains(" POST / getbalance 200"), node.output().constData());
    QVERIFY2(lines.at(1).contains(" POST / - 401"), node.output().constData());
    QVERIFY(!node.output().contains("d3Jvbmc6d3Jvbmc="));
}

// Log fields are parted by spaces and entries by line feeds, so both must be escaped inside a
// field. The backslash is escaped as well, or a client could send the four characters \x0a and
// have them look like an escaped line feed.
void TestStandinNode::logLinesCannotBeForged_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("logged");

    // Reads like a log line of its own. If the line feed before it came through, the log would
    // show a payment that never happened.
    const QByteArray forged = "2099-01-01T00:00:00Z POST / sendtoaddress 200";
    // The spaces become %20 because a bare space would end the target in the request line. The
    // node decodes them, so the log shows \x20. On a path other than "/" the method is logged as
    // "-".
    QTest::newRow("line feed in the path")
        << "/%0A" + QByteArray(forged).replace(' ', "%20") << call("getbalance", "[]")
        << QByteArray("/\\x0a2099-01-01T00:00:00Z\\x20POST\\x20/\\x20sendtoaddress\\x20200 - 404");
    // The doubled backslash puts the JSON escape \n into the body; it becomes a real line feed
    // only when the node parses the call.
    QTest::newRow("line feed in the RPC method")
        << QByteArray("/") << call("x\\n" + forged, "[]")
        << QByteArray("/ x\\x0a2099-01-01T00:00:00Z\\x20POST\\x20/\\x20sendtoaddress\\x20200 404");
    QTest::newRow("carriage return, escape and backslash in the path")
        << QByteArray("/%0D%1B%5C") << call("getbalance", "[]") << QByteArray("/\\x0d\\x1b\\x5c - 404");
    QTest::newRow("carriage return, escape and backslash in the RPC method")
        << QByteArray("/") << call("get\\r\\u001b[2J\\\\balance", "[]")
        << QByteArray("/ get\\x0d\\x1b[2J\\x5cbalance 404");
}

void TestStandinNode::logLinesCannotBeForged()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, logged);

    StandinNode node;
    QVERIFY(node.start());
    QVERIFY(!statusLineFor(node.port(), rawPost(target, body)).isEmpty());

    // The start line and one request line. A line feed that got through would split the entry and
    // make it three.
    QTRY_COMPARE(node.output().count('\n'), 2);
    const QByteArray line = node.output().split('\n').at(1);
    // The line begins with a time stamp that differs from run to run, so only what follows is
    // compared.
    QVERIFY2(line.endsWith(" POST " + logged), line.constData());
}

// Amounts are logged with eight decimals whatever way the call wrote them: 1e-8 becomes
// 0.00000001. The refused rows expect the line to end right after the status.
void TestStandinNode::logsWhatASendPaid_data()
{
    QTest::addColumn<QByteArray>("params");
    QTest::addColumn<QByteArray>("logged");

    const QByteArray address = "vlm1" + QByteArray(40, 'a');
    QTest::newRow("whole and fraction")
        << "[\"" + address + "\", 1.25]" << "sendtoaddress 200 " + address + " 1.25000000";
    QTest::newRow("smallest unit") << "[\"" + address + "\", 1e-8]"
                                   << "sendtoaddress 200 " + address + " 0.00000001";
    QTest::newRow("the whole balance") << "[\"" + address + "\", 12.5]"
                                       << "sendtoaddress 200 " + address + " 12.50000000";
    // The text holds an address prefix and an amount of its own, so a log that repeated it would
    // seem to show a payment.
    QTest::newRow("refused: not a node address")
        << QByteArray(R"(["vlm1 forged 1.00000000", 1])") << QByteArray("sendtoaddress 500");
    QTest::newRow("refused: more than the balance")
        << "[\"" + address + "\", 12.50000001]" << QByteArray("sendtoaddress 500");
}

// A payment the node made shows in its line; a refused one shows nothing of what was asked.
void TestStandinNode::logsWhatASendPaid()
{
    QFETCH(QByteArray, params);
    QFETCH(QByteArray, logged);

    StandinNode node;
    QVERIFY(node.start());
    rpc(node.port(), "sendtoaddress", params);

    QTRY_COMPARE(node.output().count('\n'), 2);
    const QByteArray line = node.output().split('\n').at(1);
    QVERIFY2(line.endsWith(" POST / " + logged), line.constData());
}

void TestStandinNode::capsTheRequestBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("status");

    const QByteArray badRequest("HTTP/1.1 400 Bad Request");
    const QByteArray tooLarge("HTTP/1.1 413 Payload Too Large");
    // A call padded with spaces past the cap would be answered if its body were read whole.
    const QByteArray paddedCall = call("getbalance", "[]") + QByteArray(3 * 1024 * 1024, ' ');
    for (const Framing framing : {Framing::Length, Framing::Chunked}) {
        const char *name = framing == Framing::Length ? "length" : "chunked";
        // Exactly 1048576 bytes are still allowed: the body reaches the JSON parser, which fails
        // on it, hence 400. One byte more gets 413, so the two rows pin down the limit from both
        // sides.
        QTest::addRow("%s, 1 MiB", name) << withBody(postHead, QByteArray(1024 * 1024, '{'), framing) << badRequest;
        QTest::addRow("%s, 1 MiB and a byte", name) << withBody(postHead, QByteArray(1024 * 1024 + 1, '{'), framing) << tooLarge;
        QTest::addRow("%s, a call padded to 3 MiB", name) << withBody(postHead, paddedCall, framing) << tooLarge;
        // Far larger than the growth capsTheRequestBody() allows, so a node that kept the whole
        // body in memory would be found out.
        QTest::addRow("%s, 64 MiB", name) << withBody(postHead, QByteArray(64 * 1024 * 1024, '{'), framing) << tooLarge;
    }
}

// Past the cap a body is refused, however it is framed, and never held whole.
void TestStandinNode::capsTheRequestBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, status);

    StandinNode node;
    QVERIFY(node.start());
    // Taken after the start, so that only what the request adds is counted. The bound of 8 MiB
    // leaves room for a body at the 1 MiB cap and for buffers, but not for the 64 MiB rows.
    const qint64 peakBefore = node.peakMemoryKiB();
    QCOMPARE(statusLineFor(node.port(), body), status);
    const qint64 grown = node.peakMemoryKiB() - peakBefore;
    QVERIFY2(grown < 8 * 1024, qPrintable(QStringLiteral("the node grew by %1 KiB").arg(grown)));
    // A new connection must still be served after the refusal, with the balance unchanged.
    QCOMPARE(rpc(node.port(), "getbalance").json().value("result"), QJsonValue(12.5));
}

// The last column tells how the connection must end up: false means that the next call on it is
// answered, true that the node closes it.
void TestStandinNode::refusalKeepsTheConnectionInStep_data()
{
    QTest::addColumn<QByteArray>("refused");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("closes");

    // Longer than what the server reads ahead, so an unread rest would still be waiting.
    const QByteArray body = call("getbalance", "[]") + QByteArray(64 * 1024, ' ');
    const QByteArray wrongUser = "Basic " + QByteArray("who:knows").toBase64();
    const QByteArray overTheCap(1024 * 1024 + 1, ' ');
    // A refused POST has its body read and thrown away; the next call on the connection is answered.
    QTest::newRow("wrong credentials") << withBody(requestHead("POST", "/", {}, wrongUser), body) << QByteArray("401") << false;
    QTest::newRow("wrong credentials, chunked")
        << withBody(requestHead("POST", "/", {}, wrongUser), body, Framing::Chunked) << QByteArray("401") << false;
    QTest::newRow("another path") << withBody(requestHead("POST", "/wallet"), body) << QByteArray("404") << false;
    QTest::newRow("over the cap") << withBody(postHead, overTheCap) << QByteArray("413") << false;
    QTest::newRow("over the cap, chunked") << withBody(postHead, overTheCap, Framing::Chunked) << QByteArray("413") << false;
    // The server library reads other methods' bodies partly or not at all; the node hangs up.
    QTest::newRow("PUT") << withBody(requestHead("PUT", "/"), body) << QByteArray("405") << true;
    QTest::newRow("DELETE, chunked") << withBody(requestHead("DELETE", "/"), body, Framing::Chunked) << QByteArray("405") << true;
    QTest::newRow("PUT, wrong credentials")
        << withBody(requestHead("PUT", "/", {}, wrongUser), body) << QByteArray("401") << true;
    // The body is well-formed multipart data; the content type alone makes this differ from an
    // ordinary POST to "/".
    QTest::newRow("form upload")
        << withBody(requestHead("POST", "/", "Content-Type: multipart/form-data; boundary=b\r\n"),
                    "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n" + body + "\r\n--b--\r\n")
        << QByteArray("400") << true;
    // Requests the server library answers before reading their bodies, or once it failed to
    // read them to the end: whatever they carried is still on the connection.
    QTest::newRow("broken chunk framing")
        << postHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body << QByteArray("400") << true;
    QTest::newRow("compressed body, not even valid")
        << withBody(requestHead("POST", "/", "Content-Encoding: gzip\r\n"), body) << QByteArray("415") << true;
    QTest::newRow("wrong credentials, compressed body")
        << withBody(requestHead("POST", "/", "Content-Encoding: gzip\r\n", wrongUser), body)
        << QByteArray("401") << true;
    QTest::newRow("unparsable range")
        << withBody(requestHead("POST", "/", "Range: bytes=x\r\n"), body) << QByteArray("416") << true;
    QTest::newRow("target past the library's limit")
        << withBody(requestHead("POST", "/" + QByteArray(9000, 'a')), body) << QByteArray("414") << true;
    QTest::newRow("header past the library's limit")
        << withBody(requestHead("POST", "/", "X-Padding: " + QByteArray(9000, 'a') + "\r\n"), body)
        << QByteArray("400") << true;
}

// What a refused request carried must never be read as the next request on its connection.
void TestStandinNode::refusalKeepsTheConnectionInStep()
{
    QFETCH(QByteArray, refused);
    QFETCH(QByteArray, status);
    QFETCH(bool, closes);

    StandinNode node;
    QVERIFY(node.start());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), node.port());
    QVERIFY(socket.waitForConnected(5000));
    // One request at a time, as the wallet sends them: the server library does not take
    // pipelined requests.
    socket.write(refused);
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.constData());
    if (closes) {
        // Well before the node's keep-alive time-out of 5 s would end the connection.
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 2000);
    } else {
        // With an empty body the refusal ends at its blank line, so the first byte read next must
        // belong to the next answer. That is why the check below can ask for its status line at
        // the very start.
        QVERIFY(answer.contains("\r\nContent-Length: 0\r\n"));
        socket.write(rawPost("/", call("getbalance", "[]")));
        QByteArray next;
        while (!next.endsWith("}\n") && socket.waitForReadyRead(5000))
            next += socket.readAll();
        QVERIFY2(next.startsWith("HTTP/1.1 200 OK\r\n"), next.constData());
        QVERIFY(next.endsWith("\"result\":12.5}\n"));
    }
    // The start line, the refused request and, if the connection stayed open, the second call. A
    // leftover body taken for a request would add a line of its own.
    QTRY_COMPARE(node.output().count('\n'), closes ? 2 : 3);
}

void TestStandinNode::keepsAFreshCredentialsFile_data()
{
    QTest::addColumn<int>("stopSignal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestStandinNode::keepsAFreshCredentialsFile()
{
    QFETCH(int, stopSignal);
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral(".rpc-credentials"));
    QByteArray previousPair;

    // The second start uses the same path, to show that the pair is made anew each time and that
    // the first stop left nothing in the way.
    for (int start = 0; start < 2; ++start) {
        StandinNode node;
        QVERIFY(node.start({QStringLiteral("--credentials-file"), path}));
        // Qt on Unix reports the owner's rights a second time as the current user's, so mode 0600
        // shows up as these four flags.
        QCOMPARE(QFile::permissions(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        const QByteArray pair = fileContents(path);
        QVERIFY2(QRegularExpression(QStringLiteral("\\Astandin:[0-9a-f]{64}\\z"))
                     .match(QString::fromLatin1(pair)).hasMatch(), pair.constData());
        QVERIFY(pair != previousPair);
        previousPair = pair;

        QCOMPARE(exchange(node.port(), "POST", call("getbalance", "[]"), "Basic " + pair.toBase64()).status, 200);
        // With a credentials file the default credentials must no longer be accepted.
        QCOMPARE(exchange(node.port(), "POST", call("getbalance", "[]")).status, 401);
        // mid(8) cuts off "standin:" and leaves the 64 digits of the password.
        QVERIFY(!node.output().contains(pair.mid(8)));

        QVERIFY(node.stop(stopSignal));
        QVERIFY(!QFile::exists(path));
    }
}

// The file must go whenever the stop comes, even in the moment it was just written.
void TestStandinNode::stopsCleanlyEvenAsTheFileAppears()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral(".rpc-credentials"));
    // The signal lands at a slightly different point of the start each time, so the test is
    // repeated to hit the narrow moment around the file's creation.
    for (int round = 0; round < 20; ++round) {
        // Started through QProcess directly, so that the test can send the signal as soon as the
        // path exists instead of waiting for the node to be ready.
        QProcess node;
        node.start(QStringLiteral(STANDIN_NODE_PATH),
                   {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--credentials-file"), path});
        QVERIFY(node.waitForStarted(5000));
        QDeadlineTimer deadline(5000);
        // Yields instead of sleeping: a sleep could let the moment right after the file's creation
        // pass.
        while (!QFile::exists(path) && !deadline.hasExpired())
            QThread::yieldCurrentThread();
        ::kill(pid_t(node.processId()), SIGTERM);
        QVERIFY(node.waitForFinished(5000));
        QVERIFY2(!QFile::exists(path), qPrintable(QStringLiteral("left behind in round %1").arg(round)));
    }
}

// An empty path, as an unset shell variable gives, must not start a node that takes the
// wallet's open defaults in place of a pair of its own.
void TestStandinNode::wantsACredentialsFilePath()
{
    StandinNode node;
    QVERIFY(!node.start({QStringLiteral("--credentials-file"), QString()}));
    // Code 2 marks a wrong command line; a path or port that cannot be used gives 1, as in
    // neverTouchesAnotherFile() and doesNotShareItsPort().
    QCOMPARE(node.exitCode(), 2);
    QCOMPARE(node.errorOutput(), QByteArray("standin-node: --credentials-file wants a path\n"));
}

// The node may replace only a regular file that holds exactly "standin:" and 64 lowercase hex
// digits. The file rows each miss that form, some by as little as a line feed or the letter case.
void TestStandinNode::neverTouchesAnotherFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("contents");

    const QByteArray hex64(64, 'a');
    QTest::newRow("notes") << "file" << QByteArray("groceries: milk, eggs\n");
    QTest::newRow("empty") << "file" << QByteArray();
    QTest::newRow("another user's pair") << "file" << "alice:" + hex64;
    QTest::newRow("the node's pair and a line feed") << "file" << "standin:" + hex64 + '\n';
    QTest::newRow("the node's user, a short password") << "file" << QByteArray("standin:abc");
    QTest::newRow("the node's user, capital hex") << "file" << "standin:" + QByteArray(64, 'A');
    QTest::newRow("a directory") << "directory" << QByteArray();
    // The target's contents have the right form, so the link itself must be the reason to refuse.
    QTest::newRow("a link to a pair of the node's form") << "link" << "standin:" + hex64;
    // Opening a FIFO for reading normally waits for a writer, so a node that looked at the
    // contents before the file type could hang here.
    QTest::newRow("a FIFO") << "fifo" << QByteArray();
}

void TestStandinNode::neverTouchesAnotherFile()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, contents);
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("notes.txt"));
    const QString linkTarget = directory.filePath(QStringLiteral("target"));
    // For a link the contents go into its target, and that is also the file compared at the end.
    const QString written = kind == QLatin1String("link") ? linkTarget : path;
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        QVERIFY(writeFile(written, contents));
    }
    if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(linkTarget, path));
    const QFileInfo before(path);

    StandinNode node;
    QVERIFY(!node.start({QStringLiteral("--credentials-file"), path}));
    QCOMPARE(node.exitCode(), 1);
    QCOMPARE(node.errorOutput(),
             "standin-node: " + QFile::encodeName(path)
                 + " holds something other than a credentials file this node wrote; it is left "
                   "as it is, choose another path\n");
    const QFileInfo after(path);
    QCOMPARE(after.isSymLink(), before.isSymLink());
    QCOMPARE(after.isDir(), before.isDir());
    QCOMPARE(after.isFile(), before.isFile());
    // Only these kinds have contents to compare; a directory has none, and reading the FIFO could
    // block.
    if (kind == QLatin1String("file") || kind == QLatin1String("link"))
        QCOMPARE(fileContents(written), contents);
}

// A node that was killed could not remove its file; the next start takes the path back.
void TestStandinNode::replacesAPairLeftByAKilledNode()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral(".rpc-credentials"));
    // Has exactly the form the node writes, 8 + 64 = 72 bytes, which is what allows it to be
    // replaced.
    const QByteArray leftPair = "standin:" + QByteArray(64, '7');
    QVERIFY(writeFile(path, leftPair));

    StandinNode node;
    QVERIFY(node.start({QStringLiteral("--credentials-file"), path}));
    const QByteArray pair = fileContents(path);
    QCOMPARE(pair.size(), leftPair.size());
    QVERIFY(pair != leftPair);
    // The file must hold the pair the running node really checks, not just a new text of the right
    // length.
    QCOMPARE(exchange(node.port(), "POST", call("getbalance", "[]"), "Basic " + pair.toBase64()).status, 200);
}

void TestStandinNode::leavesAFilePutInItsPlace()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral(".rpc-credentials"));
    StandinNode node;
    QVERIFY(node.start({QStringLiteral("--credentials-file"), path}));
    // Removing and writing again puts a different file at the same path. At its stop the node must
    // notice this and not delete by name alone.
    QVERIFY(QFile::remove(path));
    QVERIFY(writeFile(path, "written after the node started\n"));

    QVERIFY(node.stop(SIGTERM));
    QCOMPARE(fileContents(path), QByteArray("written after the node started\n"));
}

// A connection the node itself closed leaves its TIME_WAIT on the node's side of the port;
// a real node, which binds with SO_REUSEADDR alone, must still be able to take the port.
void TestStandinNode::freesItsPortWhenItStops()
{
    StandinNode node;
    QVERIFY(node.start());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), node.port());
    QVERIFY(socket.waitForConnected(5000));
    // Asking for the close in the request makes the node the side that closes first, and TIME_WAIT
    // stays with that side.
    socket.write(rawPost("/", call("getbalance", "[]"), "Connection: close\r\n"));
    QSignalSpy closedByTheNode(&socket, &QTcpSocket::disconnected);
    QVERIFY(closedByTheNode.wait(5000));
    QVERIFY(node.stop(SIGTERM));

    // On Unix QTcpServer sets SO_REUSEADDR before it binds, so it takes the port under the same
    // terms as a real node would.
    QTcpServer nextNode;
    QVERIFY2(nextNode.listen(QHostAddress::LocalHost, node.port()), qPrintable(nextNode.errorString()));
}

// A second node started on a taken port must fail, not quietly take half of the calls.
void TestStandinNode::doesNotShareItsPort()
{
    StandinNode first;
    QVERIFY(first.start());
    StandinNode second;
    // Sockets that both set SO_REUSEPORT could bind the same port, and Linux would spread
    // connections over them; the second start has to fail instead.
    QVERIFY(!second.start({}, first.port()));
    QCOMPARE(second.errorOutput(),
             QByteArray("standin-node: cannot listen on 127.0.0.1:" + QByteArray::number(first.port()) + '\n'));
    QCOMPARE(second.exitCode(), 1);
}

// Makes a main() with a QCoreApplication, which gives the sockets and processes an event loop
// without needing a display. The .moc file is included because the Q_OBJECT class is defined in
// this source file rather than in a header.
QTEST_GUILESS_MAIN(TestStandinNode)
#include "tst_standinnode.moc"
