#include "local_server.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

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
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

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
constexpr size_t filePieceSize = 128 * 1024;
// Bytes one connection may write before the others get their turn.
constexpr size_t turnSize = 4 * 1024 * 1024;
// Below Linux's limit for one sendfile call.
constexpr off_t sendfileLimit = 1 << 30;

void setCloseOnExec(int fd)
{
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

#ifdef MSG_NOSIGNAL
constexpr int noSignal = MSG_NOSIGNAL;
#else
constexpr int noSignal = 0; // SO_NOSIGPIPE is set on the socket instead
#endif
#ifdef MSG_MORE
constexpr int moreFollows = MSG_MORE;
#else
constexpr int moreFollows = 0;
#endif

// A write to a connection the peer has closed raises SIGPIPE, and sendfile has no flag
// against it. The io thread blocks the signal; a write that failed with EPIPE takes back
// the pending signal, so none is left for this thread.
void blockBrokenPipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void consumeBrokenPipeSignal()
{
#if VYR_LINUX_CALLS
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec now {};
    while (::sigtimedwait(&set, nullptr, &now) == SIGPIPE) { }
#endif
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

    void bind(const std::string &address, int port);
    void accept();
    void close();
    bool isOpen() const { return _acceptor.is_open(); }

    const std::string folder;

private:
    void acceptReady();

    tcp::acceptor _acceptor;
    asio::steady_timer _retry;
    std::list<std::weak_ptr<Session>> _sessions;
};

namespace {

class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket socket, std::shared_ptr<HttpListener> listener)
        : _stream(std::move(socket)),
          _listener(std::move(listener)),
          _writeDeadline(_stream.get_executor())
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
        _writeDeadline.cancel();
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
        http::Answer answer = http::answerRequest(
            _listener->folder, std::string_view(request.target().data(), request.target().size()));

        if (answer.file.get() >= 0) {
            sendFile(std::move(answer.file), answer.fileSize, answer.contentType, version,
                keepAlive, head);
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

    // A file goes out with its length announced: the header, then the bytes straight from the
    // file to the socket (sendfile), as fast as the socket takes them. Waiting for room in the
    // socket costs no memory, so a slow client of a huge file holds nothing but the open file.
    void sendFile(FileDescriptor file, std::int64_t size, std::string_view contentType,
        unsigned version, bool keepAlive, bool head)
    {
        _header.clear();
        _header += version >= 11 ? "HTTP/1.1 200 OK\r\nContent-Type: "
                                 : "HTTP/1.0 200 OK\r\nContent-Type: ";
        _header += contentType;
        _header += "\r\nContent-Length: ";
        _header += std::to_string(size);
        if (version >= 11 && !keepAlive)
            _header += "\r\nConnection: close";
        else if (version < 11 && keepAlive)
            _header += "\r\nConnection: keep-alive";
        _header += "\r\n\r\n";
        _headerSent = 0;
        _file = std::move(file);
        _fileOffset = 0;
        _fileEnd = head ? 0 : size;
        _useSendfile = true;
        _pieceStart = _pieceEnd = 0;
        _keepAlive = keepAlive;
        pumpFile();
    }

    // Writes until the socket is full, the answer is out, or this connection has had its turn.
    void pumpFile()
    {
        const int socket = _stream.socket().native_handle();
        size_t turn = 0;
        for (;;) {
            ssize_t count;
            if (_headerSent < _header.size()) {
                // The header waits for the first bytes of the body, so both leave together.
                const int more = _fileOffset < _fileEnd ? moreFollows : 0;
                count = ::send(socket, _header.data() + _headerSent, _header.size() - _headerSent,
                    noSignal | more);
                if (count > 0)
                    _headerSent += static_cast<size_t>(count);
            } else if (_fileOffset < _fileEnd) {
                count = writeFilePart(socket);
                if (count == 0) {
                    // The file shrank below the length announced: only an end of the
                    // connection tells the client the body is incomplete.
                    abandon();
                    return;
                }
            } else {
                _file.reset();
                if (_keepAlive)
                    readRequest();
                else
                    shutdown();
                return;
            }
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    waitWritable();
                    return;
                }
                if (errno == EPIPE)
                    consumeBrokenPipeSignal();
                abandon();
                return;
            }
            turn += static_cast<size_t>(count);
            if (turn >= turnSize) {
                // A fast client of a big file lets the others have their turn.
                asio::post(_stream.get_executor(), [self = shared_from_this()] {
                    if (self->_stream.socket().is_open())
                        self->pumpFile();
                });
                return;
            }
        }
    }

    // Some of the file's remaining bytes to the socket: the count written, 0 at a premature end
    // of the file, -1 with errno set.
    ssize_t writeFilePart(int socket)
    {
        const off_t left = _fileEnd - _fileOffset;
#if VYR_LINUX_CALLS
        if (_useSendfile) {
            const auto count = ::sendfile(socket, _file.get(), &_fileOffset,
                static_cast<size_t>(std::min<off_t>(left, sendfileLimit)));
            if (count >= 0 || (errno != EINVAL && errno != ENOSYS))
                return count;
            // A file system that cannot hand its pages to a socket: copy through memory.
            _useSendfile = false;
        }
#endif
        if (_pieceStart == _pieceEnd) {
            if (!_piece)
                _piece = std::make_unique_for_overwrite<char[]>(filePieceSize);
            const auto count = ::pread(_file.get(), _piece.get(),
                static_cast<size_t>(std::min<off_t>(left, filePieceSize)), _fileOffset);
            if (count <= 0)
                return count;
            _pieceStart = 0;
            _pieceEnd = static_cast<size_t>(count);
        }
        const auto count
            = ::send(socket, _piece.get() + _pieceStart, _pieceEnd - _pieceStart, noSignal);
        if (count > 0) {
            _pieceStart += static_cast<size_t>(count);
            _fileOffset += count;
        }
        return count;
    }

    void waitWritable()
    {
        _waitingToWrite = true;
        _writeBy = std::chrono::steady_clock::now() + writeTimeout;
        if (!_deadlineArmed)
            armWriteDeadline();
        _stream.socket().async_wait(
            tcp::socket::wait_write, [self = shared_from_this()](beast::error_code error) {
                self->_waitingToWrite = false;
                if (error) {
                    self->abandon();
                    return;
                }
                self->pumpFile();
            });
    }

    // One timer per connection for all waits for room in the socket: a client that takes
    // nothing for a whole timeout is dropped.
    void armWriteDeadline()
    {
        _deadlineArmed = true;
        _writeDeadline.expires_at(_writeBy);
        _writeDeadline.async_wait([self = shared_from_this()](beast::error_code error) {
            self->_deadlineArmed = false;
            if (error || !self->_waitingToWrite)
                return;
            if (std::chrono::steady_clock::now() >= self->_writeBy)
                self->abandon();
            else
                self->armWriteDeadline();
        });
    }

    // Ends a connection whose answer cannot be completed, with a reset: the client learns at
    // once that the body is broken.
    void abandon()
    {
        cut();
        _file.reset();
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
        _writeDeadline.cancel();
        _file.reset();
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

    // The file being sent and how far.
    std::string _header;
    size_t _headerSent = 0;
    FileDescriptor _file;
    off_t _fileOffset = 0;
    off_t _fileEnd = 0;
    bool _keepAlive = false;
    bool _useSendfile = true;
    // The piece read but not yet written when sendfile cannot be used.
    std::unique_ptr<char[]> _piece;
    size_t _pieceStart = 0;
    size_t _pieceEnd = 0;
    asio::steady_timer _writeDeadline;
    std::chrono::steady_clock::time_point _writeBy;
    bool _waitingToWrite = false;
    bool _deadlineArmed = false;
};

} // namespace

void HttpListener::bind(const std::string &address, int port)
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
        fail("cannot bind", error);
    }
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
    Impl()
        : work(asio::make_work_guard(io)), thread([this] {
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

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    std::mutex mutex;
    bool deviceReversal = true;
};

LocalServer::LocalServer() : _impl(std::make_unique<Impl>()) { }

LocalServer::~LocalServer()
{
    std::shared_ptr<HttpListener> listener;
    {
        std::lock_guard lock(_impl->mutex);
        listener = _httpServer;
    }
    if (listener)
        _impl->onIoThread([&] { listener->close(); });
    _impl->work.reset();
    _impl->io.stop();
    _impl->thread.join();
}

void LocalServer::startServer(const std::string &folder, const LogSink &sink)
{
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        throw Error("Output folder does not exist: " + folder);

    bool deviceReversal;
    {
        std::lock_guard lock(_impl->mutex);
        deviceReversal = _impl->deviceReversal;
    }
    if (deviceReversal)
        _setupAdbReverse(sink);

    auto listener = _impl->onIoThread([&] {
        auto bound = std::make_shared<HttpListener>(_impl->io, folder);
        bound->bind("127.0.0.1", port);
        bound->accept();
        return bound;
    });
    {
        std::lock_guard lock(_impl->mutex);
        _httpServer = std::move(listener);
    }
    printConsoleLine("🚀 Local server started on http://localhost:9090");
}

void LocalServer::stopServer()
{
    std::shared_ptr<HttpListener> listener;
    bool deviceReversal;
    {
        std::lock_guard lock(_impl->mutex);
        listener = _httpServer;
        deviceReversal = _impl->deviceReversal;
    }
    if (deviceReversal)
        _teardownAdbReverse(port);
    if (listener)
        _impl->onIoThread([&] { listener->close(); });
    printConsoleLine("🛑 Server stopped.");
}

void LocalServer::setDeviceReversalEnabled(bool enabled)
{
    std::lock_guard lock(_impl->mutex);
    _impl->deviceReversal = enabled;
}

void LocalServer::_setupAdbReverse(const LogSink &sink)
{
    setupAdbReverse(sink, port);
}

void LocalServer::_teardownAdbReverse(int port)
{
    teardownAdbReverse(port);
}

} // namespace vyr
