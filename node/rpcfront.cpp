#include "rpcfront.h"

#include "nodeservice.h"

#include <QDateTime>

#include <httplib.h>

#include <iostream>
#include <limits>
#include <mutex>

namespace {

// Far above any call the wallet makes.
constexpr size_t maxRequestBodyBytes = 1024 * 1024;
const std::string jsonType = "application/json";

// The RPC method of the request this worker thread answered last, and the payment it
// made if any, for its log line, so that each body is parsed once.
thread_local QString answeredRpcMethod;
thread_local QStringList answeredPayment;

// A request chooses its path and method; in the log each stays one printable token, so no
// request can break a line or forge one of its own.
std::string loggableField(const std::string &field)
{
    if (field.empty())
        return "-";
    static const char hexDigits[] = "0123456789abcdef";
    std::string escaped;
    for (const unsigned char byte : field) {
        if (byte > ' ' && byte < 0x7f && byte != '\\') {
            escaped += char(byte);
        } else {
            escaped += "\\x";
            escaped += hexDigits[byte >> 4];
            escaped += hexDigits[byte & 0xf];
        }
    }
    return escaped;
}

// Requests are served on several threads; each line is written whole so they never mix.
void logRequest(const httplib::Request &request, const httplib::Response &response)
{
    static std::mutex outputMutex;
    std::string line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString()
                       + ' ' + loggableField(request.method) + ' ' + loggableField(request.path)
                       + ' ' + loggableField(answeredRpcMethod.toStdString()) + ' '
                       + std::to_string(response.status);
    for (const QString &field : std::as_const(answeredPayment))
        line += ' ' + loggableField(field.toStdString());
    line += '\n';
    answeredRpcMethod.clear();
    answeredPayment.clear();
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line << std::flush;
}

// The status a request is refused with, or 0 when the node answers it.
int refusalFor(const httplib::Request &request, const std::string &authorization)
{
    if (request.get_header_value("Authorization") != authorization)
        return 401;
    if (request.method != "POST")
        return 405;
    if (request.path != "/")
        return 404;
    return 0;
}

void refuse(httplib::Response &response, int status)
{
    response.status = status;
    if (status == 401)
        response.set_header("WWW-Authenticate", "Basic realm=\"jsonrpc\"");
    if (status == 405)
        response.set_header("Allow", "POST");
    if (status == 415)
        response.set_header("Accept-Encoding", "identity");
}

// Only a plain POST has its body read by the handler below. The library reads the bodies of
// other methods partly or not at all, and decodes a compressed body itself, stopping where
// it fails to; so those requests are answered before any of it is read, and closed.
bool answeredUnread(const httplib::Request &request)
{
    return request.method != "POST" || request.is_multipart_form_data()
           || request.has_header("Content-Encoding");
}

void answerWith(httplib::Response &response, const NodeReply &reply)
{
    answeredRpcMethod = reply.rpcMethod;
    answeredPayment = reply.payment;
    response.status = reply.httpStatus;
    response.set_content(reply.body.toStdString(), jsonType);
}

// Marks an answer after which the connection must end: whatever the request carried is
// still unread, and the library would read it as the next request.
void endConnectionAfter(httplib::Response &response)
{
    response.set_header("Connection", "close");
}

// The library answers some requests itself without reading their bodies to the end: a
// target or header past its limits (414, 400), a Range it cannot parse (416), or a body
// whose framing is broken (400). Its answers carry no body; the node's own
// answers with these statuses always do, or are marked already.
bool libraryLeftTheBodyUnread(const httplib::Response &response)
{
    const bool libraryStatus = response.status == 400 || response.status == 414 || response.status == 416;
    return libraryStatus && response.body.empty();
}

// Ends the connection once the answer is out: a content provider that declines after its
// last chunk is the library's one way to end a connection.
void sendThenClose(httplib::Response &response)
{
    std::string body = std::move(response.body);
    response.body.clear();
    response.headers.erase("Content-Type"); // the provider states it again
    response.set_chunked_content_provider(jsonType, [body](size_t, httplib::DataSink &sink) {
        if (!body.empty())
            sink.write(body.data(), body.size());
        sink.done();
        return false;
    });
}

struct Body
{
    std::string bytes;
    bool readToTheEnd = false;
    bool tooLarge = false;
};

// Reads the body a piece at a time, so its length is counted however it is framed (the
// library caps only bodies that state a length). A body not wanted, or past the cap, is
// still read to its end and thrown away, as the library does with an oversized body that
// states its length: the connection stays in step, and no more than the cap is ever held.
Body readBody(const httplib::ContentReader &reader, bool wanted)
{
    Body body;
    body.readToTheEnd = reader([&body, wanted](const char *data, size_t length) {
        if (!wanted || body.tooLarge)
            return true;
        if (body.bytes.size() + length > maxRequestBodyBytes) {
            body.tooLarge = true;
            std::string().swap(body.bytes);
            return true;
        }
        body.bytes.append(data, length);
        return true;
    });
    return body;
}

} // namespace

void serveRpc(httplib::Server &server, NodeService &service, const std::string &authorization)
{
    server.set_keep_alive_max_count(1000);
    // A reply leaves in two writes; with Nagle's algorithm on, the second waits for the
    // client's delayed acknowledgement and every call on a kept-alive connection stalls.
    server.set_tcp_nodelay(true);
    // The node caps bodies itself, as they are read: library versions differ in what they do
    // with a connection after their own cap (older ones keep it, newer ones close it).
    server.set_payload_max_length((std::numeric_limits<size_t>::max)());
    server.set_pre_routing_handler([&service, &authorization](const httplib::Request &request,
                                                              httplib::Response &response) {
        if (!answeredUnread(request))
            return httplib::Server::HandlerResponse::Unhandled;
        const int refusal = refusalFor(request, authorization);
        if (refusal != 0)
            refuse(response, refusal);
        else if (request.has_header("Content-Encoding")) // the wallet never compresses
            refuse(response, 415);
        else // a form upload, which is not JSON: answered as a body that does not parse
            answerWith(response, service.handle(QByteArray()));
        endConnectionAfter(response);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Post("[\\s\\S]*", [&service, &authorization](const httplib::Request &request,
                                                        httplib::Response &response,
                                                        const httplib::ContentReader &reader) {
        const int refusal = refusalFor(request, authorization);
        const Body body = readBody(reader, refusal == 0);
        if (refusal != 0)
            refuse(response, refusal);
        else if (body.tooLarge)
            response.status = 413;
        else if (body.readToTheEnd) // else the library's 400 stands
            answerWith(response, service.handle(QByteArray::fromStdString(body.bytes)));
        // A body the library failed to read has a rest still waiting.
        if (!body.readToTheEnd)
            endConnectionAfter(response);
    });
    // Called for every answer of status 400 or more, the library's own included, and so for
    // every answer after which the connection must end.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &, httplib::Response &response) {
            if (libraryLeftTheBodyUnread(response))
                endConnectionAfter(response);
            if (response.get_header_value("Connection") != "close")
                return httplib::Server::HandlerResponse::Unhandled;
            sendThenClose(response);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_logger(logRequest);
}
