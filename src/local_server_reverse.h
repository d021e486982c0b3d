#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "local_server_log_sink.h"
#include "platform_process.h"

// The port reversal that lets an Android device attached through adb reach the preview server
// from its own port 9090. It is tried twice: first as the user on Linux (through osascript's
// password prompt on macOS), then with elevation through the shell runner; removing it is best
// effort. With several devices attached, adb needs a serial, so each ready device gets its own.
namespace vyr {

// The device's port: the mobile client always fetches from 9090, whatever the host's port.
constexpr int reversedDevicePort = 9090;

// The first existing SDK folder among ANDROID_SDK_ROOT, ANDROID_HOME and
// HOME/Library/Android/sdk, followed by platform-tools/adb; else the bare name "adb".
std::string findAdbPath();

// Repeated separators collapsed, "." dropped, ".." resolved, no trailing separator.
std::string lexicallyNormalPath(const std::string &path);

struct AdbDevice
{
    std::string serial;
    // "device" when ready; else "unauthorized", "offline", "no" (no permissions) and the like.
    std::string state;

    bool operator==(const AdbDevice &) const = default;
};

// The lines of `adb devices` output that name a device ("SERIAL<tab>STATE"), in order; the
// header, daemon start-up messages and blank lines are skipped.
std::vector<AdbDevice> parseAdbDevices(std::string_view output);

// Reverses the device's port 9090 to the host's `hostPort` and yields the adb path it used.
// Throws Error ("cannot set up adb reverse: …") when the second attempt fails; the first
// attempt's failure reaches `sink`.
std::string setupAdbReverse(const LogSink &sink, int hostPort = reversedDevicePort);
std::string setupAdbReverse(const LogSink &sink, int hostPort, const ElevationHost &host);

// Removes the reversal of the device's `port`. Never throws.
void teardownAdbReverse(int port);
// The same for the devices that are known to have it: with more than one, each is named to adb
// (`adb -s SERIAL reverse --remove`); otherwise as above.
void teardownAdbReverse(int port, const std::vector<std::string> &reversedSerials);

} // namespace vyr
