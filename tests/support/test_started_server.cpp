/*
 * Switches device reversal off before `configure` runs, so that a test can turn it on again, and
 * starts the server last.
 */
#include "test_started_server.h"

namespace vyr::test {

StartedServer::StartedServer(const std::string &folder, const LogSink &log,
    const std::function<void(LocalServer &)> &configure)
    : _server(0)
{
    _server.setDeviceReversalEnabled(false);
    if (configure)
        configure(_server);
    _server.startServer(folder, log);
}

} // namespace vyr::test
