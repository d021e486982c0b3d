#include "local_server_devices.h"

#include <algorithm>

#include "platform.h"
#include "platform_text.h"

namespace vyr {

namespace {

std::string tcp(int port)
{
    return "tcp:" + std::to_string(port);
}

std::string reversal(int hostPort)
{
    return tcp(reversedDevicePort) + " → " + tcp(hostPort);
}

// Why the preview does not reach a device, as short as the device line needs it.
std::string shortReason(const DeviceStatus &device)
{
    if (device.state == "device")
        return device.reverseFailed ? "adb reverse failed" : "setting up";
    if (device.state == "unauthorized")
        return "allow USB debugging";
    if (device.state == "no")
        return "no USB permission";
    return device.state;
}

std::vector<std::string_view> wordsOf(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t start = 0;
    while ((start = line.find_first_not_of(" \t\r", start)) != std::string_view::npos) {
        const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
        words.push_back(line.substr(start, end - start));
        start = end;
    }
    return words;
}

template<class Each> void forEachLine(std::string_view text, Each each)
{
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        each(text.substr(start, end - start));
        start = end + 1;
    }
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

std::vector<std::vector<AdbDevice>> TrackDevicesReader::feed(std::string_view output)
{
    _pending.append(output);
    std::vector<std::vector<AdbDevice>> lists;
    size_t at = 0;
    while (_pending.size() - at >= 4) {
        size_t length = 0;
        for (size_t i = 0; i < 4; ++i) {
            const int digit = hexDigitValue(_pending[at + i]);
            if (digit < 0)
                throw Error("cannot read adb track-devices: expected four hex digits, got \""
                    + _pending.substr(at, 4) + "\"");
            length = length * 16 + static_cast<size_t>(digit);
        }
        if (_pending.size() - at - 4 < length)
            break;
        lists.push_back(parseAdbDevices(std::string_view(_pending).substr(at + 4, length)));
        at += 4 + length;
    }
    _pending.erase(0, at);
    return lists;
}

std::map<std::string, std::string> parseAdbDeviceModels(std::string_view output)
{
    std::map<std::string, std::string> models;
    forEachLine(output, [&](std::string_view line) {
        const std::vector<std::string_view> words = wordsOf(line);
        if (words.size() < 3)
            return;
        for (const std::string_view word : words) {
            if (!word.starts_with("model:") || word.size() == 6)
                continue;
            std::string model(word.substr(6));
            std::replace(model.begin(), model.end(), '_', ' ');
            models[std::string(words.front())] = model;
        }
    });
    return models;
}

bool listsReversal(std::string_view output, int hostPort)
{
    bool found = false;
    forEachLine(output, [&](std::string_view line) {
        const std::vector<std::string_view> words = wordsOf(line);
        // "host-19 tcp:9090 tcp:9090": the first word names adb's connection, not the device.
        if (words.size() >= 3 && words[1] == tcp(reversedDevicePort) && words[2] == tcp(hostPort))
            found = true;
    });
    return found;
}

} // namespace vyr
