#include "local_server.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "local_server_file_sender.h"
#include "local_server_http.h"
#include "local_server_reverse.h"
#include "platform.h"
#include "platform_linux.h"

namespace vyr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto readTimeout = std::chrono::seconds(30);
constexpr auto writeTimeout = std::chrono::seconds(60);
constexpr size_t headerLimit = 16 * 1024;
constexpr size_t bodyLimit = 1024 * 1024;
constexpr auto lingerTimeout = std::chrono::seconds(5);
constexpr size_t discardSize = 16 * 1024;
// Refused hosts named on the console in one run; later ones are refused silently.
constexpr size_t refusedHostsRemembered = 256;

void setCloseOnExec(int fd)
{
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// A write to a connection the peer has closed raises SIGPIPE, and sendfile has no flag
// against it: the io thread blocks the signal (FileSender takes back a pending one).
void blockBrokenPipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

template<class Body> struct Outgoing
{
    bhttp::response<Body> message;
    std::optional<bhttp::response_serializer<Body>> serializer;
    bool headOnly = false;
};

class Session;

} // namespace

// One bound listener and the connections it accepted. Lives on the server's io thread; only
// its owner's start and stop touch it from elsewhere, by posting there.
class HttpListener : public std::enable_shared_from_this<HttpListener>
{
public:
    HttpListener(asio::io_context &io, std::string servedFolder)
        : folder(std::move(servedFolder)), _acceptor(io), _retry(io)
    { }

    // With `suggestsPortOption`, a port that is taken or forbidden is met with the advice to
    // choose another with --port; callers without that option get advice they can follow.
    void bind(const std::string &address, int port, bool suggestsPortOption);
    void accept();
    void close();
    bool isOpen() const { return _acceptor.is_open(); }
    // The port bound, as the system chose it when asked for port 0.
    int port() const { return _port; }
    // Prints the console line about a request refused for its Host, once per host.
    void reportRefusedHost(const std::vector<std::string_view> &hosts);

    const std::string folder;

private:
    void acceptReady();

    tcp::acceptor _acceptor;
    int _port = 0;
    asio::steady_timer _retry;
    std::list<std::weak_ptr<Session>> _sessions;
    // The console lines already printed about refused hosts; a bounded number.
    std::set<std::string> _refusedHostLines;
};

namespace {

class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket socket, std::shared_ptr<HttpListener> listener)
        : _stream(std::move(socket)),
          _listener(std::move(listener)),
          _fileSender(_stream.socket(), writeTimeout)
    { }

    void start() { readRequest(); }

    // Drops the connection at once, with a reset, whatever is still queued for the client.
    void cut()
    {
        auto &socket = _stream.socket();
        if (!socket.is_open())
            return;
        const linger abort { 1, 0 };
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        beast::error_code ignored;
        _stream.cancel();
        _fileSender.cancel();
        socket.close(ignored);
    }

private:
    void readRequest()
    {
        _parser.emplace();
        _parser->header_limit(headerLimit);
        _parser->body_limit(bodyLimit);
        _stream.expires_after(readTimeout);
        bhttp::async_read(_stream, _buffer, *_parser,
            [self = shared_from_this()](beast::error_code error, size_t) { self->onRead(error); });
    }

    void onRead(beast::error_code error)
    {
        if (error == bhttp::error::end_of_stream || error == asio::error::operation_aborted
            || error == beast::error::timeout || error == asio::error::connection_reset
            || error == asio::error::eof) {
            shutdown();
            return;
        }
        if (error == bhttp::error::header_limit) {
            sendError(bhttp::status::request_header_fields_too_large, "Request headers too large");
            return;
        }
        if (error == bhttp::error::body_limit) {
            sendError(bhttp::status::payload_too_large, "Request body too large");
            return;
        }
        if (error) {
            sendError(bhttp::status::bad_request, "Bad request");
            return;
        }
        answer(_parser->get());
    }

    void answer(const bhttp::request<bhttp::string_body> &request)
    {
        const bool head = request.method() == bhttp::verb::head;
        const bool keepAlive = request.keep_alive();
        const unsigned version = request.version();
        std::vector<std::string_view> hosts;
        for (const auto &field : request) {
            if (field.name() == bhttp::field::host)
                hosts.emplace_back(field.value().data(), field.value().size());
        }
        std::optional<http::Answer> refusal = http::refuseForeignHost(hosts);
        if (refusal)
            _listener->reportRefusedHost(hosts);
        http::Answer answer = refusal
            ? std::move(*refusal)
            : http::answerRequest(_listener->folder,
                std::string_view(request.target().data(), request.target().size()));

        if (answer.file.get() >= 0) {
            const std::int64_t length = head ? 0 : answer.fileSize;
            _fileSender.send(
                http::fileResponseHeader(version, keepAlive, answer.contentType, answer.fileSize),
                std::move(answer.file), length, shared_from_this(), [this, keepAlive](bool sent) {
                    if (!sent)
                        cut();
                    else if (keepAlive)
                        readRequest();
                    else
                        shutdown();
                });
            return;
        }
        auto out = std::make_shared<Outgoing<bhttp::string_body>>();
        out->message.result(static_cast<unsigned>(answer.status));
        out->message.version(version);
        out->message.set(bhttp::field::content_type, answer.contentType);
        out->message.body() = std::move(answer.body);
        out->message.prepare_payload();
        out->message.keep_alive(keepAlive);
        out->headOnly = head;
        send(std::move(out));
    }

    void sendError(bhttp::status status, const std::string &text)
    {
        auto out = std::make_shared<Outgoing<bhttp::string_body>>();
        out->message.result(status);
        out->message.version(11);
        out->message.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        out->message.body() = text;
        out->message.prepare_payload();
        out->message.keep_alive(false);
        send(std::move(out));
    }

    template<class Body> void send(std::shared_ptr<Outgoing<Body>> out)
    {
        out->serializer.emplace(out->message);
        if (out->headOnly)
            out->serializer->split(true);
        writeSome(std::move(out));
    }

    // One piece at a time, each under its own deadline: a client that stops reading is
    // dropped, and one that reads slowly is fed only as fast as it reads.
    template<class Body> void writeSome(std::shared_ptr<Outgoing<Body>> out)
    {
        _stream.expires_after(writeTimeout);
        bhttp::async_write_some(_stream, *out->serializer,
            [self = shared_from_this(), out](beast::error_code error, size_t) {
                if (error) {
                    self->shutdown();
                    return;
                }
                const bool done = out->headOnly ? out->serializer->is_header_done()
                                                : out->serializer->is_done();
                if (!done) {
                    self->writeSome(out);
                    return;
                }
                if (!out->message.keep_alive()) {
                    self->shutdown();
                    return;
                }
                self->readRequest();
            });
    }

    // Ends the sending side, then reads and drops whatever the client still sends until it
    // closes (or a short deadline passes): closing with unread input would reset the connection
    // and could destroy an error response (431, 413) before the client has read it.
    void shutdown()
    {
        _fileSender.cancel();
        beast::error_code ignored;
        _stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!_stream.socket().is_open())
            return;
        _stream.expires_after(lingerTimeout);
        discardInput();
    }

    void discardInput()
    {
        if (!_discard)
            _discard = std::make_unique<char[]>(discardSize);
        _stream.async_read_some(asio::buffer(_discard.get(), discardSize),
            [self = shared_from_this()](beast::error_code error, size_t) {
                if (error) {
                    beast::error_code ignored;
                    self->_stream.socket().close(ignored);
                    return;
                }
                self->discardInput();
            });
    }

    beast::tcp_stream _stream;
    beast::flat_buffer _buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> _parser;
    std::shared_ptr<HttpListener> _listener;
    std::unique_ptr<char[]> _discard;

    FileSender _fileSender;
};

} // namespace

void HttpListener::bind(const std::string &address, int port, bool suggestsPortOption)
{
    auto fail = [&](const char *step, int error) {
        throw Error(std::string(step) + " " + address + ":" + std::to_string(port) + ": "
            + std::strerror(error));
    };
#ifdef SOCK_CLOEXEC
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
    if (fd < 0)
        fail("cannot listen on", errno);
    setCloseOnExec(fd);
    // SO_REUSEADDR lets a restart bind past connections in TIME_WAIT; it does not let two
    // listeners share the port (that takes SO_REUSEPORT on both, which is never set here).
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in socketAddress {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&socketAddress), sizeof socketAddress) != 0) {
        const int error = errno;
        ::close(fd);
        std::string hint;
        if (error == EADDRINUSE)
            hint = " (is another server on port " + std::to_string(port) + "? "
                + (suggestsPortOption ? "choose another with --port)"
                                      : "stop it, then start the server again)");
        else if (error == EACCES && suggestsPortOption)
            hint = " (choose another port with --port)";
        throw Error("cannot bind " + address + ":" + std::to_string(port) + ": "
            + std::strerror(error) + hint);
    }
    socklen_t length = sizeof socketAddress;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&socketAddress), &length);
    _port = ntohs(socketAddress.sin_port);
    if (::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        fail("cannot listen on", error);
    }
    beast::error_code error;
    _acceptor.assign(tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        throw Error(
            "cannot listen on " + address + ":" + std::to_string(port) + ": " + error.message());
    }
    _acceptor.non_blocking(true, error);
}

void HttpListener::reportRefusedHost(const std::vector<std::string_view> &hosts)
{
    std::string line = http::refusedHostLine(hosts);
    if (_refusedHostLines.size() >= refusedHostsRemembered || _refusedHostLines.contains(line))
        return;
    printConsoleLine(line);
    _refusedHostLines.insert(std::move(line));
}

void HttpListener::accept()
{
    _acceptor.async_wait(
        tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code error) {
            if (error)
                return;
            self->acceptReady();
        });
}

void HttpListener::acceptReady()
{
    _sessions.remove_if([](const std::weak_ptr<Session> &session) { return session.expired(); });
    for (;;) {
        // accept4 marks the connection close-on-exec at once: a child started meanwhile on
        // another thread (adb starting its lingering server) never inherits it.
#if VYR_LINUX_CALLS
        const int fd
            = ::accept4(_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
        const int fd = ::accept(_acceptor.native_handle(), nullptr, nullptr);
        if (fd >= 0) {
            setCloseOnExec(fd);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
#endif
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: wait a little instead of spinning on a ready listener.
                _retry.expires_after(std::chrono::milliseconds(100));
                _retry.async_wait([self = shared_from_this()](beast::error_code error) {
                    if (!error && self->isOpen())
                        self->accept();
                });
                return;
            }
            break;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifdef SO_NOSIGPIPE
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
        tcp::socket socket(_acceptor.get_executor());
        beast::error_code error;
        socket.assign(tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            continue;
        }
        auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
        _sessions.push_back(session);
        session->start();
    }
    accept();
}

void HttpListener::close()
{
    beast::error_code ignored;
    _retry.cancel();
    _acceptor.close(ignored);
    for (const std::weak_ptr<Session> &weak : _sessions) {
        if (const auto session = weak.lock())
            session->cut();
    }
    _sessions.clear();
}

struct LocalServer::Impl
{
    explicit Impl(int port)
        : port(port), work(asio::make_work_guard(io)), thread([this] {
              blockBrokenPipeSignal();
              io.run();
          })
    { }

    // Runs `task` on the io thread and waits for it, passing its exception on.
    template<class Task> auto onIoThread(Task task)
    {
        using Result = decltype(task());
        std::packaged_task<Result()> packaged(std::move(task));
        std::future<Result> future = packaged.get_future();
        asio::post(io, [&packaged] { packaged(); });
        return future.get();
    }

    const int port;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    std::mutex mutex;
    // The listener of the last successful start; closed, but kept, after a stop.
    std::shared_ptr<HttpListener> httpServer;
    bool deviceReversal = true;
    bool suggestsPortOption = false;
    // The adb that the last start ran, which the stop removes the reversal with; none before a
    // start with device reversal.
    std::optional<std::string> reversalAdbPath;
    DeviceListSink deviceListSink;
    DeviceTrackerTiming trackerTiming;
    // Follows the devices from a successful start with device reversal to the next stop.
    std::unique_ptr<DeviceTracker> tracker;
};

LocalServer::LocalServer(int port) : _impl(std::make_unique<Impl>(port)) { }

LocalServer::~LocalServer()
{
    std::shared_ptr<HttpListener> listener;
    std::unique_ptr<DeviceTracker> tracker;
    std::optional<std::string> reversalAdbPath;
    {
        std::lock_guard lock(_impl->mutex);
        listener = _impl->httpServer;
        tracker = std::move(_impl->tracker);
        reversalAdbPath = std::exchange(_impl->reversalAdbPath, std::nullopt);
    }
    // A server dropped while it runs (its window closed) takes its reversal back as a stop does.
    const std::vector<std::string> reversed
        = tracker ? tracker->stop() : std::vector<std::string> {};
    tracker.reset();
    if (reversalAdbPath)
        _teardownAdbReverse(*reversalAdbPath, reversedDevicePort, reversed);
    if (listener)
        _impl->onIoThread([&] { listener->close(); });
    _impl->work.reset();
    _impl->io.stop();
    _impl->thread.join();
}

void LocalServer::startServer(const std::string &folder, const LogSink &sink)
{
    if (!isFolder(folder))
        throw Error("Output folder does not exist: " + folder);

    bool deviceReversal;
    bool suggestsPortOption;
    DeviceListSink deviceListSink;
    DeviceTrackerTiming trackerTiming;
    {
        std::lock_guard lock(_impl->mutex);
        deviceReversal = _impl->deviceReversal;
        suggestsPortOption = _impl->suggestsPortOption;
        deviceListSink = _impl->deviceListSink;
        trackerTiming = _impl->trackerTiming;
    }
    // Port 0 is known only once bound: the reversal then waits for the bind.
    const bool portKnown = _impl->port != 0;
    std::optional<AdbReverseSetup> reversal;
    if (deviceReversal && portKnown)
        reversal = _setupAdbReverse(sink, _impl->port);
    // A start that fails after its reversal takes the reversal back: nothing of it outlives it.
    const auto undoReversal = [&] {
        if (reversal && !reversal->reversedSerials.empty())
            _teardownAdbReverse(reversal->adbPath, reversedDevicePort, reversal->reversedSerials);
    };
    std::shared_ptr<HttpListener> listener;
    try {
        listener = _impl->onIoThread([&] {
            auto bound = std::make_shared<HttpListener>(_impl->io, folder);
            bound->bind("127.0.0.1", _impl->port, suggestsPortOption);
            return bound;
        });
    } catch (...) {
        undoReversal();
        throw;
    }
    std::unique_ptr<DeviceTracker> tracker;
    try {
        if (deviceReversal && !portKnown)
            reversal = _setupAdbReverse(sink, listener->port());
        _impl->onIoThread([&] { listener->accept(); });
        if (reversal) {
            DeviceTrackerStart known;
            known.adbMissing = reversal->adbMissing;
            known.failedSerials = reversal->failedSerials;
            tracker = std::make_unique<DeviceTracker>(reversal->adbPath, listener->port(), sink,
                std::move(deviceListSink), trackerTiming, std::move(known));
        }
    } catch (...) {
        _impl->onIoThread([&] { listener->close(); });
        undoReversal();
        throw;
    }
    std::unique_ptr<DeviceTracker> replaced;
    {
        std::lock_guard lock(_impl->mutex);
        _impl->httpServer = std::move(listener);
        if (reversal)
            _impl->reversalAdbPath = reversal->adbPath;
        replaced = std::exchange(_impl->tracker, std::move(tracker));
    }
    // A start without a stop before it (port 0 binds anew) follows the devices once.
    replaced.reset();
    printConsoleLine("🚀 Local server started on http://localhost:" + std::to_string(port()));
}

void LocalServer::stopServer()
{
    std::shared_ptr<HttpListener> listener;
    std::optional<std::string> reversalAdbPath;
    std::unique_ptr<DeviceTracker> tracker;
    {
        std::lock_guard lock(_impl->mutex);
        listener = _impl->httpServer;
        reversalAdbPath = std::exchange(_impl->reversalAdbPath, std::nullopt);
        tracker = std::move(_impl->tracker);
    }
    // The tracker ends first, so that no device gets the reversal again behind the removal.
    const std::vector<std::string> reversed
        = tracker ? tracker->stop() : std::vector<std::string> {};
    tracker.reset();
    // The reversal is named by the device's port, whatever port the listener had, and removed
    // with the adb that set it up: another adb along PATH would start a second adb server,
    // whose version clash drops every device. A stop with no start before it removes nothing.
    if (reversalAdbPath)
        _teardownAdbReverse(*reversalAdbPath, reversedDevicePort, reversed);
    if (listener)
        _impl->onIoThread([&] { listener->close(); });
    printConsoleLine("🛑 Server stopped.");
}

void LocalServer::setDeviceReversalEnabled(bool enabled)
{
    std::lock_guard lock(_impl->mutex);
    _impl->deviceReversal = enabled;
}

void LocalServer::setSuggestsPortOption(bool suggests)
{
    std::lock_guard lock(_impl->mutex);
    _impl->suggestsPortOption = suggests;
}

void LocalServer::setDeviceListSink(DeviceListSink sink)
{
    std::lock_guard lock(_impl->mutex);
    _impl->deviceListSink = std::move(sink);
}

void LocalServer::setDeviceTrackerTiming(const DeviceTrackerTiming &timing)
{
    std::lock_guard lock(_impl->mutex);
    _impl->trackerTiming = timing;
}

int LocalServer::port() const
{
    std::lock_guard lock(_impl->mutex);
    return _impl->httpServer ? _impl->httpServer->port() : _impl->port;
}

AdbReverseSetup LocalServer::_setupAdbReverse(const LogSink &sink, int hostPort)
{
    return setupAdbReverse(sink, hostPort);
}

void LocalServer::_teardownAdbReverse(
    const std::string &adbPath, int port, const std::vector<std::string> &reversedSerials)
{
    teardownAdbReverse(adbPath, port, reversedSerials);
}

} // namespace vyr
