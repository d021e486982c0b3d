#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_server_adb.h"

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

    bool operator==(const DeviceStatus &) const = default;
};

// "Pixel 7 (R58M12ABCDE)", or the serial alone when the model is not known.
std::string deviceName(const DeviceStatus &device);

// The window's device line: "📱 " and each device joined with " · ", a device that the preview
// does not reach followed by ": " and why ("📱 Pixel 7 (R58M12ABCDE) · ZX1: allow USB
// debugging"); "No device attached" for none.
std::string deviceListLine(const std::vector<DeviceStatus> &devices);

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
