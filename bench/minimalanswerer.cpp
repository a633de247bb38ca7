// The least an HTTP answerer on the stand-in node's HTTP library can do: every POST to "/"
// gets the same balance reply, with no authentication, parsing or logging. The benchmarks
// measure the stand-in node and the client against it.

#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

int main(int argc, char *argv[])
{
    int port = 0;
    if (argc == 3 && std::strcmp(argv[1], "--port") == 0)
        port = std::atoi(argv[2]);

    httplib::Server server;
    server.set_keep_alive_max_count(1000000);
    server.set_tcp_nodelay(true);
    server.Post("/", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("{\"result\":12.5,\"error\":null,\"id\":\"velmor_gui\"}\n",
                             "application/json");
    });
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0)
        return 1;
    std::cout << "minimal-answerer listening on 127.0.0.1:" << bound << std::endl;
    return server.listen_after_bind() ? 0 : 1;
}
