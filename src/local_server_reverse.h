#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "local_server_adb.h"
#include "local_server_log_sink.h"
#include "platform_process.h"

// The port reversal that lets an Android device attached through adb reach the preview server
// from its own port 9090. The start first asks adb, as the user, which devices are ready: with
// none (or no adb at all) the server serves this machine alone and says so, without a password
// prompt. Each ready device is then tried twice: first as the user on Linux (through osascript's
// password prompt on macOS), then with elevation through the shell runner. A reversal that still
// fails is a warning, not a failed start: the device tracker tries again at each check.
namespace vyr {

// Repeated separators collapsed, "." dropped, ".." resolved, no trailing separator.
std::string lexicallyNormalPath(const std::string &path);

// The port on this machine that a device's port 9090 is reversed to: each device gets one of its
// own, so that every request is known as that device's. Binds it at the first call for a serial
// and yields the same port after; throws Error when it cannot bind. Without one, every device
// gets the host port.
using DevicePortSource = std::function<int(const AdbDevice &device)>;

// What the reversal at the start came to.
struct AdbReverseSetup
{
    // The adb that the start ran: the device tracker and the removal go on with it.
    std::string adbPath;
    // No adb could be run; the author has been told where it was looked for.
    bool adbMissing = false;
    // The serials that got the reversal, and the port on this machine each one's leads to.
    std::vector<std::string> reversedSerials;
    std::map<std::string, int> reversedPorts;
    // The ready devices whose reversal failed in both attempts; the author has been told.
    std::vector<std::string> failedSerials;
};

// Reverses the device's port 9090 to the host's `hostPort` on each ready device. Never fails
// for want of a device, of adb or of a working reversal: each reaches `sink` as one "⚠️ " line
// that says what the author can do, and the server serves this machine meanwhile.
AdbReverseSetup setupAdbReverse(const LogSink &sink, int hostPort = reversedDevicePort,
    const DevicePortSource &devicePorts = {});
AdbReverseSetup setupAdbReverse(const LogSink &sink, int hostPort, const ElevationHost &host,
    const DevicePortSource &devicePorts = {});

// Removes the reversal of the device's `port` with `adbPath`, the adb that set it up, as the
// user. With more than one device known to have it, each is named to adb (`adb -s SERIAL
// reverse --remove`); otherwise adb is asked without a serial, and when it refuses for several
// attached devices, each ready one is. Never throws.
void teardownAdbReverse(
    const std::string &adbPath, int port, const std::vector<std::string> &reversedSerials = {});

} // namespace vyr
