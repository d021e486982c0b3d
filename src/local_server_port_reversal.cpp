#include "local_server_port_reversal.h"

#include "platform.h"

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
    // A phone that goes takes its log along.
    known.closePort = [this](const std::string &serial) {
        std::unique_ptr<PhoneLog> log;
        {
            std::lock_guard lock(_logsMutex);
            const auto found = _logs.find(serial);
            if (found != _logs.end()) {
                log = std::move(found->second);
                _logs.erase(found);
            }
        }
        log.reset();
        if (_links.closePort)
            _links.closePort(serial);
    };
    known.phones = _links.phones;
    if (_links.phones) {
        const std::string adbPath = _setup->adbPath;
        _appFinder = std::make_shared<AppFinder>(adbPath, *_links.phones, sink, _links.appPackage,
            [this, adbPath, sink](const std::string &serial, const PhoneApp &app) {
                auto log = std::make_unique<PhoneLog>(adbPath, serial, app, *_links.phones, sink,
                    _links.phoneLog, _links.phoneLogTiming);
                {
                    std::lock_guard lock(_logsMutex);
                    _logs.try_emplace(serial, std::move(log));
                }
                if (_links.appFound)
                    _links.appFound();
            });
    }
    _tracker = std::make_unique<DeviceTracker>(
        _setup->adbPath, _hostPort, sink, std::move(devices), timing, std::move(known));
}

void PortReversal::stop()
{
    const std::optional<AdbReverseSetup> setup = std::exchange(_setup, std::nullopt);
    if (!setup)
        return;
    // The server's io thread may still hold the finder for a moment: it is ended here, so that
    // no app is found, and no log started, behind the stop.
    if (_appFinder)
        _appFinder->stop();
    _appFinder.reset();
    // The tracker ends first, so that no device gets the reversal again behind the removal; it
    // knows best which devices have it now. A start that was never followed (its bind failed)
    // takes back only what it reversed.
    std::vector<std::string> reversed = setup->reversedSerials;
    if (const std::unique_ptr<DeviceTracker> tracker = std::move(_tracker))
        reversed = tracker->stop();
    // Only the tool's own: a device whose port another program holds is left alone, also when
    // it was taken after the last check.
    if (_links.phones) {
        std::erase_if(reversed, [&](const std::string &serial) {
            const std::optional<PhoneState> phone = _links.phones->find(serial);
            if (!phone || phone->hostPort == 0)
                return false;
            const AdbRun listing = runAdb(setup->adbPath, adbReverseListArguments(serial));
            const std::optional<std::string> target
                = listing.succeeded() ? reversalTarget(listing.output) : std::nullopt;
            if (!target || *target == adbTcpPort(phone->hostPort))
                return false;
            printConsoleLine("🛑 " + serial + ": another program holds port "
                + std::to_string(reversedDevicePort) + " (" + harmlessDeviceText(*target, 100)
                + "): left alone");
            return true;
        });
    }
    const bool nothingOfOurs = reversed.empty();
    std::map<std::string, std::unique_ptr<PhoneLog>> logs;
    {
        std::lock_guard lock(_logsMutex);
        logs.swap(_logs);
    }
    logs.clear();
    if (nothingOfOurs)
        return;
    // The reversal is named by the device's port, whatever port the host has.
    teardownAdbReverse(setup->adbPath, reversedDevicePort, reversed);
}

} // namespace vyr
