#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "local_server_log_sink.h"
#include "platform_process.h"

// The port reversal that lets an Android device attached through adb reach the preview server
// from its own port 9090. The start first asks adb, as the user, which devices are ready: with
// none (or no adb at all) the server serves this machine alone and says so, without a password
// prompt. Each ready device is then tried twice: first as the user on Linux (through osascript's
// password prompt on macOS), then with elevation through the shell runner. A reversal that still
// fails is a warning, not a failed start: the device tracker tries again at each check.
namespace vyr {

// The device's port: the mobile client always fetches from 9090, whatever the host's port.
constexpr int reversedDevicePort = 9090;

struct AdbLocation
{
    // The adb to run: in the first SDK folder found, else the bare name "adb" (found along PATH).
    std::string path;
    // Where it was looked for, for the author when it cannot be run: the SDK folder found, or
    // each candidate and why it was passed over ("ANDROID_SDK_ROOT (not set), ANDROID_HOME (not
    // set), /home/x/Library/Android/sdk (no such folder)").
    std::string searched;
};

// The first existing SDK folder among ANDROID_SDK_ROOT, ANDROID_HOME and
// HOME/Library/Android/sdk, followed by platform-tools/adb; else the bare name "adb".
AdbLocation findAdb();
std::string findAdbPath();

// Repeated separators collapsed, "." dropped, ".." resolved, no trailing separator.
std::string lexicallyNormalPath(const std::string &path);

struct AdbDevice
{
    std::string serial;
    // "device" when ready; else "unauthorized", "offline", "no" (no permissions) and the like.
    std::string state;
    // From the long listing (`adb devices -l`), as adb writes it ("Pixel_7"); else empty.
    std::string model;

    bool operator==(const AdbDevice &) const = default;
};

// The devices that `adb devices` ("SERIAL<TAB>STATE") or `adb devices -l` ("SERIAL", blanks,
// "STATE usb:1-1 product:x model:Pixel_7 …") lists, in order; the header, daemon start-up
// messages and blank lines are skipped.
std::vector<AdbDevice> parseAdbDevices(std::string_view output);

// adb's error text as one line for the log: final line breaks dropped, the lines of a longer
// text joined, and the "adb: " that some adb commands put before "error:" left out.
std::string adbErrorText(std::string_view text);

// What the reversal at the start came to.
struct AdbReverseSetup
{
    // The adb that the start ran: the device tracker and the removal go on with it.
    std::string adbPath;
    // No adb could be run; the author has been told where it was looked for.
    bool adbMissing = false;
    // The serials that got the reversal.
    std::vector<std::string> reversedSerials;
    // The ready devices whose reversal failed in both attempts; the author has been told.
    std::vector<std::string> failedSerials;
};

// Reverses the device's port 9090 to the host's `hostPort` on each ready device. Never fails
// for want of a device, of adb or of a working reversal: each reaches `sink` as one "⚠️ " line
// that says what the author can do, and the server serves this machine meanwhile.
AdbReverseSetup setupAdbReverse(const LogSink &sink, int hostPort = reversedDevicePort);
AdbReverseSetup setupAdbReverse(const LogSink &sink, int hostPort, const ElevationHost &host);

// Removes the reversal of the device's `port` with `adbPath`, the adb that set it up, as the
// user. With more than one device known to have it, each is named to adb (`adb -s SERIAL
// reverse --remove`); otherwise adb is asked without a serial, and when it refuses for several
// attached devices, each ready one is. Never throws.
void teardownAdbReverse(
    const std::string &adbPath, int port, const std::vector<std::string> &reversedSerials = {});

} // namespace vyr
