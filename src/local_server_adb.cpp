/*
 * Finds adb, builds its command lines, runs it as a child process with a time limit and turns the
 * text it prints into values. The path from findAdb and a list from one of the argument builders
 * go into runAdb; the output it collects suits the listing parsers, and its error output the text
 * checks at the end. Those parsers share one way of splitting text into lines and words, so a
 * change there reaches device lists, models and reversal lists alike. Only TrackDevicesReader
 * keeps state between calls: the bytes of a block that has not fully arrived.
 */
#include "local_server_adb.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "platform.h"
#include "platform_process.h"
#include "platform_text.h"

namespace vyr {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<std::string> environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::string joined(const std::vector<std::string> &texts, const char *separator)
{
    std::string text;
    for (const std::string &part : texts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

// Puts "-s SERIAL" in front of the command, where adb expects its global options; without a serial
// the command stays as it is and adb itself must pick the device.
std::vector<std::string> onDevice(
    const std::optional<std::string> &serial, std::vector<std::string> command)
{
    if (serial)
        command.insert(command.begin(), { "-s", *serial });
    return command;
}

// Hands over each line without its '\n'. A last line without a line break still counts, a final
// break adds no empty line, and blank lines in between are passed on, as is a '\r' before the
// break.
template<class Each> void forEachLine(std::string_view text, Each each)
{
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        each(text.substr(start, end - start));
        start = end + 1;
    }
}

struct Word
{
    std::string_view text;
    // Offset in the whole line, also when the search began at a later `from`, so that a caller can
    // cut the line right before this word.
    size_t start;
};

// The words are views into `line` and must not outlive its text. '\r' counts as a blank here, so
// Windows line ends never stick to the last word.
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

// The known states of `adb devices -l`, whose columns are padded with blanks: the first of
// them on a line ends the serial, which may hold blanks of its own.
bool isDeviceState(std::string_view word)
{
    static constexpr std::array<std::string_view, 12> states { "device", "offline", "unauthorized",
        "authorizing", "connecting", "bootloader", "recovery", "rescue", "sideload", "host", "no",
        "unknown" };
    return std::find(states.begin(), states.end(), word) != states.end();
}

std::string modelAmong(const std::vector<Word> &words, size_t from)
{
    for (size_t i = from; i < words.size(); ++i) {
        // 6 is the length of "model:"; a bare "model:" without a value counts as no model.
        if (words[i].text.starts_with("model:") && words[i].text.size() > 6)
            return std::string(words[i].text.substr(6));
    }
    return {};
}

// One line of a listing: "SERIAL<TAB>STATE…" or the long form "SERIAL<blanks>STATE …".
std::optional<AdbDevice> deviceOnLine(std::string_view line)
{
    const size_t tab = line.find('\t');
    // A tab settles where the serial ends, so whatever word follows is taken as the state, even
    // one that isDeviceState does not know. A line with nothing before or after the tab is no
    // device.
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
    // Starts at the second word, since the first always belongs to the serial. For "my phone
    // device usb:1-1 model:Pixel_7" the word "phone" is no state and "device" is, so the serial
    // becomes "my phone" once the padding is trimmed.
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
    // Android Studio's own place for the SDK, on the system the tool runs on.
    if (home)
#ifdef __APPLE__
        candidates.push_back(
            { {}, joinPath(joinPath(joinPath(*home, "Library"), "Android"), "sdk") });
#else
        candidates.push_back({ {}, joinPath(joinPath(*home, "Android"), "Sdk") });
#endif
    std::vector<std::string> searched;
    for (const Candidate &candidate : candidates) {
        // The first folder that exists decides; whether adb is really in it only shows when it is
        // run.
        if (candidate.folder && isFolder(*candidate.folder))
            return { joinPath(joinPath(*candidate.folder, "platform-tools"), "adb"),
                *candidate.folder };
        // Only the two environment variables can lack a folder here, because the default place is
        // added only when HOME is set. Without HOME it is therefore missing from the `searched`
        // text too.
        if (!candidate.folder)
            searched.push_back(candidate.label + " (not set)");
        else if (candidate.label.empty())
            searched.push_back(*candidate.folder + " (no such folder)");
        else
            searched.push_back(candidate.label + "=" + *candidate.folder + " (no such folder)");
    }
    return { "adb", joined(searched, ", ") };
}

std::string findAdbPath()
{
    return findAdb().path;
}

std::string adbTcpPort(int port)
{
    return "tcp:" + std::to_string(port);
}

std::vector<std::string> adbDevicesArguments()
{
    return { "devices" };
}

std::vector<std::string> adbLongDevicesArguments()
{
    return { "devices", "-l" };
}

std::vector<std::string> adbTrackDevicesArguments()
{
    return { "track-devices" };
}

std::vector<std::string> adbReverseArguments(int hostPort, const std::optional<std::string> &serial)
{
    // The device's port comes first, then the host's: hostPort 8081 with serial X gives "-s X
    // reverse tcp:9090 tcp:8081".
    return onDevice(serial, { "reverse", adbTcpPort(reversedDevicePort), adbTcpPort(hostPort) });
}

std::vector<std::string> adbReverseListArguments(const std::string &serial)
{
    return onDevice(serial, { "reverse", "--list" });
}

std::vector<std::string> adbReverseRemoveArguments(
    int port, const std::optional<std::string> &serial)
{
    // adb identifies a reversal by its device side, so `port` is the device's port and not the
    // host's.
    return onDevice(serial, { "reverse", "--remove", adbTcpPort(port) });
}

std::string adbReverseShellCommand(
    const std::string &adbPath, int hostPort, const std::optional<std::string> &serial)
{
    // The program's path is quoted always: "sdk=1/platform-tools/adb" would be an assignment.
    return singleQuoteShellWord(adbPath) + " "
        + joinShellWords(adbReverseArguments(hostPort, serial));
}

std::string AdbRun::failureText() const
{
    // After a stop this is empty, since runAdb sets no `failure` then. It does not check for
    // success: an exit code of 0 with no error output gives "exit code 0".
    return exited() ? adbFailureText(errorOutput, exitCode) : failure;
}

AdbRun runAdb(const std::string &adbPath, const std::vector<std::string> &arguments,
    milliseconds timeLimit, int stopDescriptor)
{
    AdbRun run;
    std::optional<ChildProcess> child;
    try {
        child.emplace(adbPath, arguments);
    } catch (const Error &error) {
        // `end` keeps its initial value notStarted, so only the reason needs filling in.
        run.failure = error.what();
        return run;
    }
    const auto deadline = SteadyClock::now() + timeLimit;
    while (!child->finished()) {
        if (SteadyClock::now() >= deadline) {
            child->terminate();
            run.end = AdbRunEnd::timedOut;
            // Whole seconds, rounded down: 10000 ms reads "10 s", a limit below one second "0 s".
            run.failure = "adb did not answer within "
                + std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count())
                + " s";
            return run;
        }
        // Without a descriptor for the child's exit, a short poll notices an exit whose output
        // adb's lingering server still holds open.
        const auto until = child->exitNeedsPolling()
            ? std::min(deadline, SteadyClock::now() + milliseconds(50))
            : deadline;
        // A true result means that the stop descriptor ended the wait; new output or a passed
        // deadline just leads to another round of the loop.
        if (waitForReadable(child->descriptors(), until, stopDescriptor)) {
            child->terminate();
            run.end = AdbRunEnd::stopped;
            return run;
        }
        child->readAvailable();
        run.output += child->takeOutput();
    }
    // Takes what the loop did not; a child already finished at the first check never enters the
    // loop, and its output is collected only here.
    run.output += child->takeOutput();
    run.end = AdbRunEnd::exited;
    run.exitCode = child->exitCode();
    run.errorOutput = child->errorOutput();
    return run;
}

std::vector<AdbDevice> parseAdbDevices(std::string_view output)
{
    std::vector<AdbDevice> devices;
    forEachLine(output, [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The header "List of devices attached" and the daemon's "* daemon started
        // successfully" and version messages name no state after their first word.
        if (std::optional<AdbDevice> device = deviceOnLine(line))
            devices.push_back(std::move(*device));
    });
    return devices;
}

std::map<std::string, std::string> parseAdbDeviceModels(std::string_view output)
{
    std::map<std::string, std::string> models;
    // The serial ends at the state, as in the listing itself: a Wi-Fi serial holds blanks.
    for (const AdbDevice &device : parseAdbDevices(output)) {
        // If a serial is listed twice, the later model wins.
        if (!device.model.empty())
            models[device.serial] = shownAdbModel(device.model);
    }
    return models;
}

std::string shownAdbModel(std::string model)
{
    std::replace(model.begin(), model.end(), '_', ' ');
    return model;
}

// Bytes that do not complete a block wait in `_pending` for the next call. "0015" announces 21
// bytes, which "emulator-5554<TAB>device" and its line break fill exactly. "0000" yields an empty
// list, which tells that no device is attached, and so differs from yielding no list at all.
std::vector<std::vector<AdbDevice>> TrackDevicesReader::feed(std::string_view output)
{
    _pending.append(output);
    std::vector<std::vector<AdbDevice>> lists;
    size_t at = 0;
    // `at` never passes the end of `_pending`, which keeps this unsigned subtraction, and the one
    // below, from wrapping.
    while (_pending.size() - at >= 4) {
        size_t length = 0;
        for (size_t i = 0; i < 4; ++i) {
            const int digit = hexDigitValue(_pending[at + i]);
            // Throwing skips the erase below, so the unreadable text stays in `_pending`; a new
            // stream needs a new reader.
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
    // The consumed blocks go in one step after the loop. The lists hold copies of their text, so
    // nothing points into the erased part.
    _pending.erase(0, at);
    return lists;
}

bool listsReversal(std::string_view output, int hostPort)
{
    bool found = false;
    forEachLine(output, [&](std::string_view line) {
        // Whole words are compared, so a reversal to tcp:80 is not mistaken for one to tcp:8081.
        const std::vector<Word> words = wordsOf(line);
        // "host-19 tcp:9090 tcp:9090": the first word names adb's connection, not the device.
        if (words.size() >= 3 && words[1].text == adbTcpPort(reversedDevicePort)
            && words[2].text == adbTcpPort(hostPort))
            found = true;
    });
    return found;
}

bool isBlankAdbText(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<std::string> reversalTarget(std::string_view output)
{
    std::optional<std::string> target;
    forEachLine(output, [&](std::string_view line) {
        const std::vector<Word> words = wordsOf(line);
        // Should several lines name the device's port, the last one counts.
        if (words.size() >= 3 && words[1].text == adbTcpPort(reversedDevicePort))
            target = std::string(words[2].text);
    });
    return target;
}

std::string adbErrorText(std::string_view text)
{
    std::vector<std::string> lines;
    forEachLine(text, [&](std::string_view line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (!line.empty())
            lines.emplace_back(line);
    });
    std::string joinedText = joined(lines, " ");
    // Drops just the 5 characters of "adb: ", so "adb: error: device offline" becomes "error:
    // device offline", the same form as from commands that write no prefix. Other texts starting
    // with "adb: " keep it.
    if (joinedText.starts_with("adb: error: "))
        joinedText.erase(0, 5);
    return joinedText;
}

std::string adbFailureText(std::string_view errorOutput, int exitCode)
{
    const std::string text = adbErrorText(errorOutput);
    return text.empty() ? "exit code " + std::to_string(exitCode) : text;
}

bool adbRefusesSeveralDevices(std::string_view errorOutput)
{
    return errorOutput.find("more than one device/emulator") != std::string_view::npos;
}

bool adbReportsUnknownCommand(std::string_view errorOutput)
{
    return errorOutput.find("unknown command") != std::string_view::npos;
}

bool adbDeviceLeftReadyState(std::string_view errorOutput)
{
    // Searched for anywhere in the text, so they match with or without a leading "adb: ". The
    // entry ending in a quote stops before the serial and thus fits every device.
    for (const char *text :
        { "error: device offline", "error: device '", "error: device unauthorized",
            "error: no devices/emulators found", "error: insufficient permissions" }) {
        if (errorOutput.find(text) != std::string_view::npos)
            return true;
    }
    return false;
}

bool isUnsettledAdbState(std::string_view state)
{
    // Any other state counts as settled, "device" as well as "no" or "recovery".
    return state == "offline" || state == "unauthorized" || state == "authorizing"
        || state == "connecting";
}

} // namespace vyr
