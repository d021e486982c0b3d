#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_server_device_tracker.h"
#include "local_server_log_sink.h"
#include "local_server_reverse.h"

// The port reversal of one run of the preview server, from its start to its stop: the adb that
// the start found, which devices have the reversal and to which host port, and the tracker that
// follows the devices in between. A stop takes back exactly what its start and the tracker set
// up, with the same adb: another adb along PATH would start a second adb server, whose version
// clash drops every device.
namespace vyr {

class PortReversal
{
public:
    PortReversal() = default;
    // Stops, as stop() does.
    ~PortReversal();
    PortReversal(const PortReversal &) = delete;
    PortReversal &operator=(const PortReversal &) = delete;

    // Finds adb and reverses each ready device's port 9090 to `hostPort` (see setupAdbReverse):
    // never fails for want of a device or of adb.
    void start(const LogSink &sink, int hostPort);
    // Follows the devices from now on, on a thread of its own, so that each one that comes later
    // gets the reversal too. Only after start().
    void follow(const LogSink &sink, DeviceListSink devices, const DeviceTrackerTiming &timing);
    // Ends the following and every adb it started, then removes the reversal from each device
    // that has it. Does nothing before start() and after the first call.
    void stop();

private:
    int _hostPort = 0;
    // What the start came to: the adb it ran and the devices it reversed; none before it.
    std::optional<AdbReverseSetup> _setup;
    std::unique_ptr<DeviceTracker> _tracker;
};

} // namespace vyr
