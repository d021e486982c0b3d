#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_server_adb.h"
#include "local_server_fetch.h"
#include "local_server_phones.h"

// The attached devices as the preview server sees them while it runs, and the texts that tell
// the author about them: the window's device line and the "📱" log lines. What adb says about
// them is read in local_server_adb.
namespace vyr {

struct DeviceStatus
{
    std::string serial;
    // adb's state: "device" when ready; else "unauthorized", "offline", "no" (no permissions)…
    std::string state;
    // From `adb devices -l`, underscores shown as spaces; empty where adb gives none.
    std::string model;
    // The device's port 9090 reaches the preview server.
    bool reversed = false;
    // The last attempt to reverse it failed; the next check tries again.
    bool reverseFailed = false;
    // The port here that its port 9090 leads to once reversed; 0 before.
    int hostPort = 0;
    // Another program took its port 9090 again after the tool took it back: left to it.
    bool portTaken = false;

    bool operator==(const DeviceStatus &) const = default;
};

// The device line when no adb could be run.
inline constexpr char noAdbDeviceLine[] = "No adb found";

// "Pixel 7 (R58M12ABCDE)", or the serial alone when the model is not known.
std::string deviceName(const DeviceStatus &device);

// The window's device line: "📱 " and each device joined with " · ", a device that the preview
// does not reach followed by ": " and why ("📱 Pixel 7 (R58M12ABCDE) · ZX1: allow USB
// debugging"); "No device attached" for none.
std::string deviceListLine(const std::vector<DeviceStatus> &devices);
// The same, each phone with a port of its own followed by its app, once known, and whether it
// has the latest build ("📱 Pixel 7 (R58M12ABCDE) · com.example.app 1.4.2 · has the latest
// build · emulator-5554 · 2 builds behind"). Without such phones, the whole server's state
// (fetchStateSuffix) follows the devices.
std::string deviceListLine(const std::vector<DeviceStatus> &devices,
    const std::vector<PhoneState> &phones, const FetchState &fetchState);

// The log lines of a device change after the start.
std::string deviceReversedLine(const DeviceStatus &device, int hostPort);
std::string deviceReversalRestoredLine(const DeviceStatus &device, int hostPort);
std::string deviceGoneLine(const DeviceStatus &device);
// adb's text as one line (see adbErrorText).
std::string deviceReverseFailedLine(const DeviceStatus &device, std::string_view adbText);
// What the author must do for a device that is not ready; nothing for the states that pass by
// themselves ("device", "authorizing", "connecting").
std::optional<std::string> deviceAttentionLine(const DeviceStatus &device);

} // namespace vyr
