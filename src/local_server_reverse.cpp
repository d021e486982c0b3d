#include "local_server_reverse.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform.h"

namespace vyr {

namespace {

// What one run of `adb reverse` came to.
struct Outcome
{
    bool succeeded = false;
    // adb refused because it cannot tell which of several attached devices is meant.
    bool severalDevices = false;
    // The text for the log when it did not succeed.
    std::string failure;
};

using ReverseOn = std::function<Outcome(const std::string &serial)>;

std::optional<std::string> environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bool refusesSeveralDevices(const std::string &standardError)
{
    return standardError.find("more than one device/emulator") != std::string::npos;
}

std::string tcp(int port)
{
    return "tcp:" + std::to_string(port);
}

std::string joined(const std::vector<std::string> &texts)
{
    std::string text;
    for (const std::string &part : texts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

std::vector<std::string> reverseArguments(int hostPort, const std::string *serial)
{
    std::vector<std::string> arguments;
    if (serial)
        arguments = { "-s", *serial };
    arguments.insert(arguments.end(), { "reverse", tcp(reversedDevicePort), tcp(hostPort) });
    return arguments;
}

std::string reverseCommand(const std::string &adbPath, int hostPort, const std::string *serial)
{
    // Always quoted: even a harmless-looking first word such as "sdk=1/platform-tools/adb" would
    // be read by the shell as a variable assignment. Serials come from the device.
    std::string command = singleQuoteShellWord(adbPath);
    if (serial)
        command += " -s " + singleQuoteShellWord(*serial);
    return command + " reverse " + tcp(reversedDevicePort) + " " + tcp(hostPort);
}

// The first attempt: adb as the user where that needs no password (Linux), else the elevated
// command, started directly.
Outcome reverseFirst(
    const std::string &adbPath, int hostPort, const ElevationHost &host, const std::string *serial)
{
    std::vector<std::string> words;
    if (!host.hasOsascript && !host.isRoot) {
        words = reverseArguments(hostPort, serial);
        words.insert(words.begin(), adbPath);
    } else {
        words = elevatedCommand(reverseCommand(adbPath, hostPort, serial), host);
    }
    try {
        const ProcessResult result
            = runProcess(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
        if (result.exitCode == 0)
            return { true, false, {} };
        return { false, refusesSeveralDevices(result.standardError), result.standardError };
    } catch (const Error &error) {
        return { false, false, error.what() };
    }
}

// The second attempt: the elevated command through the shell runner. Throws when it cannot be
// started.
Outcome reverseElevated(
    const std::string &adbPath, int hostPort, const ElevationHost &host, const std::string *serial)
{
    const std::string line
        = joinShellWords(elevatedCommand(reverseCommand(adbPath, hostPort, serial), host));
    const ProcessResult result = shellRunner().run(line, /*checkExitCode=*/false);
    if (result.exitCode == 0)
        return { true, false, {} };
    return { false, refusesSeveralDevices(result.standardError),
        ShellRunner::exitCodeFailure(line, result.exitCode) };
}

std::string withoutFinalLineBreaks(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Lists the devices and reverses the port on each ready one: a console line `setUpLine` plus
// " on SERIAL" for each success, a sink line for each failure. Succeeds when one device did.
Outcome reverseOnEachDevice(const std::string &adbPath, const ReverseOn &reverseOn,
    const std::string &setUpLine, const LogSink &sink)
{
    ProcessResult listing;
    try {
        listing = runProcess(adbPath, { "devices" });
    } catch (const Error &error) {
        return { false, false, std::string("cannot list adb devices: ") + error.what() };
    }
    if (listing.exitCode != 0)
        return { false, false,
            "cannot list adb devices: " + withoutFinalLineBreaks(listing.standardError) };

    std::vector<std::string> notReady;
    std::vector<std::string> failed;
    bool anySetUp = false;
    for (const AdbDevice &device : parseAdbDevices(listing.standardOutput)) {
        if (device.state != "device") {
            notReady.push_back(device.serial + ": " + device.state);
            continue;
        }
        const Outcome outcome = reverseOn(device.serial);
        if (outcome.succeeded) {
            printConsoleLine(setUpLine + " on " + device.serial);
            anySetUp = true;
        } else {
            failed.push_back(device.serial);
            if (sink)
                sink("⚠️ adb reverse failed on " + device.serial + ": " + outcome.failure);
        }
    }
    if (anySetUp)
        return { true, false, {} };
    if (!failed.empty())
        return { false, false, "every device failed (" + joined(failed) + ")" };
    if (notReady.empty())
        return { false, false, "no attached device is ready" };
    return { false, false, "no attached device is ready (" + joined(notReady) + ")" };
}

// `words` single-quoted through /bin/sh, which finds a bare program name along its search path.
ProcessResult runThroughShell(const std::vector<std::string> &words)
{
    std::string command;
    for (const std::string &word : words)
        command += (command.empty() ? "" : " ") + singleQuoteShellWord(word);
    return runProcess("/bin/sh", { "-c", command });
}

} // namespace

std::string findAdbPath()
{
    const std::optional<std::string> home = environmentValue("HOME");
    std::vector<std::optional<std::string>> candidates { environmentValue("ANDROID_SDK_ROOT"),
        environmentValue("ANDROID_HOME") };
    if (home)
        candidates.push_back(joinPath(joinPath(joinPath(*home, "Library"), "Android"), "sdk"));
    for (const std::optional<std::string> &candidate : candidates) {
        if (candidate && isFolder(*candidate))
            return joinPath(joinPath(*candidate, "platform-tools"), "adb");
    }
    return "adb";
}

std::string lexicallyNormalPath(const std::string &path)
{
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

std::vector<AdbDevice> parseAdbDevices(std::string_view output)
{
    std::vector<AdbDevice> devices;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Only device lines hold a tab; the header "List of devices attached" and the daemon's
        // "* daemon started successfully" and version messages do not.
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0)
            continue;
        std::string_view state = line.substr(tab + 1);
        const size_t stateStart = state.find_first_not_of(" \t");
        if (stateStart == std::string_view::npos)
            continue;
        state = state.substr(stateStart);
        state = state.substr(0, state.find_first_of(" \t"));
        devices.push_back({ std::string(line.substr(0, tab)), std::string(state) });
    }
    return devices;
}

std::string setupAdbReverse(const LogSink &sink, int hostPort)
{
    return setupAdbReverse(sink, hostPort, currentElevationHost());
}

std::string setupAdbReverse(const LogSink &sink, int hostPort, const ElevationHost &host)
{
    const std::string adbPath = findAdbPath();
    printConsoleLine("🔍 Using adb at: " + adbPath);

    const std::string setUpLine
        = "🔄 adb reverse " + tcp(reversedDevicePort) + " → " + tcp(hostPort) + " set up";
    Outcome first = reverseFirst(adbPath, hostPort, host, nullptr);
    if (first.severalDevices) {
        first = reverseOnEachDevice(
            adbPath,
            [&](const std::string &serial) {
                return reverseFirst(adbPath, hostPort, host, &serial);
            },
            setUpLine, sink);
    } else if (first.succeeded) {
        printConsoleLine(setUpLine);
    }
    if (first.succeeded)
        return adbPath;
    if (sink)
        sink("⚠️ adb reverse failed: " + first.failure);

    const std::string normalPath = lexicallyNormalPath(adbPath);
    const std::string elevatedLine = "🔄 adb reverse attempted with elevation";
    Outcome second;
    try {
        second = reverseElevated(normalPath, hostPort, host, nullptr);
    } catch (const Error &error) {
        throw Error(std::string("cannot set up adb reverse: ") + error.what());
    }
    if (second.severalDevices) {
        const Outcome each = reverseOnEachDevice(
            normalPath,
            [&](const std::string &serial) {
                try {
                    return reverseElevated(normalPath, hostPort, host, &serial);
                } catch (const Error &error) {
                    return Outcome { false, false, error.what() };
                }
            },
            elevatedLine, sink);
        if (!each.succeeded)
            throw Error("cannot set up adb reverse: " + each.failure);
        return adbPath;
    }
    if (!second.succeeded)
        throw Error("cannot set up adb reverse: " + second.failure);
    printConsoleLine(elevatedLine);
    return adbPath;
}

void teardownAdbReverse(int port)
{
    try {
        const ProcessResult result = runThroughShell({ "adb", "reverse", "--remove", tcp(port) });
        if (result.exitCode == 0) {
            printConsoleLine("🛑 adb reverse " + tcp(port) + " removed");
            return;
        }
        if (!refusesSeveralDevices(result.standardError))
            return;
        const ProcessResult listing = runThroughShell({ "adb", "devices" });
        if (listing.exitCode != 0)
            return;
        for (const AdbDevice &device : parseAdbDevices(listing.standardOutput)) {
            if (device.state != "device")
                continue;
            try {
                if (runThroughShell(
                        { "adb", "-s", device.serial, "reverse", "--remove", tcp(port) })
                        .exitCode
                    == 0)
                    printConsoleLine(
                        "🛑 adb reverse " + tcp(port) + " removed from " + device.serial);
            } catch (const Error &) {
                // The next device may still be reachable.
            }
        }
    } catch (...) {
        // Removal is best effort: a missing shell or adb changes nothing for the caller.
    }
}

void teardownAdbReverse(int port, const std::vector<std::string> &reversedSerials)
{
    if (reversedSerials.size() <= 1) {
        teardownAdbReverse(port);
        return;
    }
    for (const std::string &serial : reversedSerials) {
        try {
            if (runThroughShell({ "adb", "-s", serial, "reverse", "--remove", tcp(port) }).exitCode
                == 0)
                printConsoleLine("🛑 adb reverse " + tcp(port) + " removed from " + serial);
        } catch (...) {
            // Best effort, as above; the next device may still be reachable.
        }
    }
}

} // namespace vyr
