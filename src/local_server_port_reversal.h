#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_server_app_finder.h"
#include "local_server_device_tracker.h"
#include "local_server_log_sink.h"
#include "local_server_phone_log.h"
#include "local_server_phones.h"
#include "local_server_reverse.h"

// The port reversal of one run of the preview server, from its start to its stop: the adb that
// the start found, which devices have the reversal and to which port here, the tracker that
// follows the devices in between and the finder of each phone's app. A stop takes back exactly
// what its start and the tracker set up, with the same adb: another adb along PATH would start
// a second adb server, whose version clash drops every device.
namespace vyr {

// What the server lends the reversal: a port of its own for each device, and the record of the
// phones. All may be left empty (every device then gets the host port).
struct PortReversalLinks
{
    DevicePortSource openPort;
    std::function<void(const std::string &serial)> closePort;
    Phones *phones = nullptr;
    // The app's package from the settings, if any (see AppFinder).
    std::optional<std::string> appPackage;
    // Hears that a phone's app was found, from the finder's thread.
    std::function<void()> appFound;
    // Hears the lines of each phone's app, once it is found.
    PhoneLogSink phoneLog;
    PhoneLogTiming phoneLogTiming;
};

class PortReversal
{
public:
    explicit PortReversal(PortReversalLinks links = {});
    // Stops, as stop() does.
    ~PortReversal();
    PortReversal(const PortReversal &) = delete;
    PortReversal &operator=(const PortReversal &) = delete;

    // Finds adb and reverses each ready device's port 9090 to its own port here, else to
    // `hostPort` (see setupAdbReverse): never fails for want of a device or of adb.
    void start(const LogSink &sink, int hostPort);
    // Follows the devices from now on, on a thread of its own, so that each one that comes later
    // gets the reversal too, and looks for the app of each phone that makes requests. Only
    // after start().
    void follow(const LogSink &sink, DeviceListSink devices, const DeviceTrackerTiming &timing);
    // Ends the following and every adb it started, then removes the reversal from each device
    // that has it. Does nothing before start() and after the first call.
    void stop();

    // The finder of the phones' apps while it follows; any thread may hold it past the stop.
    std::weak_ptr<AppFinder> appFinder() const { return _appFinder; }

private:
    const PortReversalLinks _links;
    int _hostPort = 0;
    // What the start came to: the adb it ran and the devices it reversed; none before it.
    std::optional<AdbReverseSetup> _setup;
    std::unique_ptr<DeviceTracker> _tracker;
    std::shared_ptr<AppFinder> _appFinder;
    // One logcat per phone whose app is known, until it goes; the finder starts them, the
    // tracker ends them.
    std::mutex _logsMutex;
    std::map<std::string, std::unique_ptr<PhoneLog>> _logs;
};

} // namespace vyr
