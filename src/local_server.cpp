#include "local_server.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <list>
#include <map>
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

#include "local_server_events.h"
#include "local_server_fetch.h"
#include "local_server_file_sender.h"
#include "local_server_http.h"
#include "local_server_port_reversal.h"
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
// Bytes an event client may fall behind by before it is dropped.
constexpr size_t eventBacklogLimit = 256 * 1024;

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

class Session;

} // namespace

// What the server knows about the development builds of the served folder: the event history
// and its open streams, and whether the latest build was fetched. Lives as long as the
// LocalServer, across starts; touched on the io thread only.
struct BuildNews
{
    explicit BuildNews(std::string run) : history(std::move(run)) { }

    // Sends `wire` to every open stream.
    void publish(const std::string &wire);
    // The streams that may still be open; exact once the count nears the limit.
    size_t openStreams();
    // A file answer went out: it may be the fetch of the latest build. `serial` names the phone
    // whose own port the request came through; empty for the main port.
    void answered(std::string_view relativePath, int status, std::string_view userAgent,
        const std::string &serial);
    void buildReady(int build, const std::vector<std::string> &changed);
    // Each phone whose app is older than what a served system asks for gets one warning per
    // phone, system and version.
    void checkAppVersions();

    BuildEventHistory history;
    std::list<std::weak_ptr<Session>> streams;
    std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(15);
    FetchTracker fetches;
    // One per phone, made from `unfetched` (the latest build, fetched by none) at its first
    // request.
    std::map<std::string, FetchTracker> phoneFetches;
    FetchTracker unfetched;
    // The server's record of the phones; the finder of their apps while the reversal follows
    // them.
    Phones *phones = nullptr;
    std::weak_ptr<AppFinder> appFinder;
    // The folder of the last start, whose systems catalogue names each system's
    // min_app_version; the warnings said about it.
    std::string servedFolder;
    std::set<std::string> versionWarningsSaid;
    // The log sink of the last start; the fetch line goes there.
    LogSink log;
    FetchStateSink stateSink;
};

// One bound listener and the connections it accepted. Lives on the server's io thread; only
// its owner's start and stop touch it from elsewhere, by posting there.
class HttpListener : public std::enable_shared_from_this<HttpListener>
{
public:
    HttpListener(asio::io_context &io, std::string servedFolder)
        : folder(std::move(servedFolder)), _acceptor(io), _retry(io)
    { }
    HttpListener(asio::io_context &io, std::string servedFolder, std::shared_ptr<BuildNews> news)
        : HttpListener(io, std::move(servedFolder))
    {
        this->news = std::move(news);
    }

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
    std::shared_ptr<BuildNews> news;
    // The phone whose reversal leads to this listener; empty for the main one.
    std::string deviceSerial;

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
          _fileSender(_stream.socket(), writeTimeout),
          _heartbeat(_stream.socket().get_executor())
    { }

    void start() { readRequest(); }

    // Drops the connection at once, with a reset, whatever is still queued for the client.
    void cut()
    {
        auto &socket = _stream.socket();
        _heartbeat.cancel();
        if (!socket.is_open())
            return;
        const linger abort { 1, 0 };
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        beast::error_code ignored;
        _stream.cancel();
        _fileSender.cancel();
        socket.close(ignored);
    }

    // Queues one event (or comment) for the client; one that has fallen too far behind is
    // dropped rather than buffered for.
    void pushEvent(std::string_view wire)
    {
        if (!_streaming || !_stream.socket().is_open())
            return;
        if (_eventsQueued.size() + wire.size() > eventBacklogLimit) {
            cut();
            return;
        }
        _eventsQueued.append(wire);
        writeEvents();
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
            send(http::errorAnswer(431, "Request headers too large"), 11);
            return;
        }
        if (error == bhttp::error::body_limit) {
            send(http::errorAnswer(413, "Request body too large"), 11);
            return;
        }
        if (error) {
            send(http::errorAnswer(400, "Bad request"), 11);
            return;
        }
        answer(_parser->get());
    }

    void answer(const bhttp::request<bhttp::string_body> &request)
    {
        const auto view
            = [](beast::string_view text) { return std::string_view(text.data(), text.size()); };
        // A header sent more than once counts with its values joined, as lists are.
        std::vector<std::string> joined;
        joined.reserve(6);
        const auto header = [&](bhttp::field name) -> std::optional<std::string_view> {
            auto [first, last] = request.equal_range(name);
            if (first == last)
                return std::nullopt;
            if (std::next(first) == last)
                return view(first->value());
            std::string &values = joined.emplace_back();
            for (auto it = first; it != last; ++it)
                values += (values.empty() ? "" : ", ") + std::string(view(it->value()));
            return values;
        };
        http::Request core;
        core.method = view(request.method_string());
        core.version = request.version();
        core.keepAlive = request.keep_alive();
        core.target = view(request.target());
        for (const auto &field : request) {
            if (field.name() == bhttp::field::host)
                core.hosts.push_back(view(field.value()));
        }
        core.conditional.ifMatch = header(bhttp::field::if_match);
        core.conditional.ifNoneMatch = header(bhttp::field::if_none_match);
        core.conditional.ifModifiedSince = header(bhttp::field::if_modified_since);
        core.conditional.ifUnmodifiedSince = header(bhttp::field::if_unmodified_since);
        core.conditional.range = header(bhttp::field::range);
        core.conditional.ifRange = header(bhttp::field::if_range);
        core.userAgent = view(request[bhttp::field::user_agent]);
        const auto lastEventId = request.find("Last-Event-ID");
        if (lastEventId != request.end())
            core.lastEventId = view(lastEventId->value());

        BuildNews &news = *_listener->news;
        http::Answer answer = http::respond(_listener->folder, core, news.openStreams());
        if (answer.status == 403)
            _listener->reportRefusedHost(core.hosts);
        if (!_listener->deviceSerial.empty()) {
            if (const std::shared_ptr<AppFinder> finder = news.appFinder.lock())
                finder->requestArrived(_listener->deviceSerial);
        }
        if (!answer.relativePath.empty() && core.method != "HEAD")
            news.answered(
                answer.relativePath, answer.status, core.userAgent, _listener->deviceSerial);
        if (answer.eventStream) {
            startEventStream(answer, core.version, news.history.replay(core.lastEventId));
            return;
        }
        send(std::move(answer), core.version);
    }

    // Sends what the request core decided: the head and body, then the file's bytes.
    void send(http::Answer answer, unsigned version)
    {
        std::string bytes = http::responseHead(answer, version);
        bytes += answer.body;
        _fileSender.send(std::move(bytes), std::move(answer.file), answer.fileOffset,
            answer.fileLength, shared_from_this(), [this, keepAlive = answer.keepAlive](bool sent) {
                if (!sent)
                    cut();
                else if (keepAlive)
                    readRequest();
                else
                    shutdown();
            });
    }

    // From here on the connection carries build events until either side ends it.
    void startEventStream(
        const http::Answer &answer, unsigned version, const std::vector<std::string> &missed)
    {
        _streaming = true;
        _listener->news->streams.push_back(weak_from_this());
        _eventsQueued = http::responseHead(answer, version);
        _eventsQueued += eventStreamOpening;
        for (const std::string &wire : missed)
            _eventsQueued += wire;
        writeEvents();
        beatLater();
        watchForClose();
    }

    void writeEvents()
    {
        if (_eventWriting || _eventsQueued.empty())
            return;
        _eventWriting = true;
        _eventsSending = std::exchange(_eventsQueued, {});
        _stream.expires_after(writeTimeout);
        asio::async_write(_stream, asio::buffer(_eventsSending),
            [self = shared_from_this()](beast::error_code error, size_t) {
                self->_eventWriting = false;
                if (error) {
                    self->cut();
                    return;
                }
                // The deadline was for this write only: the wait for the client's close has none.
                self->_stream.expires_never();
                self->writeEvents();
            });
    }

    void beatLater()
    {
        _heartbeat.expires_after(_listener->news->heartbeat);
        _heartbeat.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error || !self->_stream.socket().is_open())
                return;
            self->pushEvent(eventStreamHeartbeat);
            self->beatLater();
        });
    }

    // An event client sends nothing more; its end (or anything it sends) ends the stream.
    void watchForClose()
    {
        if (!_discard)
            _discard = std::make_unique<char[]>(discardSize);
        _stream.socket().async_read_some(asio::buffer(_discard.get(), discardSize),
            [self = shared_from_this()](beast::error_code error, size_t) {
                if (error) {
                    self->cut();
                    return;
                }
                self->watchForClose();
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

    // The event stream: what waits to be written, what is being written, the heartbeat.
    bool _streaming = false;
    bool _eventWriting = false;
    std::string _eventsQueued;
    std::string _eventsSending;
    asio::steady_timer _heartbeat;
};

} // namespace

void BuildNews::publish(const std::string &wire)
{
    streams.remove_if([](const std::weak_ptr<Session> &session) { return session.expired(); });
    for (const std::weak_ptr<Session> &weak : streams) {
        if (const auto session = weak.lock())
            session->pushEvent(wire);
    }
}

size_t BuildNews::openStreams()
{
    // Asked at every request: the closed streams are forgotten only when they could matter.
    if (streams.size() >= http::eventClientLimit)
        streams.remove_if([](const std::weak_ptr<Session> &session) { return session.expired(); });
    return streams.size();
}

void BuildNews::answered(std::string_view relativePath, int status, std::string_view userAgent,
    const std::string &serial)
{
    const auto now = std::chrono::steady_clock::now();
    if (serial.empty() || !phones) {
        const std::optional<std::string> line
            = fetches.answered(relativePath, status, userAgent, now);
        if (!line)
            return;
        if (log)
            log(*line);
        if (stateSink)
            stateSink(fetches.state());
        return;
    }
    const std::optional<PhoneState> phone = phones->find(serial);
    if (!phone)
        return;
    FetchTracker &tracker = phoneFetches.try_emplace(serial, unfetched).first->second;
    const std::optional<std::string> line = tracker.answered(relativePath, status, userAgent, now,
        phoneShortName(*phone, phones->all()), phone->app ? phoneAppText(*phone->app) : "");
    if (!line)
        return;
    phones->setFetched(serial, tracker.state().fetchedBuild);
    if (log)
        log(*line);
}

void BuildNews::checkAppVersions()
{
    if (!phones || servedFolder.empty() || !log)
        return;
    std::string catalogue;
    try {
        catalogue = readFile(joinPath(servedFolder, "systems.json"));
    } catch (const Error &) {
        return;
    }
    const std::vector<PhoneState> all = phones->all();
    for (const PhoneState &phone : all) {
        if (!phone.app)
            continue;
        for (std::string &line :
            appVersionWarnings(phoneShortName(phone, all), *phone.app, catalogue)) {
            if (versionWarningsSaid.insert(line).second)
                log(line);
        }
    }
}

void BuildNews::buildReady(int build, const std::vector<std::string> &changed)
{
    const auto now = std::chrono::steady_clock::now();
    fetches.buildReady(build, changed, now);
    unfetched.buildReady(build, changed, now);
    for (auto &[serial, tracker] : phoneFetches)
        tracker.buildReady(build, changed, now);
}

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
        : port(port),
          work(asio::make_work_guard(io)),
          news(std::make_shared<BuildNews>(eventRunId())),
          thread([this] {
              blockBrokenPipeSignal();
              io.run();
          })
    {
        news->phones = &phones;
    }

    // Tells apart the event ids of this server from those of an earlier run of the tool.
    static std::string eventRunId()
    {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }

    // Runs `task` on the io thread and waits for it, passing its exception on.
    template<class Task> auto onIoThread(Task task)
    {
        using Result = decltype(task());
        std::packaged_task<Result()> packaged(std::move(task));
        std::future<Result> future = packaged.get_future();
        asio::post(io, [&packaged] { packaged(); });
        return future.get();
    }

    // The links of a start's reversal: each device gets a listener of its own over `folder`.
    PortReversalLinks reversalLinks(const std::string &folder)
    {
        PortReversalLinks links;
        links.phones = &phones;
        {
            std::lock_guard lock(mutex);
            links.phoneLog = phoneLogSink;
            links.phoneLogTiming = phoneLogTiming;
            links.appPackage = appPackage;
        }
        links.openPort = [this, folder](const AdbDevice &device) {
            const int devicePort = onIoThread([&] {
                const auto open = deviceListeners.find(device.serial);
                if (open != deviceListeners.end())
                    return open->second->port();
                auto bound = std::make_shared<HttpListener>(io, folder, news);
                bound->deviceSerial = device.serial;
                bound->bind("127.0.0.1", 0, false);
                bound->accept();
                deviceListeners[device.serial] = bound;
                return bound->port();
            });
            phones.add(device.serial, shownAdbModel(device.model), devicePort);
            return devicePort;
        };
        links.appFound = [this] { asio::post(io, [news = news] { news->checkAppVersions(); }); };
        links.closePort = [this](const std::string &serial) {
            onIoThread([&] {
                const auto open = deviceListeners.find(serial);
                if (open == deviceListeners.end())
                    return;
                open->second->close();
                deviceListeners.erase(open);
                news->phoneFetches.erase(serial);
            });
            phones.remove(serial);
        };
        return links;
    }

    const int port;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    // On the io thread only, like the listener.
    std::shared_ptr<BuildNews> news;
    std::thread thread;
    std::mutex mutex;
    // The listener of the last successful start; closed, but kept, after a stop.
    std::shared_ptr<HttpListener> httpServer;
    bool deviceReversal = true;
    bool suggestsPortOption = false;
    DeviceListSink deviceListSink;
    DeviceTrackerTiming trackerTiming;
    PhoneLogSink phoneLogSink;
    PhoneLogTiming phoneLogTiming;
    std::optional<std::string> appPackage;
    // The reversal of a successful start with device reversal, to the next stop.
    std::unique_ptr<PortReversal> reversal;
    // What the server knows of each phone with a port of its own; across starts, emptied by a
    // stop. Lives before `news`' use of it ends: the io thread is joined first.
    Phones phones;
    // Each phone's own listener, by serial; on the io thread only.
    std::map<std::string, std::shared_ptr<HttpListener>> deviceListeners;
};

LocalServer::LocalServer(int port) : _impl(std::make_unique<Impl>(port)) { }

LocalServer::~LocalServer()
{
    // A server dropped while it runs (its window closed) takes its reversal back as a stop does.
    _stop();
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
    // Port 0 is known only once bound: the reversal then waits for the bind. A start that fails
    // after its reversal takes the reversal back (the PortReversal's destructor): nothing of it
    // outlives it.
    const bool portKnown = _impl->port != 0;
    std::unique_ptr<PortReversal> reversal;
    if (deviceReversal)
        reversal = std::make_unique<PortReversal>(_impl->reversalLinks(folder));
    if (reversal && portKnown)
        _setupAdbReverse(*reversal, sink, _impl->port);
    const std::shared_ptr<HttpListener> listener = _impl->onIoThread([&] {
        auto bound = std::make_shared<HttpListener>(_impl->io, folder, _impl->news);
        bound->bind("127.0.0.1", _impl->port, suggestsPortOption);
        _impl->news->log = sink;
        _impl->news->servedFolder = folder;
        return bound;
    });
    try {
        if (reversal && !portKnown)
            _setupAdbReverse(*reversal, sink, listener->port());
        _impl->onIoThread([&] { listener->accept(); });
        if (reversal) {
            reversal->follow(sink, std::move(deviceListSink), trackerTiming);
            _impl->onIoThread(
                [&, finder = reversal->appFinder()] { _impl->news->appFinder = finder; });
        }
    } catch (...) {
        _impl->onIoThread([&] { listener->close(); });
        throw;
    }
    std::unique_ptr<PortReversal> replaced;
    {
        std::lock_guard lock(_impl->mutex);
        _impl->httpServer = listener;
        replaced = std::exchange(_impl->reversal, std::move(reversal));
    }
    // A start without a stop before it (port 0 binds anew) follows the devices once.
    if (replaced)
        replaced->stop();
    printConsoleLine("🚀 Local server started on http://localhost:" + std::to_string(port()));
}

void LocalServer::stopServer()
{
    _stop();
    printConsoleLine("🛑 Server stopped.");
}

void LocalServer::_stop()
{
    std::shared_ptr<HttpListener> listener;
    std::unique_ptr<PortReversal> reversal;
    {
        std::lock_guard lock(_impl->mutex);
        listener = _impl->httpServer;
        reversal = std::move(_impl->reversal);
    }
    // The reversal goes first, with the adb that set it up. A stop with no start before it
    // removes nothing.
    if (reversal)
        _teardownAdbReverse(*reversal);
    _impl->onIoThread([&] {
        if (listener)
            listener->close();
        for (const auto &[serial, deviceListener] : _impl->deviceListeners)
            deviceListener->close();
        _impl->deviceListeners.clear();
        _impl->news->phoneFetches.clear();
        _impl->news->appFinder.reset();
    });
    for (const PhoneState &phone : _impl->phones.all())
        _impl->phones.remove(phone.serial);
    _impl->phones.setAdbMissing(false);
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

std::vector<PhoneState> LocalServer::phones() const
{
    return _impl->phones.all();
}

bool LocalServer::adbMissing() const
{
    return _impl->phones.adbMissing();
}

void LocalServer::setPhoneLogSink(PhoneLogSink sink, PhoneLogTiming timing)
{
    std::lock_guard lock(_impl->mutex);
    _impl->phoneLogSink = std::move(sink);
    _impl->phoneLogTiming = timing;
}

void LocalServer::setAppPackage(std::optional<std::string> package)
{
    std::lock_guard lock(_impl->mutex);
    _impl->appPackage = std::move(package);
}

void LocalServer::setPhonesChangedSink(std::function<void()> sink)
{
    _impl->phones.setChangedSink(std::move(sink));
}

int LocalServer::port() const
{
    std::lock_guard lock(_impl->mutex);
    return _impl->httpServer ? _impl->httpServer->port() : _impl->port;
}

void LocalServer::buildCompleted(int build, std::vector<std::string> changedPaths)
{
    asio::post(_impl->io, [news = _impl->news, build, changed = std::move(changedPaths)] {
        news->publish(news->history.add(BuildEvent { build, true, changed, {} }));
        news->buildReady(build, changed);
        news->checkAppVersions();
        if (news->stateSink)
            news->stateSink(news->fetches.state());
    });
}

void LocalServer::buildFailed(
    int build, const std::string &errorText, std::vector<std::string> changedPaths)
{
    asio::post(_impl->io,
        [news = _impl->news,
            event = BuildEvent { build, false, std::move(changedPaths), errorText }] {
            news->publish(news->history.add(event));
        });
}

void LocalServer::setFetchStateSink(FetchStateSink sink)
{
    asio::post(_impl->io, [news = _impl->news, sink = std::move(sink)] { news->stateSink = sink; });
}

void LocalServer::setEventHeartbeat(std::chrono::steady_clock::duration interval)
{
    asio::post(_impl->io, [news = _impl->news, interval] { news->heartbeat = interval; });
}

void LocalServer::_setupAdbReverse(PortReversal &reversal, const LogSink &sink, int hostPort)
{
    reversal.start(sink, hostPort);
}

void LocalServer::_teardownAdbReverse(PortReversal &reversal)
{
    reversal.stop();
}

} // namespace vyr
