#ifndef NODEENDPOINT_H
#define NODEENDPOINT_H

#include <QUrl>

// The wallet node listens on the IPv4 loopback address, port 8332, and nowhere else.
namespace NodeEndpoint {

QUrl url();

// Lets a test aim the client at a loopback server of its own; 0 restores the node's port.
void setPortForTesting(quint16 port);

} // namespace NodeEndpoint

#endif // NODEENDPOINT_H
