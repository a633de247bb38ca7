#ifndef RPCFRONT_H
#define RPCFRONT_H

#include <string>

namespace httplib {
class Server;
}
class NodeService;

// The node's HTTP face: Basic auth, JSON-RPC posts to "/" with bodies of at most 1 MiB
// however they are framed, and one log line per request on stdout.
void serveRpc(httplib::Server &server, NodeService &service, const std::string &authorization);

#endif // RPCFRONT_H
