#include "nodeendpoint.h"

namespace {

constexpr quint16 nodePort = 8332;
quint16 testPort = 0;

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
    return testPort != 0 ? testPort : nodePort;
}

QString NodeEndpoint::hostAndPort()
{
    return address().toString() + QLatin1Char(':') + QString::number(port());
}

void NodeEndpoint::setPortForTesting(quint16 port)
{
    testPort = port;
}
