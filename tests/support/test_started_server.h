#pragma once

#include <functional>
#include <string>

#include "local_server.h"

namespace vyr::test {

// A preview server that a test starts in one line: on a free port of the system's choice, over
// `folder`, and answering by the time the constructor returns. The adb port reversal is off
// unless `configure`, which sees the server before its start, turns it on. The server's console
// lines go wherever the caller captures them; the server stops when this goes, if still running.
class StartedServer
{
public:
    explicit StartedServer(const std::string &folder, const LogSink &log = {},
        const std::function<void(LocalServer &)> &configure = {});

    LocalServer &operator*() { return _server; }
    LocalServer *operator->() { return &_server; }
    int port() const { return _server.port(); }

private:
    LocalServer _server;
};

} // namespace vyr::test
