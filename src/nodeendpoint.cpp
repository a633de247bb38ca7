#include "nodeendpoint.h"

namespace {

constexpr quint16 nodePort = 8332;
quint16 testPort = 0;

} // namespace

QUrl NodeEndpoint::url()
{
    QUrl endpoint;
    endpoint.setScheme(QStringLiteral("http"));
    endpoint.setHost(QStringLiteral("127.0.0.1"));
    endpoint.setPort(testPort != 0 ? testPort : nodePort);
    return endpoint;
}

void NodeEndpoint::setPortForTesting(quint16 port)
{
    testPort = port;
}
