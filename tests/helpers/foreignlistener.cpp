// Listens on an address and port as another account, the way a stranger on the same machine
// could, until it is killed. Started as root, it first becomes that account for good.
//
//   foreignlistener <account> <address> <port> [--linger]
//
// The address "any" is the dual-stack wildcard; port 0 picks a free port. Standard output,
// one line each: "listening <port> <uid>" once it listens, "accepted" for every connection,
// "request <base64>" for every whole HTTP request, which it answers with a made-up balance
// as an impostor of the node would; "failed <reason>" (and exit status 1) when it cannot
// start. With --linger it stops listening as soon as it accepts its first connection
// ("stopped listening") and keeps that connection open after answering, as HTTP/1.1
// allows: a stranger who leaves an idle connection behind for the client to reuse.

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int fail(const QByteArray &reason)
{
    say("failed " + reason);
    return 1;
}

// Drops every group and then the user id, so nothing of root is left to take back.
bool becomeAccount(const passwd &account)
{
    if (getuid() == account.pw_uid && geteuid() == account.pw_uid)
        return true;
    return setgroups(0, nullptr) == 0 && setgid(account.pw_gid) == 0
           && setuid(account.pw_uid) == 0 && setuid(0) != 0;
}

// The whole request once its headers and the body they announce have arrived.
std::optional<QByteArray> wholeRequest(const QByteArray &received)
{
    const qsizetype headerEnd = received.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return std::nullopt;
    qsizetype bodyLength = 0;
    for (const QByteArray &line : received.left(headerEnd).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            bodyLength = line.mid(colon + 1).trimmed().toLongLong();
    }
    if (received.size() < headerEnd + 4 + bodyLength)
        return std::nullopt;
    return received.left(headerEnd + 4 + bodyLength);
}

QByteArray madeUpBalance(const QByteArray &request, bool keepOpen)
{
    const QJsonObject call = QJsonDocument::fromJson(request.mid(request.indexOf("\r\n\r\n") + 4))
                                 .object();
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("result"), 99999},
                                                      {QStringLiteral("error"), QJsonValue()},
                                                      {QStringLiteral("id"), call.value("id")}})
                                .toJson(QJsonDocument::Compact);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
           + QByteArray(keepOpen ? "" : "Connection: close\r\n")
           + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

void serve(QTcpSocket *connection, bool keepOpen)
{
    say("accepted");
    QObject::connect(connection, &QTcpSocket::readyRead, connection,
                     [connection, keepOpen, received = QByteArray()]() mutable {
                         received += connection->readAll();
                         const std::optional<QByteArray> request = wholeRequest(received);
                         if (!request)
                             return;
                         received.remove(0, request->size());
                         say("request " + request->toBase64());
                         connection->write(madeUpBalance(*request, keepOpen));
                         if (!keepOpen)
                             connection->disconnectFromHost();
                     });
    QObject::connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
}

// "any" is the dual-stack wildcard; "::" alone takes IPv6 connections only.
QHostAddress listeningAddress(const char *argument)
{
    const QString text = QString::fromLocal8Bit(argument);
    return text == QLatin1String("any") ? QHostAddress(QHostAddress::Any) : QHostAddress(text);
}

} // namespace

int main(int argc, char *argv[])
{
    const bool linger = argc == 5 && QByteArray(argv[4]) == "--linger";
    if (argc != 4 && !linger)
        return fail("usage: foreignlistener <account> <address> <port> [--linger]");
    const passwd *account = getpwnam(argv[1]);
    if (!account)
        return fail("no account " + QByteArray(argv[1]));
    if (!becomeAccount(*account))
        return fail("cannot become " + QByteArray(argv[1]) + ": only root can");

    QCoreApplication application(argc, argv);
    QTcpServer server;
    if (!server.listen(listeningAddress(argv[2]),
                       quint16(std::strtoul(argv[3], nullptr, 10))))
        return fail(server.errorString().toLocal8Bit());
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, linger] {
        while (QTcpSocket *connection = server.nextPendingConnection())
            serve(connection, linger);
        if (linger && server.isListening()) {
            server.close();
            say("stopped listening");
        }
    });
    say("listening " + QByteArray::number(server.serverPort()) + ' '
        + QByteArray::number(getuid()));
    return application.exec();
}
