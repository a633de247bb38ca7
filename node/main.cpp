// A small stand-in for the wallet node: the JSON-RPC methods the wallet front end calls,
// served over HTTP with Basic auth on the loopback address. For development and tests.

#include "credentialsfile.h"
#include "nodeservice.h"
#include "rpcfront.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <httplib.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr char passwordVariable[] = "STANDIN_NODE_RPC_PASSWORD";

// The settings parseOptions fills in. When a credentials file is in use, main overwrites the name,
// password and source with the generated pair before anything reads them.
struct NodeOptions
{
    // 0 asks for any free port, so the number really bound comes from bindLoopback, not from here.
    quint16 port = 8332;
    qint64 startBalanceUnits = 0;
    QString userName;
    QString password;
    // Words for the start line saying where the password came from, not the password itself. Empty
    // means that none was given, which describeStart relies on.
    QString passwordSource;
    QString credentialsFilePath;
};

// The file wins over the environment variable. With neither, password and passwordSource both stay
// empty and the call still succeeds; only a file that cannot be opened is an error.
bool readPassword(const QString &passwordFile, NodeOptions &options, QString &problem)
{
    if (!passwordFile.isEmpty()) {
        QFile file(passwordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            problem = QStringLiteral("cannot read the password file %1").arg(passwordFile);
            return false;
        }
        // Just one trailing newline is dropped, the one editors and echo add: "abc\n" gives "abc",
        // while "abc\n\n" keeps a newline as part of the password.
        QByteArray secret = file.readAll();
        if (secret.endsWith('\n'))
            secret.chop(1);
        options.password = QString::fromUtf8(secret);
        options.passwordSource = QStringLiteral("the file %1").arg(passwordFile);
    } else if (qEnvironmentVariableIsSet(passwordVariable)) {
        options.password = qEnvironmentVariable(passwordVariable);
        options.passwordSource = QStringLiteral("$%1").arg(QLatin1String(passwordVariable));
    }
    return true;
}

bool parseOptions(const QCoreApplication &application, NodeOptions &options, QString &problem)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Stand-in wallet node for development and tests. The RPC password is "
                       "read from --password-file or from $%1; it is empty when neither is given.")
            .arg(QLatin1String(passwordVariable)));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port on 127.0.0.1 (0 picks a free one)."),
                                        QStringLiteral("port"), QStringLiteral("8332"));
    const QCommandLineOption balanceOption(QStringLiteral("balance"),
                                           QStringLiteral("Start balance in coins."),
                                           QStringLiteral("amount"), QStringLiteral("12.5"));
    const QCommandLineOption userOption(QStringLiteral("user"), QStringLiteral("RPC user name."),
                                        QStringLiteral("name"), QString());
    const QCommandLineOption passwordFileOption(QStringLiteral("password-file"),
                                                QStringLiteral("File holding the RPC password."),
                                                QStringLiteral("path"));
    const QCommandLineOption credentialsFileOption(
        QStringLiteral("credentials-file"),
        QStringLiteral("Write a fresh random user:password pair to this file (mode 0600) at "
                       "start, accept only that pair, and remove the file when stopping. A path "
                       "that holds anything but a pair this node wrote is left alone, and the "
                       "node does not start."),
        QStringLiteral("path"));
    parser.addOptions({portOption, balanceOption, userOption, passwordFileOption,
                       credentialsFileOption});
    // Prints the help or an unknown-option error and exits the process by itself, which is
    // harmless here since no credentials file has been written yet.
    parser.process(application);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    bool balanceOk = false;
    const double balance = parser.value(balanceOption).toDouble(&balanceOk);
    // The range is checked before the cast to quint16, which would otherwise wrap: 70000 would
    // turn into port 4464. A negative number already fails in toUInt.
    if (!portOk || port > 65535) {
        problem = QStringLiteral("--port wants a number from 0 to 65535");
        return false;
    }
    // Written as !(balance >= 0) so that NaN, for which every comparison is false, is refused too.
    // The upper bound keeps the product below within qint64, whose limit is about 9.22e18.
    if (!balanceOk || !(balance >= 0) || balance > 9.0e18 / NodeService::unitsPerCoin) {
        problem = QStringLiteral("--balance wants a non-negative amount");
        return false;
    }
    options.port = static_cast<quint16>(port);
    // Rounds to whole units, so with eight decimals the default of 12.5 coins becomes 1250000000.
    options.startBalanceUnits = std::llround(balance * NodeService::unitsPerCoin);
    options.credentialsFilePath = parser.value(credentialsFileOption);
    // An option given with an empty value, as from an unset shell variable, is an error; otherwise
    // the node would start without the credentials file that was asked for.
    if (parser.isSet(credentialsFileOption) && options.credentialsFilePath.isEmpty()) {
        problem = QStringLiteral("--credentials-file wants a path");
        return false;
    }
    // Only the two options clash. A password in the environment variable is still read below, and
    // main then replaces it with the generated one.
    if (!options.credentialsFilePath.isEmpty()
        && (parser.isSet(userOption) || parser.isSet(passwordFileOption))) {
        problem = QStringLiteral("--credentials-file makes its own pair; drop --user and --password-file");
        return false;
    }
    options.userName = parser.value(userOption);
    return readPassword(parser.value(passwordFileOption), options, problem);
}

// The full Authorization header value for Basic auth, built once at start. User "a" with password
// "b" gives "a:b" and so "Basic YTpi". It has to be computed after main has put the generated pair
// into the options.
std::string expectedAuthorization(const NodeOptions &options)
{
    const QString credentials = options.userName + QLatin1Char(':') + options.password;
    return "Basic " + credentials.toUtf8().toBase64().toStdString();
}

// Takes the bound port separately because options.port may be 0. std::endl flushes the line, so a
// program reading the output through a pipe sees it at once.
void describeStart(const NodeOptions &options, int port)
{
    std::cout << "standin-node listening on 127.0.0.1:" << port << ", RPC user \""
              << options.userName.toStdString() << "\", ";
    if (options.passwordSource.isEmpty())
        std::cout << "empty password (the wallet's defaults)";
    else
        std::cout << "password from " << options.passwordSource.toStdString();
    std::cout << ", balance " << double(options.startBalanceUnits) / NodeService::unitsPerCoin
              << std::endl;
}

// Blocks SIGINT and SIGTERM before anything is written or any thread starts, so that every
// thread inherits the mask and a stop asked for at any moment ends the node through its
// normal way out, which removes its credentials file.
sigset_t blockStopSignals()
{
    // The same set goes to sigwait later, which needs its signals to be blocked already.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// Stops the server when a stop signal arrives, including one that came before it started.
void stopOnSignal(httplib::Server &server, const sigset_t &stopSignals)
{
    // The thread is detached and outlives this call, so it holds its own copy of the signal set,
    // while the server it refers to belongs to main.
    std::thread([&server, stopSignals] {
        int received = 0;
        // A blocked signal stays pending, so one sent while options were still being parsed is
        // picked up here immediately.
        sigwait(&stopSignals, &received);
        // A stop before the server runs would be lost.
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Makes listen_after_bind return in main, whose locals are then destroyed in the usual
        // way.
        server.stop();
    }).detach();
}

// As a real node binds: SO_REUSEADDR alone. A connection the node closed itself then leaves
// no TIME_WAIT that keeps the next node off the port, and without SO_REUSEPORT a second node
// started on a taken port fails instead of quietly taking a share of the calls.
void bindLikeANode(socket_t socket)
{
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The port bound on the loopback address, or -1.
int bindLoopback(httplib::Server &server, quint16 port)
{
    // The two httplib calls report differently, one with the port or -1 and the other with a bool;
    // both are brought to the port or -1.
    if (port == 0)
        return server.bind_to_any_port("127.0.0.1");
    return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

} // namespace

// Exits with 2 for bad options, 1 when the credentials file, the port or the listening fails, and
// 0 after a requested stop. Each way out past the credentials file is a return rather than exit(),
// because the destructor that removes the file runs only when main's locals are destroyed.
int main(int argc, char *argv[])
{
    const sigset_t stopSignals = blockStopSignals();
    QCoreApplication application(argc, argv);
    NodeOptions options;
    QString problem;
    if (!parseOptions(application, options, problem)) {
        std::cerr << "standin-node: " << problem.toStdString() << std::endl;
        return 2;
    }

    // Declared before the service and the server, so it is destroyed after them and the file goes
    // last.
    std::unique_ptr<CredentialsFile> credentialsFile;
    if (!options.credentialsFilePath.isEmpty()) {
        credentialsFile = std::make_unique<CredentialsFile>(options.credentialsFilePath);
        // On failure the object remembers no written pair, so its destructor leaves whatever is at
        // the path alone.
        if (!credentialsFile->writeFresh(problem)) {
            std::cerr << "standin-node: " << problem.toStdString() << std::endl;
            return 1;
        }
        options.userName = QLatin1String(CredentialsFile::userName);
        options.password = credentialsFile->password();
        options.passwordSource = QStringLiteral("the credentials file %1").arg(options.credentialsFilePath);
    }

    NodeService service(options.startBalanceUnits);
    const std::string authorization = expectedAuthorization(options);

    httplib::Server server;
    stopOnSignal(server, stopSignals);
    // Has to come before the bind, since the options are applied when the socket is created.
    server.set_socket_options(bindLikeANode);
    serveRpc(server, service, authorization);

    // Binding apart from listening lets the real port be printed before the call that blocks.
    const int port = bindLoopback(server, options.port);
    if (port < 0) {
        std::cerr << "standin-node: cannot listen on 127.0.0.1:" << options.port << std::endl;
        return 1;
    }
    describeStart(options, port);
    return server.listen_after_bind() ? 0 : 1;
}
