/*
 * Derives the node's URL and display text from the same address() and port(), so a port set for
 * testing shows in both.
 */
#include "nodeendpoint.h"

#include <atomic>

namespace {

constexpr quint16 nodePort = 8332;
// Read on the relay's thread as well as the window's.
std::atomic<quint16> testPort = 0;

} // namespace

QUrl NodeEndpoint::url()
{
    QUrl endpoint;
    endpoint.setScheme(QStringLiteral("http"));
    endpoint.setHost(address().toString());
    endpoint.setPort(port());
    return endpoint;
}

QHostAddress NodeEndpoint::address()
{
    return QHostAddress(QHostAddress::LocalHost);
}

quint16 NodeEndpoint::port()
{
    // One load into a local: the value compared with 0 is the value returned, even if another
    // thread stores in between.
    const quint16 overridden = testPort;
    return overridden != 0 ? overridden : nodePort;
}

QString NodeEndpoint::hostAndPort()
{
    return address().toString() + QLatin1Char(':') + QString::number(port());
}

void NodeEndpoint::setPortForTesting(quint16 port)
{
    // Seen from the next port() call on; a QUrl already built keeps its old port.
    testPort = port;
}
