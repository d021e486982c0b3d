#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one place that speaks adb: where it is found, the argument lists of each command the tool
// gives it, the one runner that starts it with a time limit, and how the real adb answers (its
// device lists, its stream, its reversal list, its error texts). The reversal at the start, the
// device tracker and the device lines all go through it.
namespace vyr {

// The device's port: the mobile client always fetches from 9090, whatever the host's port.
constexpr int reversedDevicePort = 9090;

// One run of adb that takes longer is ended and counts as failed.
constexpr std::chrono::milliseconds adbRunTimeLimit { 10000 };

struct AdbLocation
{
    // The adb to run: in the first SDK folder found, else the bare name "adb" (found along PATH).
    std::string path;
    // Where it was looked for, for the author when it cannot be run: the SDK folder found, or
    // each candidate and why it was passed over ("ANDROID_SDK_ROOT (not set), ANDROID_HOME (not
    // set), /home/x/Android/Sdk (no such folder)").
    std::string searched;
};

// The first existing SDK folder among ANDROID_SDK_ROOT, ANDROID_HOME and Android Studio's
// default (HOME/Android/Sdk on Linux, HOME/Library/Android/sdk on macOS), followed by
// platform-tools/adb; else the bare name "adb".
AdbLocation findAdb();
std::string findAdbPath();

// The argument lists of the commands the tool gives adb. A serial names the device when more
// than one is attached (`-s SERIAL` before the command).
std::string adbTcpPort(int port);
std::vector<std::string> adbDevicesArguments();
std::vector<std::string> adbLongDevicesArguments();
std::vector<std::string> adbTrackDevicesArguments();
// Reverses the device's port 9090 to the host's `hostPort`.
std::vector<std::string> adbReverseArguments(
    int hostPort, const std::optional<std::string> &serial = std::nullopt);
std::vector<std::string> adbReverseListArguments(const std::string &serial);
std::vector<std::string> adbReverseRemoveArguments(
    int port, const std::optional<std::string> &serial = std::nullopt);
// The reversal (adbReverseArguments) as one command line for /bin/sh, to run with elevation: the
// adb path single-quoted, and every argument that needs it (serials come from the device).
std::string adbReverseShellCommand(
    const std::string &adbPath, int hostPort, const std::optional<std::string> &serial);

// How one run of adb ended.
enum class AdbRunEnd {
    exited,
    // It could not be started; `failure` says why ("cannot start adb: No such file or
    // directory").
    notStarted,
    // It did not finish within the time limit and was ended; `failure` says so.
    timedOut,
    // The stop descriptor turned readable first; adb was ended.
    stopped,
};

struct AdbRun
{
    AdbRunEnd end = AdbRunEnd::notStarted;
    // Meaningful when it exited.
    int exitCode = -1;
    // What it wrote on stdout, also before a time limit or a stop ended it.
    std::string output;
    std::string errorOutput;
    std::string failure;

    bool exited() const { return end == AdbRunEnd::exited; }
    bool succeeded() const { return exited() && exitCode == 0; }
    // Why it failed, one line for the log: adb's error text, else the exit code, else `failure`.
    std::string failureText() const;
};

// Runs `adbPath` with `arguments` as the user, without a shell, and collects what it writes.
// A run that takes longer than `timeLimit` is ended. With `stopDescriptor`, the run also ends
// as soon as that descriptor turns readable (a thread asked to stop). adb's lingering server,
// which keeps the output open after adb itself exited, is not waited for. Never throws for
// adb's sake.
AdbRun runAdb(const std::string &adbPath, const std::vector<std::string> &arguments,
    std::chrono::milliseconds timeLimit = adbRunTimeLimit, int stopDescriptor = -1);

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

// Serial to model from the lines of `adb devices -l` ("SERIAL  device usb:1-1 product:x
// model:Pixel_7 device:y"), the model shown (see shownAdbModel); devices without a model are
// left out.
std::map<std::string, std::string> parseAdbDeviceModels(std::string_view output);

// adb writes a model with underscores for blanks ("Pixel_7"); shown as "Pixel 7".
std::string shownAdbModel(std::string model);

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

// Whether `adb reverse --list` lists the reversal of the device's port 9090 to `hostPort`.
bool listsReversal(std::string_view output, int hostPort);
// Where `adb reverse --list` says the device's port 9090 leads ("tcp:8081"); none when it is
// not reversed.
std::optional<std::string> reversalTarget(std::string_view output);

// Whether adb printed nothing but blanks and line breaks.
bool isBlankAdbText(std::string_view text);

// adb's error text as one line for the log: final line breaks dropped, the lines of a longer
// text joined, and the "adb: " that some adb commands put before "error:" left out.
std::string adbErrorText(std::string_view text);

// Why a run of adb that exited with `exitCode` failed, one line for the log: adbErrorText of
// what it wrote on stderr, else "exit code N".
std::string adbFailureText(std::string_view errorOutput, int exitCode);

// adb refused because it cannot tell which of several attached devices is meant.
bool adbRefusesSeveralDevices(std::string_view errorOutput);
// This adb does not know the command (an old one without `track-devices`).
bool adbReportsUnknownCommand(std::string_view errorOutput);
// adb's texts for a device that is no longer ready: "adb: error: device offline", "device 'X'
// not found", "device unauthorized." and the like.
bool adbDeviceLeftReadyState(std::string_view errorOutput);
// States that pass by themselves or wait for the author, and that adb's stream may leave
// unannounced when they change.
bool isUnsettledAdbState(std::string_view state);

} // namespace vyr
