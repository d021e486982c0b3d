#include "local_server.h"

#include "platform.h"

namespace vyr {

struct LocalServer::Impl
{
    bool deviceReversal = true;
};

LocalServer::LocalServer() : _impl(std::make_unique<Impl>()) { }

LocalServer::~LocalServer() = default;

void LocalServer::startServer(const std::string &folder, const LogSink &sink)
{
    (void)folder;
    (void)sink;
    throw Error("server not implemented yet");
}

void LocalServer::stopServer() { }

void LocalServer::setDeviceReversalEnabled(bool enabled)
{
    _impl->deviceReversal = enabled;
}

} // namespace vyr
