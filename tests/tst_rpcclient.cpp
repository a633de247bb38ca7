/*
 * Drives RPCClient against an HTTP server scripted by the tests and checks both ends: the raw
 * request bytes the server recorded, and the response or error signals the client gave. init()
 * makes a fresh server and cleanup() drops it; in between NodeEndpoint holds its port, which is
 * how a client finds it without being told. A call makes progress while a spy or a QTRY macro runs
 * the event loop, so the tests wait before they compare. One test leaves RPCClient aside and
 * compares two network access managers, one plain and one going through NodeTunnels.
 */
#include "floodingnode.h"
#include "nodecredentials.h"
#include "nodeendpoint.h"
#include "nodetunnels.h"
#include "oneshotbody.h"
#include "recordingserver.h"
#include "rpcclient.h"
#include "testenvironment.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <unistd.h>
#include <memory>

// Qt Test calls init() and cleanup() around each data row, so a row starts with a server that has
// recorded nothing and has no responder left over from the row before.
class TestRpcClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sendsExactRequest_data();
    void sendsExactRequest();
    void signsWithCurrentCredentials_data();
    void signsWithCurrentCredentials();
    void deliversReply_data();
    void deliversReply();
    void reportsUnreachableNode();
    void reportsConnectionClosedMidReply();
    void endsCallsInTheOrderTheyFinish();
    void callsBeyondTheConnectionsLeaveInTheOrderMade_data();
    void callsBeyondTheConnectionsLeaveInTheOrderMade();
    void refusesRedirects_data();
    void refusesRedirects();
    void neverSendsACallTwice_data();
    void neverSendsACallTwice();
    void checkedConnectionsChangeNothingTheToolkitDoes_data();
    void checkedConnectionsChangeNothingTheToolkitDoes();
    void endlessReplyIsCutOff_data();
    void endlessReplyIsCutOff();

private:
    // Made by init() and deleted by cleanup(). Null in a test that deleted it to get a port
    // without a listener; deleting null in cleanup() then does nothing.
    RecordingServer *server = nullptr;
};

namespace {

// Sends one call and returns the raw request the server got for it, header and body together. The
// spy is attached before the call leaves, so an early arrival still counts. After five seconds
// without a request the result is an empty array, on which the callers' comparisons fail. The
// node's answer is not waited for.
QByteArray waitForRequest(RecordingServer &server, RPCClient &client, const QString &method,
                          const QJsonArray &params)
{
    QSignalSpy received(&server, &RecordingServer::requestReceived);
    client.sendRPCRequest(method, params);
    if (!received.wait(5000))
        return QByteArray();
    return server.requests().last();
}

// What the toolkit made of one exchange with the node, and what the node was sent.
struct Outcome
{
    QNetworkReply::NetworkError error;
    QString errorText;
    // Stays an invalid variant when no status line came back, as when the connection closes at
    // once, and that compares unequal to a real status.
    QVariant status;
    QByteArray body;
    QByteArray request;
};

// A call as the client makes it, through the given access manager.
Outcome exchange(QNetworkAccessManager &manager, const RecordingServer *server)
{
    // Both managers under comparison get these same bytes and headers, so a difference between two
    // outcomes comes from the manager.
    const QByteArray body = R"({"id":"velmor_gui","method":"getbalance","params":[]})";
    QNetworkRequest request(NodeEndpoint::url());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // Qt reads the body from the device as it sends instead of copying it first. It cannot learn
    // the size of a sequential device by itself, which is why the Content-Length above has to be
    // set along with this.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    request.setRawHeader("Authorization", "Basic YWxpY2U6czNjcmV0");
    // A 3xx answer then ends the reply as it stands, so the 301 and 307 rows compare the node's
    // own answer and the Location is not visited.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    auto *device = new OneShotBody(body);
    std::unique_ptr<QNetworkReply> reply(manager.post(request, device));
    // post() does not take ownership of the device, and the device must live until the upload is
    // over. As a child of the reply it goes when the reply does.
    device->setParent(reply.get());
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    // A reply that is already finished will not emit the signal again, so that is asked first;
    // waiting alone would then run out the ten seconds.
    if (!reply->isFinished() && !finished.wait(10000))
        return {QNetworkReply::TimeoutError, QStringLiteral("did not finish"), {}, {}, {}};
    // The server pointer is null when nobody listens, and the request then counts as empty.
    // Exchanges run one after the other, so the last recorded request is the one just made.
    const QByteArray received = server && !server->requests().isEmpty() ? server->requests().last()
                                                                        : QByteArray();
    return {reply->error(), reply->errorString(),
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute), reply->readAll(), received};
}

} // namespace

void TestRpcClient::initTestCase()
{
    isolateSettings();
}

void TestRpcClient::init()
{
    server = new RecordingServer(0, this);
    // The client looks the port up when it sends, not when it is built: endlessReplyIsCutOff()
    // changes it between two calls of one client, and the second call goes to the new port.
    NodeEndpoint::setPortForTesting(server->port());
}

void TestRpcClient::cleanup()
{
    delete server;
    // The override outlives the server, so it is put back to 0 and the next row does not start
    // with the port of a server that is gone.
    NodeEndpoint::setPortForTesting(0);
}

// The body is compared byte for byte, so the indentation, the order of the keys and the final
// newline are part of what is fixed here, not just the JSON value.
void TestRpcClient::sendsExactRequest_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QJsonArray>("params");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("getbalance without parameters")
        << "getbalance" << QJsonArray()
        << QByteArray("{\n"
                      "    \"id\": \"velmor_gui\",\n"
                      "    \"jsonrpc\": \"1.0\",\n"
                      "    \"method\": \"getbalance\",\n"
                      "    \"params\": [\n"
                      "    ]\n"
                      "}\n");
    // The leading space must survive, the quotes must be escaped once, and 1.25 must arrive as a
    // number rather than as a string.
    QTest::newRow("sendtoaddress keeps order and types")
        << "sendtoaddress" << QJsonArray{QStringLiteral(" vlm1 \"x\""), 1.25}
        << QByteArray("{\n"
                      "    \"id\": \"velmor_gui\",\n"
                      "    \"jsonrpc\": \"1.0\",\n"
                      "    \"method\": \"sendtoaddress\",\n"
                      "    \"params\": [\n"
                      "        \" vlm1 \\\"x\\\"\",\n"
                      "        1.25\n"
                      "    ]\n"
                      "}\n");
}

void TestRpcClient::sendsExactRequest()
{
    QFETCH(QString, method);
    QFETCH(QJsonArray, params);
    QFETCH(QByteArray, body);

    RPCClient client;
    const QByteArray request = waitForRequest(*server, client, method, params);

    // A request that did not arrive is an empty array and fails here, before the headers are
    // looked at.
    QVERIFY(request.startsWith("POST / HTTP/1.1\r\n"));
    QCOMPARE(RecordingServer::header(request, "Content-Type"), QByteArray("application/json"));
    // The client was given no credentials, and the header is still sent: it is the one for an
    // empty user name and an empty password, as in the "empty" row of the next test.
    QCOMPARE(RecordingServer::header(request, "Authorization"), QByteArray("Basic Og=="));
    QCOMPARE(RecordingServer::header(request, "Host"), "127.0.0.1:" + QByteArray::number(server->port()));
    // The length counts bytes of the expected text, so it would differ if the client measured
    // another form of the body than the one it sends.
    QCOMPARE(RecordingServer::header(request, "Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(RecordingServer::bodyOf(request), body);
}

void TestRpcClient::signsWithCurrentCredentials_data()
{
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("empty") << "" << "" << QByteArray("Basic Og==");
    // A colon inside the password goes through unescaped; in Basic authentication the first colon
    // is the one that separates the two parts.
    QTest::newRow("user and password") << "alice" << "s3cret:x" << QByteArray("Basic YWxpY2U6czNjcmV0Ong=");
    // The expected value is worked out at run time because the bytes of the accented letters
    // depend on the local 8-bit encoding.
    QTest::newRow("non-ASCII, local 8-bit")
        << QString::fromUtf8("jürgen") << QString::fromUtf8("pässwort")
        << "Basic " + QString::fromUtf8("jürgen:pässwort").toLocal8Bit().toBase64();
}

void TestRpcClient::signsWithCurrentCredentials()
{
    QFETCH(QString, userName);
    QFETCH(QString, password);
    QFETCH(QByteArray, header);

    // Declared before the client and so destroyed after it, since the client is handed a pointer
    // to it.
    NodeCredentials credentials;
    credentials.useEnteredForThisRun({userName, password});
    RPCClient client;
    client.setCredentials(&credentials);
    const QByteArray request = waitForRequest(*server, client, QStringLiteral("getbalance"), {});

    QCOMPARE(RecordingServer::header(request, "Authorization"), header);
}

// An empty expectedError marks a row that must end in a response, and expectedObject is compared
// in those rows alone. The other rows must end in an error whose text contains expectedError.
void TestRpcClient::deliversReply_data()
{
    QTest::addColumn<QByteArray>("rawReply");
    QTest::addColumn<QJsonObject>("expectedObject");
    QTest::addColumn<QString>("expectedError");

    const QJsonObject nullReply{{"result", QJsonValue::Null},
                                {"error", QJsonValue::Null},
                                {"id", "velmor_gui"}};
    QTest::newRow("200 with an object")
        << RecordingServer::httpResponse(200, R"({"result":null,"error":null,"id":"velmor_gui"})")
        << nullReply << QString();
    // A 200 is a response whatever its body holds. This row and the next two have nothing that
    // parses as a JSON object, and each is delivered as an empty object instead of as an error.
    QTest::newRow("200 with an empty body")
        << RecordingServer::httpResponse(200, "") << QJsonObject() << QString();
    QTest::newRow("200 with a JSON array")
        << RecordingServer::httpResponse(200, "[1,2,3]") << QJsonObject() << QString();
    QTest::newRow("200 with broken JSON")
        << RecordingServer::httpResponse(200, R"({"result": 12.5)") << QJsonObject() << QString();
    QTest::newRow("401") << RecordingServer::httpResponse(401, "", "WWW-Authenticate: Basic realm=\"jsonrpc\"\r\n")
                         << QJsonObject() << "Host requires authentication";
    // What follows "server replied:" is the reason phrase of the status line, so this text depends
    // on the phrase the test server writes for 400.
    QTest::newRow("400, just past the redirects")
        << RecordingServer::httpResponse(400, R"({"result":7})") << QJsonObject()
        << "server replied: Status";
    QTest::newRow("404") << RecordingServer::httpResponse(404, R"({"result":null})")
                         << QJsonObject() << "server replied: Not Found";
    // The body is valid JSON with a result in it, but the status decides: it must come out as an
    // error and not as a response.
    QTest::newRow("500 with a JSON body")
        << RecordingServer::httpResponse(500, R"({"result":3,"error":{"code":-6}})")
        << QJsonObject() << "server replied: Internal Server Error";
}

void TestRpcClient::deliversReply()
{
    QFETCH(QByteArray, rawReply);
    QFETCH(QJsonObject, expectedObject);
    QFETCH(QString, expectedError);

    // The reply is captured by value because the server keeps the responder until cleanup(), after
    // the locals of this function are gone.
    server->setResponder([rawReply](const QByteArray &) { return rawReply; });
    RPCClient client;
    QSignalSpy responses(&client, &RPCClient::rpcResponseReceived);
    QSignalSpy errors(&client, &RPCClient::rpcErrorOccurred);
    client.sendRPCRequest(QStringLiteral("getbalance"), {});

    // Waiting for the sum lets a signal of the wrong kind fail at once in the branch below instead
    // of running into the timeout. The pause after it gives a second signal for the same call time
    // to show up.
    QTRY_COMPARE(responses.size() + errors.size(), 1);
    QTest::qWait(50);
    QCOMPARE(responses.size() + errors.size(), 1);
    if (expectedError.isEmpty()) {
        QCOMPARE(responses.size(), 1);
        QCOMPARE(responses.first().first().toJsonObject(), expectedObject);
    } else {
        QCOMPARE(errors.size(), 1);
        // The toolkit's full text may also name the URL, whose port changes from run to run, so a
        // part of it is looked for.
        const QString error = errors.first().first().toString();
        QVERIFY2(error.contains(expectedError), qPrintable(error));
    }
}

void TestRpcClient::reportsUnreachableNode()
{
    // A port that was in use a moment ago and has just been freed is one where a connection
    // attempt is refused.
    const quint16 closedPort = server->port();
    delete server;
    // Without this cleanup() would delete the server a second time.
    server = nullptr;

    RPCClient client;
    QSignalSpy errors(&client, &RPCClient::rpcErrorOccurred);
    QSignalSpy responses(&client, &RPCClient::rpcResponseReceived);
    NodeEndpoint::setPortForTesting(closedPort);
    client.sendRPCRequest(QStringLiteral("getbalance"), {});
    QCOMPARE(errors.size(), 0); // never from inside the call itself

    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Connection refused"));
    QCOMPARE(responses.size(), 0);
}

void TestRpcClient::reportsConnectionClosedMidReply()
{
    // The header promises 100 bytes and 10 follow, so the body ends 90 bytes short. The part that
    // came must not be delivered as a response beside the error.
    server->setResponder([](const QByteArray &) {
        return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":");
    });
    RPCClient client;
    QSignalSpy errors(&client, &RPCClient::rpcErrorOccurred);
    QSignalSpy responses(&client, &RPCClient::rpcResponseReceived);
    client.sendRPCRequest(QStringLiteral("getbalance"), {});

    QTRY_COMPARE(errors.size(), 1);
    QTest::qWait(50);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(responses.size(), 0);
}

void TestRpcClient::endsCallsInTheOrderTheyFinish()
{
    // No responder is set, so the server holds the requests until answer() is called with a
    // request's index. The three calls are identical, which makes it unimportant which of them
    // arrived as request 0.
    RPCClient client;
    QSignalSpy responses(&client, &RPCClient::rpcResponseReceived);
    QSignalSpy errors(&client, &RPCClient::rpcErrorOccurred);
    for (int call = 0; call < 3; ++call)
        client.sendRPCRequest(QStringLiteral("getbalance"), {});
    QTRY_COMPARE(server->requests().size(), 3);

    const auto answerWith = [this](int index, int result) {
        server->answer(index, RecordingServer::httpResponse(
                                  200, "{\"result\":" + QByteArray::number(result) + '}'));
    };
    answerWith(2, 30);
    // Waiting for the signal before the next answer goes out fixes the order. Answers sent
    // together on separate connections could be read in another order.
    QTRY_COMPARE(responses.size(), 1);
    server->answer(0, RecordingServer::httpResponse(500, ""));
    QTRY_COMPARE(errors.size(), 1);
    answerWith(1, 10);
    QTRY_COMPARE(responses.size(), 2);

    // Request 2 was answered first with 30 and request 1 last with 10, so the results come in the
    // order of the answers, not of the requests.
    QCOMPARE(responses.at(0).first().toJsonObject().value("result").toInt(), 30);
    QCOMPARE(responses.at(1).first().toJsonObject().value("result").toInt(), 10);
    QTest::qWait(50);
    QCOMPARE(responses.size() + errors.size(), 3);
}

void TestRpcClient::callsBeyondTheConnectionsLeaveInTheOrderMade_data()
{
    QTest::addColumn<bool>("signedByTheOwner");
    QTest::newRow("unsigned") << false;
    QTest::newRow("signed with an entered pair") << true;
}

// Ten calls, each told apart by its parameter, while the node holds every answer: six go at
// once, the toolkit's limit, in whatever order their connections make it; each answer then
// lets exactly the oldest waiting call go.
void TestRpcClient::callsBeyondTheConnectionsLeaveInTheOrderMade()
{
    QFETCH(bool, signedByTheOwner);

    NodeCredentials credentials;
    credentials.useEnteredForThisRun({QStringLiteral("alice"), QStringLiteral("s3cret")});
    RPCClient client;
    if (signedByTheOwner)
        client.setCredentials(&credentials);
    constexpr int calls = 10;
    constexpr int onTheWire = 6;
    // The parameter is the call's number, 0 to 9, and is what callOf() reads back from the
    // recorded body.
    for (int call = 0; call < calls; ++call)
        client.sendRPCRequest(QStringLiteral("getbalance"), {call});

    // Maps a position in the server's list to the number of the call that arrived there. A first
    // parameter that is not a number gives -1, which no call uses.
    const auto callOf = [this](int request) {
        const QJsonDocument body = QJsonDocument::fromJson(RecordingServer::bodyOf(server->requests().at(request)));
        return body.object().value(QStringLiteral("params")).toArray().first().toInt(-1);
    };
    QTRY_COMPARE(server->requests().size(), onTheWire);
    // Reaching six does not show that it stops there; the pause gives a seventh request time to
    // arrive.
    QTest::qWait(100);
    QCOMPARE(server->requests().size(), onTheWire);
    QList<int> firstToLeave;
    for (int request = 0; request < onTheWire; ++request)
        firstToLeave.append(callOf(request));
    std::sort(firstToLeave.begin(), firstToLeave.end());
    QCOMPARE(firstToLeave, (QList<int>{0, 1, 2, 3, 4, 5}));

    // In the first round next is 6: request 0 is answered, a seventh request must arrive, and it
    // must carry call 6. In the last round request 3 is answered and call 9 follows. Waiting
    // inside the loop frees one connection at a time, which is what makes the order predictable.
    for (int next = onTheWire; next < calls; ++next) {
        server->answer(next - onTheWire, RecordingServer::httpResponse(200, R"({"result":1})"));
        QTRY_COMPARE(server->requests().size(), next + 1);
        QCOMPARE(callOf(next), next);
    }
}

void TestRpcClient::refusesRedirects_data()
{
    QTest::addColumn<int>("status");
    // 300 and 399 are the two ends of the redirect range; the first status past it, 400, has its
    // row in deliversReply_data().
    for (int status : {300, 301, 302, 303, 307, 308, 399})
        QTest::addRow("%d", status) << status;
}

void TestRpcClient::refusesRedirects()
{
    QFETCH(int, status);

    // A second server stands where the redirect points. Both servers offer a result of 99, so a
    // body taken from either would show up as a response.
    RecordingServer elsewhere;
    // The toolkit itself treats some of these as plain answers: a body the client read would
    // be taken for the node's.
    elsewhere.setResponder([](const QByteArray &) {
        return RecordingServer::httpResponse(200, R"({"result":99})");
    });
    const QByteArray location = "Location: http://127.0.0.1:"
                                + QByteArray::number(elsewhere.port()) + "/\r\n";
    server->setResponder([status, location](const QByteArray &) {
        return RecordingServer::httpResponse(status, R"({"result":99})", location);
    });

    RPCClient client;
    QSignalSpy errors(&client, &RPCClient::rpcErrorOccurred);
    QSignalSpy responses(&client, &RPCClient::rpcResponseReceived);
    client.sendRPCRequest(QStringLiteral("sendtoaddress"), {QStringLiteral("vlm1"), 1.0});

    QTRY_COMPARE(errors.size(), 1);
    QVERIFY(errors.first().first().toString().contains(QStringLiteral("redirect")));
    // A redirect that was followed after the error would need a moment to reach the other server,
    // so its request list is read after a pause.
    QTest::qWait(100);
    QCOMPARE(responses.size(), 0);
    QCOMPARE(errors.size(), 1);
    QVERIFY(elsewhere.requests().isEmpty());
}

void TestRpcClient::neverSendsACallTwice_data()
{
    QTest::addColumn<QByteArray>("answer");

    // An empty answer closes the connection without a byte, unlike std::nullopt, with which the
    // server keeps the request open.
    QTest::newRow("closes without answering") << QByteArray();
    QTest::newRow("answers with bytes that are not HTTP") << QByteArray("garbage\r\n\r\n");
}

// The node may already have carried out a send whose answer got lost; sending the same
// call again could pay twice.
void TestRpcClient::neverSendsACallTwice()
{
    QFETCH(QByteArray, answer);

    server->setResponder([answer](const QByteArray &) { return answer; });
    RPCClient client;
    QSignalSpy errors(&client, &RPCClient::rpcErrorOccurred);
    QSignalSpy responses(&client, &RPCClient::rpcResponseReceived);
    client.sendRPCRequest(QStringLiteral("sendtoaddress"), {QStringLiteral("vlm1"), 5.0});

    QTRY_COMPARE(errors.size(), 1);
    // A resend would come after the first connection failed, so the server is given time to record
    // one. Its count is what proves the point, since the client's signals look the same after one
    // send or two.
    QTest::qWait(200);
    QCOMPARE(server->requests().size(), 1);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(responses.size(), 0);
    QCOMPARE(errors.first().first().toString(),
             QStringLiteral("The node closed the connection without a valid answer; "
                            "the call was not sent again"));
}

void TestRpcClient::checkedConnectionsChangeNothingTheToolkitDoes_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("nodeListens");

    const QByteArray json = R"({"result":12.5,"error":null,"id":"velmor_gui"})";
    QTest::newRow("200 with a body") << RecordingServer::httpResponse(200, json) << true;
    QTest::newRow("200 with an empty body") << RecordingServer::httpResponse(200, "") << true;
    // Without a length the close is what marks the end of the body, so here it must count as a
    // complete reply, not as a broken one.
    QTest::newRow("200 without Content-Length, ended by closing")
        << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + json << true;
    // The chunks hold 5 and 2 bytes and join to {"a":1}; the chunk of size 0 ends the body.
    QTest::newRow("200 chunked")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n")
        << true;
    QTest::newRow("401 with a challenge")
        << RecordingServer::httpResponse(401, "", "WWW-Authenticate: Basic realm=\"jsonrpc\"\r\n") << true;
    QTest::newRow("401 without a challenge") << RecordingServer::httpResponse(401, "") << true;
    QTest::newRow("400") << RecordingServer::httpResponse(400, json) << true;
    QTest::newRow("404") << RecordingServer::httpResponse(404, json) << true;
    QTest::newRow("500 with a body") << RecordingServer::httpResponse(500, json) << true;
    QTest::newRow("301 elsewhere")
        << RecordingServer::httpResponse(301, json, "Location: http://127.0.0.1:1/\r\n") << true;
    QTest::newRow("307 elsewhere")
        << RecordingServer::httpResponse(307, json, "Location: http://127.0.0.1:1/\r\n") << true;
    QTest::newRow("closed before a status") << QByteArray() << true;
    QTest::newRow("closed in the header") << QByteArray("HTTP/1.1 200 OK\r\nContent-Le") << true;
    QTest::newRow("closed mid-body")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":") << true;
    QTest::newRow("not HTTP") << QByteArray("garbage\r\n\r\n") << true;
    QTest::newRow("nobody listens") << QByteArray() << false;
}

// The same node behaviour through the plain toolkit and through a connection checked on
// the way: the same request bytes, error code, error text, status and body.
void TestRpcClient::checkedConnectionsChangeNothingTheToolkitDoes()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, nodeListens);

    // A moment after the request, so that the toolkit has seen its own last byte leave: it
    // races that against an answer and a close arriving at once, and may resend or fail.
    server->setResponder([](const QByteArray &) { return std::nullopt; });
    // The server is also the context of the connection and of the timer, so both are dropped with
    // it and no late answer is sent through a deleted server.
    connect(server, &RecordingServer::requestReceived, server, [this, answer](int request) {
        QTimer::singleShot(50, server, [this, answer, request] { server->answer(request, answer); });
    });
    // The port stays set in NodeEndpoint, so both exchanges below run into the same closed port.
    if (!nodeListens) {
        delete server;
        server = nullptr;
    }
    QNetworkAccessManager plain;
    NodeTunnels tunnels;
    QNetworkAccessManager checked;
    // The proxy is the one difference between the two managers. The tunnels are declared before
    // the manager that uses them and so outlive it.
    checked.setProxy(tunnels.proxyFor(NodeCredentials::ownAccount()));

    const Outcome expected = exchange(plain, server);
    const Outcome ours = exchange(checked, server);

    // These are the raw bytes, so a request line or Host header altered on account of the proxy
    // would show here.
    QCOMPARE(ours.request, expected.request);
    QCOMPARE(ours.error, expected.error);
    QCOMPARE(ours.errorText, expected.errorText);
    QCOMPARE(ours.status, expected.status);
    QCOMPARE(ours.body, expected.body);
    QVERIFY(!tunnels.refusalSince(0));
}

void TestRpcClient::endlessReplyIsCutOff_data()
{
    QTest::addColumn<FloodingNode::Fault>("fault");
    QTest::newRow("a body that does not end") << FloodingNode::Fault::EndlessBody;
    QTest::newRow("a header that does not end") << FloodingNode::Fault::EndlessHeader;
    QTest::newRow("a header that does not end after an interim one")
        << FloodingNode::Fault::EndlessHeaderAfterInterim;
    QTest::newRow("a chunk size line that does not end") << FloodingNode::Fault::EndlessChunkLine;
}

// The call ends as a failed call, having taken little of what the node poured out, and the
// next call still leaves and is answered.
void TestRpcClient::endlessReplyIsCutOff()
{
    QFETCH(FloodingNode::Fault, fault);
    constexpr qint64 pouredAtMost = 256 * 1024 * 1024;
    FloodingNode faulty(fault, pouredAtMost);
    // Takes the place of the port init() set. The ordinary server keeps running and is used again
    // for the second call.
    NodeEndpoint::setPortForTesting(faulty.port());
    NodeCredentials credentials;
    credentials.useEnteredForThisRun({QStringLiteral("alice"), QStringLiteral("s3cret")});
    RPCClient client;
    client.setCredentials(&credentials);
    QSignalSpy responses(&client, &RPCClient::rpcResponseReceived);
    QSignalSpy errors(&client, &RPCClient::rpcErrorOccurred);

    client.sendRPCRequest(QStringLiteral("getbalance"), {});
    // Twenty seconds instead of the macro's usual five, as the node may pour out a good deal
    // before the cut.
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 20000);
    QCOMPARE(responses.size(), 0);
    // Cut in the body, the toolkit's own text for a close there; before any status, ours.
    const QString expected =
        fault == FloodingNode::Fault::EndlessBody        ? QStringLiteral("Operation canceled")
        : fault == FloodingNode::Fault::EndlessChunkLine ? QStringLiteral("Connection closed")
                                                         : QStringLiteral("The node closed the connection without a valid "
                                                                          "answer; the call was not sent again");
    // Both header faults, with and without an interim answer before them, fall to the last text,
    // because the final status line's header was not complete when the cut came.
    QCOMPARE(errors.first().first().toString(), expected);
    // The kernel's socket buffers on the way hold some MiB of it; the program's memory is
    // measured by the benchmark (reply-memory).
    QVERIFY2(faulty.bytesSent() < pouredAtMost / 8, qPrintable(QString::number(faulty.bytesSent())));

    // The same client is used again, now towards the ordinary server, to show that the cut call
    // left nothing behind that blocks the next one. The error count stays at 1, from the first
    // call.
    server->setResponder([](const QByteArray &) { return RecordingServer::httpResponse(200, R"({"result":7})"); });
    NodeEndpoint::setPortForTesting(server->port());
    client.sendRPCRequest(QStringLiteral("getbalance"), {});
    QTRY_COMPARE(responses.size(), 1);
    QCOMPARE(responses.first().first().toJsonObject().value(QStringLiteral("result")).toInt(), 7);
    QCOMPARE(errors.size(), 1);
}

// This main creates a QCoreApplication, so the tests need no display. The class is defined in a
// source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestRpcClient)
#include "tst_rpcclient.moc"

