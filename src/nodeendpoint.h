#ifndef NODEENDPOINT_H
#define NODEENDPOINT_H

#include <QHostAddress>
#include <QUrl>

// The wallet node listens on the IPv4 loopback address, port 8332, and nowhere else.
namespace NodeEndpoint {

QUrl url();
QHostAddress address();
quint16 port();
// "127.0.0.1:8332", as the user is told where the node is.
QString hostAndPort();

// Lets a test aim the client at a loopback server of its own; 0 restores the node's port.
void setPortForTesting(quint16 port);

} // namespace NodeEndpoint

#endif // NODEENDPOINT_H
