#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local_server_adb.h"
#include "local_server_devices.h"
#include "local_server_log_sink.h"
#include "local_server_phones.h"
#include "local_server_reverse.h"

// Follows the attached devices while the preview server runs, so that every device that comes,
// comes back or is allowed gets the port reversal without a restart of the server. It runs
// `adb track-devices` (polling `adb devices` where that is unknown) and checks `adb reverse
// --list` of each ready device now and then, since a quick unplug and replug can fall between
// two lists. Everything runs as the user: a device that comes later never asks for a password.
// It reports through a log sink and a device-list sink, from a thread of its own.
namespace vyr {

struct DeviceTrackerTiming
{
    // The check of each ready device's reversals; also made whenever the stream (re)starts.
    std::chrono::milliseconds checkInterval { 5000 };
    // The listing of `adb devices` when `adb track-devices` is unknown.
    std::chrono::milliseconds pollInterval { 2000 };
    // The wait before the stream starts again after it ended (the adb server was restarted); it
    // doubles, up to the last, while the stream keeps ending without a list.
    std::chrono::milliseconds firstBackOff { 250 };
    std::chrono::milliseconds lastBackOff { 4000 };
    // One run of adb that takes longer is ended and counts as failed.
    std::chrono::milliseconds runTimeout = adbRunTimeLimit;
    // adb lists every device that comes as "offline" for a few tens of milliseconds: only one
    // that stays offline this long gets the advice to plug it in again.
    std::chrono::milliseconds offlineGrace { 2000 };
    // adb's stream does not announce every change (offline to unauthorized is missing): while a
    // device is offline or waits for permission, `adb devices -l` is read this often, the
    // interval doubling, up to the check interval, while nothing changes.
    std::chrono::milliseconds settlePollInterval { 250 };
};

// What the start of the server has already told the author, so that it is not said twice.
struct DeviceTrackerStart
{
    // No adb could be run: the tracker keeps trying quietly, and follows one that appears.
    bool adbMissing = false;
    // The serials that the start reversed, and the port here that each one's leads to.
    std::vector<std::string> reversedSerials;
    std::map<std::string, int> reversedPorts;
    // Ready devices whose reversal failed at the start: the checks go on trying, and say only
    // when it works.
    std::vector<std::string> failedSerials;
    // Each device that comes gets a port of its own from here (see DevicePortSource), closed
    // once it is gone; without, every device's reversal leads to the host port.
    DevicePortSource openPort;
    std::function<void(const std::string &serial)> closePort;
    // Hears of each device's model and whether adb could be run at all.
    Phones *phones = nullptr;
};

// The whole device list, each time it changes; from the tracker's thread.
using DeviceListSink = std::function<void(const std::vector<DeviceStatus> &devices)>;

class DeviceTracker
{
public:
    // Starts following at once. `adbPath` is the adb that the set-up found; the device's port
    // 9090 is reversed to `hostPort`. Devices seen in the first list are reported through
    // `devices` only: the log hears of changes after it.
    DeviceTracker(std::string adbPath, int hostPort, LogSink log, DeviceListSink devices,
        DeviceTrackerTiming timing = {}, DeviceTrackerStart start = {});
    // Stops, as stop() does.
    ~DeviceTracker();
    DeviceTracker(const DeviceTracker &) = delete;
    DeviceTracker &operator=(const DeviceTracker &) = delete;

    // Ends the thread and every adb it started, and yields the serials of the devices that had
    // the reversal as far as it knows, in the order of the last list. Returns at once after the
    // first call.
    std::vector<std::string> stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace vyr
