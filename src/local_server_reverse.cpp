#include "local_server_reverse.h"

#include <algorithm>
#include <array>
#include <cstdlib>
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

std::string joined(const std::vector<std::string> &texts, const char *separator = ", ")
{
    std::string text;
    for (const std::string &part : texts)
        text += (text.empty() ? "" : separator) + part;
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

std::string failureText(const ProcessResult &result)
{
    const std::string text = adbErrorText(result.standardError);
    return text.empty() ? "exit code " + std::to_string(result.exitCode) : text;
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
        return { false, refusesSeveralDevices(result.standardError), failureText(result) };
    } catch (const Error &error) {
        return { false, false, error.what() };
    }
}

// The second attempt: the elevated command through the shell runner, which echoes it. The
// command line and the working directory of a failure go to the console; the outcome carries
// what adb (or the elevating program) said.
Outcome reverseElevated(
    const std::string &adbPath, int hostPort, const ElevationHost &host, const std::string *serial)
{
    const std::vector<std::string> words
        = elevatedCommand(reverseCommand(adbPath, hostPort, serial), host);
    const std::string line = joinShellWords(words);
    try {
        const ProcessResult result = shellRunner().run(line, /*checkExitCode=*/false);
        if (result.exitCode == 0)
            return { true, false, {} };
        printConsoleLine(ShellRunner::exitCodeFailure(line, result.exitCode));
        return { false, refusesSeveralDevices(result.standardError), failureText(result) };
    } catch (const Error &error) {
        printConsoleLine(error.what());
        return { false, false, "cannot start " + words.front() };
    }
}

std::string shownModel(std::string model)
{
    std::replace(model.begin(), model.end(), '_', ' ');
    return model;
}

std::string nameOf(const AdbDevice &device)
{
    if (device.model.empty())
        return device.serial;
    return shownModel(device.model) + " (" + device.serial + ")";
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

// The known states of `adb devices -l`, whose columns are padded with blanks: the first of
// them on a line ends the serial, which may hold blanks of its own.
bool isDeviceState(std::string_view word)
{
    static constexpr std::array<std::string_view, 12> states { "device", "offline", "unauthorized",
        "authorizing", "connecting", "bootloader", "recovery", "rescue", "sideload", "host", "no",
        "unknown" };
    return std::find(states.begin(), states.end(), word) != states.end();
}

struct Word
{
    std::string_view text;
    size_t start;
};

std::vector<Word> wordsOf(std::string_view line, size_t from = 0)
{
    std::vector<Word> words;
    size_t start = from;
    while ((start = line.find_first_not_of(" \t\r", start)) != std::string_view::npos) {
        const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
        words.push_back({ line.substr(start, end - start), start });
        start = end;
    }
    return words;
}

std::string modelAmong(const std::vector<Word> &words, size_t from)
{
    for (size_t i = from; i < words.size(); ++i) {
        if (words[i].text.starts_with("model:") && words[i].text.size() > 6)
            return std::string(words[i].text.substr(6));
    }
    return {};
}

// One line of a listing: "SERIAL<TAB>STATE…" or the long form "SERIAL<blanks>STATE …".
std::optional<AdbDevice> deviceOnLine(std::string_view line)
{
    const size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
        if (tab == 0)
            return std::nullopt;
        const std::vector<Word> words = wordsOf(line, tab + 1);
        if (words.empty())
            return std::nullopt;
        return AdbDevice { std::string(line.substr(0, tab)), std::string(words.front().text),
            modelAmong(words, 1) };
    }
    const std::vector<Word> words = wordsOf(line);
    for (size_t i = 1; i < words.size(); ++i) {
        if (!isDeviceState(words[i].text))
            continue;
        std::string_view serial = line.substr(0, words[i].start);
        while (!serial.empty() && (serial.back() == ' ' || serial.back() == '\t'))
            serial.remove_suffix(1);
        return AdbDevice { std::string(serial), std::string(words[i].text), modelAmong(words, i) };
    }
    return std::nullopt;
}

} // namespace

AdbLocation findAdb()
{
    const std::optional<std::string> home = environmentValue("HOME");
    struct Candidate
    {
        std::string label;
        std::optional<std::string> folder;
    };
    std::vector<Candidate> candidates { { "ANDROID_SDK_ROOT",
                                            environmentValue("ANDROID_SDK_ROOT") },
        { "ANDROID_HOME", environmentValue("ANDROID_HOME") } };
    if (home)
        candidates.push_back(
            { {}, joinPath(joinPath(joinPath(*home, "Library"), "Android"), "sdk") });
    std::vector<std::string> searched;
    for (const Candidate &candidate : candidates) {
        if (candidate.folder && isFolder(*candidate.folder))
            return { joinPath(joinPath(*candidate.folder, "platform-tools"), "adb"),
                *candidate.folder };
        if (!candidate.folder)
            searched.push_back(candidate.label + " (not set)");
        else if (candidate.label.empty())
            searched.push_back(*candidate.folder + " (no such folder)");
        else
            searched.push_back(candidate.label + "=" + *candidate.folder + " (no such folder)");
    }
    return { "adb", joined(searched) };
}

std::string findAdbPath()
{
    return findAdb().path;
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
        // The header "List of devices attached" and the daemon's "* daemon started
        // successfully" and version messages name no state after their first word.
        if (std::optional<AdbDevice> device = deviceOnLine(line))
            devices.push_back(std::move(*device));
    }
    return devices;
}

std::string adbErrorText(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (!line.empty())
            lines.emplace_back(line);
    }
    std::string joinedText = joined(lines, " ");
    if (joinedText.starts_with("adb: error: "))
        joinedText.erase(0, 5);
    return joinedText;
}

AdbReverseSetup setupAdbReverse(const LogSink &sink, int hostPort)
{
    return setupAdbReverse(sink, hostPort, currentElevationHost());
}

AdbReverseSetup setupAdbReverse(const LogSink &sink, int hostPort, const ElevationHost &host)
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
    ProcessResult listing;
    try {
        listing = runProcess(adb.path, { "devices", "-l" });
    } catch (const Error &error) {
        setup.adbMissing = true;
        say(noAdbLine(adb, error.what(), hostPort));
        return setup;
    }
    if (listing.exitCode != 0) {
        say("⚠️ adb cannot list the devices: " + failureText(listing) + ": "
            + localOnly(hostPort) + "; a phone gets the port as soon as adb lists it ready");
        return setup;
    }
    const std::vector<AdbDevice> devices = parseAdbDevices(listing.standardOutput);
    std::vector<AdbDevice> ready;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(ready),
        [](const AdbDevice &device) { return device.state == "device"; });
    if (ready.empty()) {
        say(noReadyDeviceLine(devices, hostPort));
        return setup;
    }

    // The only device attached needs no serial; with several, adb needs one for each.
    const bool named = devices.size() > 1;
    const std::string setUpLine
        = "🔄 adb reverse " + tcp(reversedDevicePort) + " → " + tcp(hostPort) + " set up";
    const std::string normalPath = lexicallyNormalPath(adb.path);
    std::vector<std::string> stillFailing;
    for (const AdbDevice &device : ready) {
        const std::string *serial = named ? &device.serial : nullptr;
        const std::string on = named ? " on " + device.serial : std::string();
        const Outcome first = reverseFirst(adb.path, hostPort, host, serial);
        if (first.succeeded) {
            printConsoleLine(setUpLine + on);
            setup.reversedSerials.push_back(device.serial);
            continue;
        }
        say("⚠️ adb reverse failed" + on + ": " + first.failure);
        const Outcome second = reverseElevated(normalPath, hostPort, host, serial);
        if (second.succeeded) {
            printConsoleLine("🔄 adb reverse attempted with elevation" + on);
            setup.reversedSerials.push_back(device.serial);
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
    const auto removeFrom = [&](const std::string &serial) {
        try {
            if (runProcess(adbPath, { "-s", serial, "reverse", "--remove", tcp(port) }).exitCode
                == 0)
                printConsoleLine("🛑 adb reverse " + tcp(port) + " removed from " + serial);
        } catch (const Error &) {
            // Best effort: the next device may still be reachable.
        }
    };
    if (reversedSerials.size() > 1) {
        for (const std::string &serial : reversedSerials)
            removeFrom(serial);
        return;
    }
    try {
        const ProcessResult result = runProcess(adbPath, { "reverse", "--remove", tcp(port) });
        if (result.exitCode == 0) {
            printConsoleLine("🛑 adb reverse " + tcp(port) + " removed");
            return;
        }
        if (!refusesSeveralDevices(result.standardError))
            return;
        const ProcessResult listing = runProcess(adbPath, { "devices" });
        if (listing.exitCode != 0)
            return;
        for (const AdbDevice &device : parseAdbDevices(listing.standardOutput)) {
            if (device.state == "device")
                removeFrom(device.serial);
        }
    } catch (...) {
        // Removal is best effort: a missing adb changes nothing for the caller.
    }
}

} // namespace vyr
