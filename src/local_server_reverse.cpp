#include "local_server_reverse.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform.h"

namespace vyr {

namespace {

// What one attempt at `adb reverse` came to.
struct Outcome
{
    bool succeeded = false;
    // adb refused because it cannot tell which of several attached devices is meant.
    bool severalDevices = false;
    // Why it failed, one line for the log.
    std::string failure;
};

std::string joined(const std::vector<std::string> &texts, const char *separator = ", ")
{
    std::string text;
    for (const std::string &part : texts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

// The first attempt: adb as the user where that needs no password (Linux), else the elevated
// command, started directly.
Outcome reverseFirst(const std::string &adbPath, int hostPort, const ElevationHost &host,
    const std::optional<std::string> &serial)
{
    if (!host.hasOsascript && !host.isRoot) {
        const AdbRun run = runAdb(adbPath, adbReverseArguments(hostPort, serial));
        if (run.succeeded())
            return { true, false, {} };
        return { false, adbRefusesSeveralDevices(run.errorOutput), run.failureText() };
    }
    const std::vector<std::string> words
        = elevatedCommand(adbReverseShellCommand(adbPath, hostPort, serial), host);
    try {
        // No time limit: the elevating program waits for the author's password.
        const ProcessResult result
            = runProcess(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
        if (result.exitCode == 0)
            return { true, false, {} };
        return { false, adbRefusesSeveralDevices(result.standardError),
            adbFailureText(result.standardError, result.exitCode) };
    } catch (const Error &error) {
        return { false, false, error.what() };
    }
}

// The second attempt: the elevated command through the shell runner, which echoes it. The
// command line and the working directory of a failure go to the console; the outcome carries
// what adb (or the elevating program) said.
Outcome reverseElevated(const std::string &adbPath, int hostPort, const ElevationHost &host,
    const std::optional<std::string> &serial)
{
    const std::vector<std::string> words
        = elevatedCommand(adbReverseShellCommand(adbPath, hostPort, serial), host);
    const std::string line = joinShellWords(words);
    try {
        const ProcessResult result = shellRunner().run(line, /*checkExitCode=*/false);
        if (result.exitCode == 0)
            return { true, false, {} };
        printConsoleLine(ShellRunner::exitCodeFailure(line, result.exitCode));
        return { false, adbRefusesSeveralDevices(result.standardError),
            adbFailureText(result.standardError, result.exitCode) };
    } catch (const Error &error) {
        printConsoleLine(error.what());
        return { false, false, "cannot start " + words.front() };
    }
}

std::string nameOf(const AdbDevice &device)
{
    if (device.model.empty())
        return device.serial;
    return shownAdbModel(device.model) + " (" + device.serial + ")";
}

std::string localOnly(int hostPort)
{
    return "serving http://localhost:" + std::to_string(hostPort) + " on this machine only";
}

// The start's one line when no device is ready: what keeps each one from the preview, and what
// the author can do about it.
std::string noReadyDeviceLine(const std::vector<AdbDevice> &devices, int hostPort)
{
    if (devices.empty())
        return "⚠️ No phone attached: " + localOnly(hostPort)
            + "; a phone plugged in later gets the port as soon as it is ready";
    std::vector<std::string> states;
    bool unauthorized = false;
    bool noPermission = false;
    for (const AdbDevice &device : devices) {
        unauthorized = unauthorized || device.state == "unauthorized";
        noPermission = noPermission || device.state == "no";
        states.push_back(
            nameOf(device) + ": " + (device.state == "no" ? "no USB permission" : device.state));
    }
    std::string advice = "it gets the port as soon as it is ready";
    if (unauthorized)
        advice = "allow USB debugging on the phone, and it gets the port at once";
    else if (noPermission)
        advice = "give your user access to its USB device (a udev rule and the plugdev group), "
                 "plug it in again, and it gets the port as soon as it is ready";
    return "⚠️ No phone ready (" + joined(states) + "): " + localOnly(hostPort) + "; " + advice;
}

std::string noAdbLine(const AdbLocation &adb, const std::string &cause, int hostPort)
{
    const std::string where
        = adb.path == "adb" ? "looked in " + adb.searched + " and along PATH" : cause;
    return "⚠️ No adb found: " + where
        + ". Serving http://localhost:" + std::to_string(hostPort)
        + " on this machine only; to reach a phone, set ANDROID_SDK_ROOT to your Android SDK "
          "folder (the one that holds platform-tools/adb), or install adb";
}

} // namespace

std::string lexicallyNormalPath(const std::string &path)
{
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

AdbReverseSetup setupAdbReverse(
    const LogSink &sink, int hostPort, const DevicePortSource &devicePorts)
{
    return setupAdbReverse(sink, hostPort, currentElevationHost(), devicePorts);
}

AdbReverseSetup setupAdbReverse(const LogSink &sink, int mainPort, const ElevationHost &host,
    const DevicePortSource &devicePorts)
{
    const auto say = [&](const std::string &line) {
        if (sink)
            sink(line);
    };
    const AdbLocation adb = findAdb();
    printConsoleLine("🔍 Using adb at: " + adb.path);
    AdbReverseSetup setup;
    setup.adbPath = adb.path;

    // Asked as the user, with no password: an author without a phone at hand is never asked
    // for one.
    const int hostPort = mainPort;
    const AdbRun listing = runAdb(adb.path, adbLongDevicesArguments());
    if (listing.end == AdbRunEnd::notStarted) {
        setup.adbMissing = true;
        say(noAdbLine(adb, listing.failure, hostPort));
        return setup;
    }
    // An adb that exits with an error or does not answer in time.
    if (!listing.succeeded()) {
        say("⚠️ adb cannot list the devices: " + listing.failureText() + ": "
            + localOnly(hostPort) + "; a phone gets the port as soon as adb lists it ready");
        return setup;
    }
    const std::vector<AdbDevice> devices = parseAdbDevices(listing.output);
    std::vector<AdbDevice> ready;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(ready),
        [](const AdbDevice &device) { return device.state == "device"; });
    if (ready.empty()) {
        say(noReadyDeviceLine(devices, hostPort));
        return setup;
    }

    // The only device attached needs no serial; with several, adb needs one for each.
    const bool named = devices.size() > 1;
    const std::string normalPath = lexicallyNormalPath(adb.path);
    std::vector<std::string> stillFailing;
    for (const AdbDevice &device : ready) {
        const std::optional<std::string> serial
            = named ? std::optional(device.serial) : std::nullopt;
        const std::string on = named ? " on " + device.serial : std::string();
        int port = hostPort;
        if (devicePorts) {
            try {
                port = devicePorts(device);
            } catch (const Error &error) {
                printConsoleLine(std::string("cannot listen for ") + device.serial + ": "
                    + error.what() + "; it shares port " + std::to_string(hostPort));
            }
        }
        const std::string setUpLine = "🔄 adb reverse " + adbTcpPort(reversedDevicePort) + " → "
            + adbTcpPort(port) + " set up";
        const Outcome first = reverseFirst(adb.path, port, host, serial);
        if (first.succeeded) {
            printConsoleLine(setUpLine + on);
            setup.reversedSerials.push_back(device.serial);
            setup.reversedPorts[device.serial] = port;
            continue;
        }
        say("⚠️ adb reverse failed" + on + ": " + first.failure);
        const Outcome second = reverseElevated(normalPath, port, host, serial);
        if (second.succeeded) {
            printConsoleLine("🔄 adb reverse attempted with elevation" + on);
            setup.reversedSerials.push_back(device.serial);
            setup.reversedPorts[device.serial] = port;
            continue;
        }
        setup.failedSerials.push_back(device.serial);
        stillFailing.push_back("⚠️ adb reverse failed again with elevation" + on + ": "
            + second.failure + "; it is tried again at each check");
    }
    for (size_t i = 0; i < stillFailing.size(); ++i) {
        const bool last = i + 1 == stillFailing.size();
        say(stillFailing[i]
            + (last && setup.reversedSerials.empty() ? "; meanwhile " + localOnly(hostPort)
                                                     : std::string()));
    }
    return setup;
}

void teardownAdbReverse(
    const std::string &adbPath, int port, const std::vector<std::string> &reversedSerials)
{
    // Best effort throughout: a missing adb or an unreachable device changes nothing for the
    // caller, and the next device may still be reachable.
    const auto removeFrom = [&](const std::string &serial) {
        if (runAdb(adbPath, adbReverseRemoveArguments(port, serial)).succeeded())
            printConsoleLine("🛑 adb reverse " + adbTcpPort(port) + " removed from " + serial);
    };
    if (reversedSerials.size() > 1) {
        for (const std::string &serial : reversedSerials)
            removeFrom(serial);
        return;
    }
    const AdbRun removal = runAdb(adbPath, adbReverseRemoveArguments(port));
    if (removal.succeeded()) {
        printConsoleLine("🛑 adb reverse " + adbTcpPort(port) + " removed");
        return;
    }
    if (!removal.exited() || !adbRefusesSeveralDevices(removal.errorOutput))
        return;
    const AdbRun listing = runAdb(adbPath, adbDevicesArguments());
    if (!listing.succeeded())
        return;
    for (const AdbDevice &device : parseAdbDevices(listing.output)) {
        if (device.state == "device")
            removeFrom(device.serial);
    }
}

} // namespace vyr
