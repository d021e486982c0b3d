/*
 * Turns device states into the texts the author reads: the window's one-line list and the log
 * lines for a device that comes, goes, loses its reversal or needs help. Nothing here keeps state,
 * so the functions can be called in any order. Both list functions give a reason only for devices
 * without a reversal, and the one that knows phones falls back to the plain one when it has none
 * to show.
 */
#include "local_server_devices.h"

#include <algorithm>

#include "platform.h"

namespace vyr {

namespace {

std::string reversal(int hostPort)
{
    return adbTcpPort(reversedDevicePort) + " → " + adbTcpPort(hostPort);
}

// Why the preview does not reach a device, as short as the device line needs it.
std::string shortReason(const DeviceStatus &device)
{
    // Tested before the failed reversal, so when both flags are set the line names the program
    // that holds the port, the more precise cause.
    if (device.state == "device" && device.portTaken)
        return "port 9090 held by another program";
    if (device.state == "device")
        return device.reverseFailed ? "adb reverse failed" : "setting up";
    if (device.state == "unauthorized")
        return "allow USB debugging";
    if (device.state == "no")
        return "no USB permission";
    // Any other state is shown in adb's own word, such as "offline".
    return device.state;
}

} // namespace

std::string deviceName(const DeviceStatus &device)
{
    if (device.model.empty())
        return device.serial;
    return device.model + " (" + device.serial + ")";
}

std::string deviceListLine(const std::vector<DeviceStatus> &devices)
{
    if (devices.empty())
        return "No device attached";
    std::string line = "📱 ";
    for (size_t i = 0; i < devices.size(); ++i) {
        if (i > 0)
            line += " · ";
        line += deviceName(devices[i]);
        if (!devices[i].reversed)
            line += ": " + shortReason(devices[i]);
    }
    return line;
}

std::string deviceListLine(const std::vector<DeviceStatus> &devices,
    const std::vector<PhoneState> &phones, const FetchState &fetchState)
{
    // Without phones no build can be tied to one device, so the server-wide state follows the
    // whole list once; an empty list gets no suffix.
    if (phones.empty() || devices.empty())
        return deviceListLine(devices) + (devices.empty() ? "" : fetchStateSuffix(fetchState));
    std::string line = "📱 ";
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceStatus &device = devices[i];
        if (i > 0)
            line += " · ";
        line += deviceName(device);
        // An unreached device shows its reason and nothing of its phone, even when an entry with
        // its serial exists.
        if (!device.reversed) {
            line += ": " + shortReason(device);
            continue;
        }
        // Matched by serial, since the two lists need not have the same order or length; a device
        // without an entry keeps just its name.
        const auto phone = std::find_if(phones.begin(), phones.end(),
            [&](const PhoneState &each) { return each.serial == device.serial; });
        if (phone == phones.end())
            continue;
        if (phone->app)
            line += " · " + phoneAppText(*phone->app);
        // Before the first build both numbers are 0, and the difference below would wrongly read
        // as having the latest build.
        if (fetchState.latestBuild == 0)
            continue;
        // Latest 7 and fetched 5 give "2 builds behind". A phone that fetched none has 0 here, so
        // it gets its own wording instead of "7 builds behind".
        const int behind = fetchState.latestBuild - phone->fetchedBuild;
        if (behind == 0)
            line += " · has the latest build";
        else if (phone->fetchedBuild == 0)
            line += " · has not fetched the latest build";
        else
            line += " · " + std::to_string(behind) + (behind == 1 ? " build" : " builds")
                + " behind";
    }
    return line;
}

std::string deviceReversedLine(const DeviceStatus &device, int hostPort)
{
    return "📱 " + deviceName(device) + " connected: " + reversal(hostPort) + " reversed";
}

std::string deviceReversalRestoredLine(const DeviceStatus &device, int hostPort)
{
    return "📱 " + deviceName(device) + " had lost its reversal: " + reversal(hostPort)
        + " reversed again";
}

std::string deviceGoneLine(const DeviceStatus &device)
{
    return "📱 " + deviceName(device) + " disconnected";
}

std::string deviceReverseFailedLine(const DeviceStatus &device, std::string_view adbText)
{
    return "⚠️ adb reverse failed: " + deviceName(device) + ": " + adbErrorText(adbText);
}

std::optional<std::string> deviceAttentionLine(const DeviceStatus &device)
{
    const std::string name = deviceName(device);
    if (device.state == "device" || device.state == "authorizing" || device.state == "connecting")
        return std::nullopt;
    if (device.state == "unauthorized")
        return "📱 " + name
            + " is waiting for permission: unlock it and tap Allow under \"Allow USB debugging?\"";
    if (device.state == "no")
        return "📱 " + name
            + " cannot be used: no permission for its USB device. Add a udev rule for it (on "
              "Debian the package android-sdk-platform-tools-common has one) and add yourself to "
              "the plugdev group, then plug it in again";
    if (device.state == "offline")
        return "📱 " + name + " is offline: unplug its cable and plug it in again";
    return "📱 " + name + " is in state \"" + device.state
        + "\": the preview reaches it once it is back to normal";
}

} // namespace vyr
