#include "local_server_port_reversal.h"

namespace vyr {

PortReversal::PortReversal(PortReversalLinks links) : _links(std::move(links)) { }

PortReversal::~PortReversal()
{
    stop();
}

void PortReversal::start(const LogSink &sink, int hostPort)
{
    _hostPort = hostPort;
    _setup = setupAdbReverse(sink, hostPort, _links.openPort);
    if (_links.phones)
        _links.phones->setAdbMissing(_setup->adbMissing);
}

void PortReversal::follow(
    const LogSink &sink, DeviceListSink devices, const DeviceTrackerTiming &timing)
{
    if (!_setup || _tracker)
        return;
    DeviceTrackerStart known;
    known.adbMissing = _setup->adbMissing;
    known.reversedSerials = _setup->reversedSerials;
    known.reversedPorts = _setup->reversedPorts;
    known.failedSerials = _setup->failedSerials;
    known.openPort = _links.openPort;
    known.closePort = _links.closePort;
    known.phones = _links.phones;
    if (_links.phones)
        _appFinder = std::make_shared<AppFinder>(_setup->adbPath, *_links.phones, sink);
    _tracker = std::make_unique<DeviceTracker>(
        _setup->adbPath, _hostPort, sink, std::move(devices), timing, std::move(known));
}

void PortReversal::stop()
{
    const std::optional<AdbReverseSetup> setup = std::exchange(_setup, std::nullopt);
    if (!setup)
        return;
    _appFinder.reset();
    // The tracker ends first, so that no device gets the reversal again behind the removal; it
    // knows best which devices have it now. A start that was never followed (its bind failed)
    // takes back only what it reversed.
    std::vector<std::string> reversed = setup->reversedSerials;
    if (const std::unique_ptr<DeviceTracker> tracker = std::move(_tracker))
        reversed = tracker->stop();
    else if (reversed.empty())
        return;
    // The reversal is named by the device's port, whatever port the host has.
    teardownAdbReverse(setup->adbPath, reversedDevicePort, reversed);
}

} // namespace vyr
