#pragma once

#include <string>

#include <QString>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

// The client side of the preview server's tests: a blocking HTTP client whose every wait is
// bounded, a holder of a port that makes a start fail, and the port a started server names.
// Tests serve on ports of their own, so that they run in parallel.
namespace vyr::test {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One connection to 127.0.0.1:port; each read gives up after 10 s without data.
class HttpClient
{
public:
    // Throws boost::system::system_error when nothing listens.
    explicit HttpClient(int port);

    void send(const std::string &bytes);
    // The next response; with `head` set, one without a body (the answer to a HEAD).
    HttpResponse read(bool head = false);
    // A GET over this connection, which stays open.
    HttpResponse get(const std::string &target);
    // Reads until the server ends the connection: the error that ended it.
    boost::system::error_code drain(size_t &received);

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket;

private:
    boost::beast::flat_buffer _buffer;
};

struct HttpReply
{
    int status = 0; // 0 when nothing answered
    std::string contentType;
    std::string body;
    std::string error; // why nothing answered
};

// One GET on a connection of its own, closed after the answer; never throws.
HttpReply httpGet(int port, const std::string &target);

// Listens on a port as another program would: on `address`, with the socket option `option`
// (0 for none) set first; port 0 takes a free one of the system's choice.
class PortBlocker
{
public:
    explicit PortBlocker(int port = 0, int option = 0, const char *address = "127.0.0.1");
    ~PortBlocker();
    PortBlocker(const PortBlocker &) = delete;
    PortBlocker &operator=(const PortBlocker &) = delete;

    bool isBound() const { return _port != 0; }
    int port() const { return _port; }
    // Closes the socket; the port stays named. Nothing connected, so nothing lingers on it.
    void release();

private:
    int _fd = -1;
    int _port = 0;
};

// A port that no socket uses at the moment of the call.
int freePort();
// True when no listener holds the port on 127.0.0.1 (connections in TIME_WAIT do not count).
bool portIsFree(int port);

// The port that a log line "🚀 Server started at http://localhost:N" names, or 0.
int startedPort(const QString &logLine);

} // namespace vyr::test
