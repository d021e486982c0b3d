/*
 * Talks to a local server over blocking sockets and probes or occupies ports. HttpClient keeps one
 * connection for several exchanges and lets errors out as exceptions, while httpGet wraps it for a
 * single request and turns them into text. PortBlocker holds a listening socket, and the free-port
 * helpers are short-lived uses of it.
 */
#include "test_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vyr::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

HttpClient::HttpClient(int port) : socket(io)
{
    socket.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    const timeval timeout { 10, 0 };
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void HttpClient::send(const std::string &bytes)
{
    asio::write(socket, asio::buffer(bytes));
}

HttpResponse HttpClient::read(bool head)
{
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts Beast's default limit on body size, which would fail the read of a large file.
    parser.body_limit(boost::none);
    // The answer to a HEAD may state a Content-Length with no body behind it; without this the
    // read would wait for those bytes.
    parser.skip(head);
    // The buffer belongs to the client because a read may take in the start of the next response,
    // which the next call then needs.
    bhttp::read(socket, _buffer, parser);
    return parser.release();
}

HttpResponse HttpClient::get(const std::string &target)
{
    send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return read();
}

// Adds to `received` without resetting it, so the caller sets the start value. An orderly close
// comes back as the end-of-file error. Bytes that an earlier read() left in `_buffer` are not
// counted.
boost::system::error_code HttpClient::drain(size_t &received)
{
    char chunk[65536];
    boost::system::error_code error;
    for (;;) {
        const size_t count = socket.read_some(asio::buffer(chunk), error);
        received += count;
        if (error)
            return error;
    }
}

HttpReply httpGet(int port, const std::string &target)
{
    HttpReply reply;
    // The constructor throws when the connection is refused, so it belongs inside the `try`; the
    // status then stays 0.
    try {
        HttpClient client(port);
        client.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        const HttpResponse response = client.read();
        reply.status = response.result_int();
        reply.contentType = std::string(response[bhttp::field::content_type]);
        reply.body = response.body();
    } catch (const std::exception &error) {
        reply.error = error.what();
    }
    return reply;
}

PortBlocker::PortBlocker(int port, int option, const char *address)
{
    // Close-on-exec keeps a child process started by the test from inheriting the socket and
    // holding the port after release().
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Has to come before `bind`, which is where an option such as SO_REUSEADDR takes effect.
    if (option)
        ::setsockopt(_fd, SOL_SOCKET, option, &on, sizeof on);
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &where.sin_addr);
    socklen_t length = sizeof where;
    // For port 0 the system picks one during `bind`, and `getsockname` reads it back into `where`.
    // If any step fails, `_port` stays 0 and isBound() is false.
    if (::bind(_fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0
        || ::listen(_fd, 1) != 0
        || ::getsockname(_fd, reinterpret_cast<sockaddr *>(&where), &length) != 0) {
        release();
        return;
    }
    _port = ntohs(where.sin_port);
}

PortBlocker::~PortBlocker()
{
    release();
}

void PortBlocker::release()
{
    if (_fd >= 0)
        ::close(_fd);
    // Makes a second release harmless, as when the destructor follows an explicit call.
    _fd = -1;
}

int freePort()
{
    // The temporary closes its socket as this returns, so another process may take the port before
    // the caller does.
    return PortBlocker().port();
}

bool portIsFree(int port)
{
    return PortBlocker(port, SO_REUSEADDR).isBound();
}

int startedPort(const QString &logLine)
{
    const QString prefix = QStringLiteral("🚀 Server started at http://localhost:");
    if (!logLine.startsWith(prefix))
        return 0;
    bool valid = false;
    // The whole rest of the line must be a number: "8080" gives 8080, "8080/x" gives 0.
    const int port = logLine.mid(prefix.size()).toInt(&valid);
    return valid ? port : 0;
}

} // namespace vyr::test
