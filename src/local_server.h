#pragma once

#include <functional>
#include <memory>
#include <string>

// The preview server: serves one folder over HTTP on 127.0.0.1 (port 9090 unless told otherwise)
// and reverses the device's port 9090 to it on an attached Android device. startServer and
// stopServer block until done and may be called from any thread (the controller calls them from a
// worker); the listener runs on a thread of its own.
namespace vyr {

using LogSink = std::function<void(const std::string &line)>;

class HttpListener;

class LocalServer
{
public:
    static constexpr int defaultPort = 9090;

    // Port 0 lets the system choose a free port at each start; port() then names it, and the
    // device's port is reversed to it.
    explicit LocalServer(int port = defaultPort);
    ~LocalServer();
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;

    // Throws vyr::Error: missing folder, failed port reversal, failed bind.
    void startServer(const std::string &folder, const LogSink &sink);
    // Removes the port reversal, then closes the listener and drops every open connection.
    void stopServer();

    // Off skips the port reversal on start and its removal on stop (previews in a browser only).
    void setDeviceReversalEnabled(bool enabled);

    // The port it serves on: the one its last listener was bound to, else the one it was made
    // with.
    int port() const;

private:
    void _setupAdbReverse(const LogSink &sink, int hostPort);
    void _teardownAdbReverse(int port);

    struct Impl;
    std::unique_ptr<Impl> _impl;
    // The listener of the last successful start; closed, but kept, after a stop.
    std::shared_ptr<HttpListener> _httpServer;
};

} // namespace vyr
