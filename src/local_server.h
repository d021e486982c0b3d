#pragma once

#include <functional>
#include <memory>
#include <string>

// The preview server: serves one folder over HTTP on 127.0.0.1:9090 and reverses that port to an
// attached Android device. startServer and stopServer block until done and may be called from
// any thread (the controller calls them from a worker); the listener runs on a thread of its own.
namespace vyr {

using LogSink = std::function<void(const std::string &line)>;

class HttpListener;

class LocalServer
{
public:
    static constexpr int port = 9090;

    LocalServer();
    ~LocalServer();
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;

    // Throws vyr::Error: missing folder, failed port reversal, failed bind.
    void startServer(const std::string &folder, const LogSink &sink);
    // Removes the port reversal, then closes the listener and drops every open connection.
    void stopServer();

    // Off skips the port reversal on start and its removal on stop (previews in a browser only).
    void setDeviceReversalEnabled(bool enabled);

private:
    void _setupAdbReverse(const LogSink &sink);
    void _teardownAdbReverse(int port);

    struct Impl;
    std::unique_ptr<Impl> _impl;
    // The listener of the last successful start; closed, but kept, after a stop.
    std::shared_ptr<HttpListener> _httpServer;
};

} // namespace vyr
