#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_server_reverse.h"

// The attached devices as the preview server sees them while it runs, what adb says about them
// (its device stream, the long listing, the list of reversals) and the texts that tell the
// author about them: the window's device line and the "📱" log lines.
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

// Reads `adb track-devices` as it arrives: each block is four hex digits giving the length of
// the device list that follows ("SERIAL<TAB>STATE" lines); the whole list comes at every change.
class TrackDevicesReader
{
public:
    // Takes the next piece of output; yields the lists that it completes, oldest first. Throws
    // Error when the stream does not start with a length.
    std::vector<std::vector<AdbDevice>> feed(std::string_view output);

private:
    std::string _pending;
};

// Serial to model from the lines of `adb devices -l` ("SERIAL  device usb:1-1 product:x
// model:Pixel_7 device:y"); devices without a model are left out.
std::map<std::string, std::string> parseAdbDeviceModels(std::string_view output);

// Whether `adb reverse --list` lists the reversal of the device's port 9090 to `hostPort`.
bool listsReversal(std::string_view output, int hostPort);

} // namespace vyr
