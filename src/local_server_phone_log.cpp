/*
 * Follows one app's log on one phone from a thread of its own. The thread runs logcat through adb,
 * gathers its output until lines are complete, parses each one, replaces control characters, shows
 * it to the crash reader and passes the lines on in batches. When the stream ends, or the followed
 * pid changes, the loop waits and starts logcat again. Stopping goes through a pipe that each wait
 * and each adb call watches: the destructor wakes it, the wait reports it, and an exception
 * unwinds the thread to its entry point, so that the join can return.
 */
#include "local_server_phone_log.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "local_server_adb.h"
#include "platform.h"
#include "platform_process.h"

namespace vyr {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Thrown to unwind the reader's thread when a stop is asked for. It has no base class, so the
// `catch (const Error &)` in follow() cannot swallow it and retry; only run() catches it.
struct Stopped
{ };

// The length of the UTF-8 sequence that starts at `text[at]`, or 0 when it is not valid there.
size_t utf8Length(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    if (lead < 0x80)
        return 1;
    // 0x80 to 0xBF are continuation bytes and cannot lead, 0xC0 and 0xC1 could only begin overlong
    // forms of ASCII, and leads above 0xF4 would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    // A sequence cut off by the end of the text is invalid; this also keeps the reads of the
    // following bytes in range.
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((lead == 0xE0 && byte(at + 1) < 0xA0) || (lead == 0xED && byte(at + 1) > 0x9F)
        || (lead == 0xF0 && byte(at + 1) < 0x90) || (lead == 0xF4 && byte(at + 1) > 0x8F))
        return 0;
    return length;
}

// The result points into the caller's text, so it must not outlive it. Text of blanks alone
// becomes empty.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Checks the shape only, so a number of any length passes; it serves the thread id, whose value is
// not kept.
bool isDigits(std::string_view text)
{
    return !text.empty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A process id as the phone writes it; none past int's range (the phone's text is not trusted).
std::optional<int> processId(std::string_view digits)
{
    int value = 0;
    // from_chars stops at the first character that is no digit, so `end` must be compared too:
    // "12a" would otherwise read as 12. A number such as 99999999999 reports an error instead of
    // wrapping.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// `-s` is an option of adb itself, so it has to stand before the command: "logcat --help" becomes
// "-s SERIAL logcat --help".
std::vector<std::string> onPhone(const std::string &serial, std::vector<std::string> command)
{
    command.insert(command.begin(), { "-s", serial });
    return command;
}

} // namespace

// Walks the text by whole characters and checks the limit against the output, where a replaced
// character counts as one byte.
std::string harmlessDeviceText(std::string_view text, size_t limit)
{
    std::string shown;
    shown.reserve(std::min(text.size(), limit));
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = utf8Length(text, at);
        std::string_view piece = length == 0 ? std::string_view("?") : text.substr(at, length);
        const auto lead = static_cast<unsigned char>(text[at]);
        // C0 controls and DEL; C1 controls are U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F).
        if (length == 1 && (lead < 0x20 || lead == 0x7F))
            piece = "?";
        // A C1 control takes two bytes but becomes a single "?": 0xC2 0x9B is U+009B, which some
        // terminals take as the start of an escape sequence.
        if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0)
            piece = "?";
        // A character that does not fit whole ends the text: with a limit of 4, "abcé" (5 bytes)
        // gives "abc".
        if (shown.size() + piece.size() > limit)
            break;
        shown += piece;
        // Moves by the length of the input, not of `piece`. After an invalid byte it moves by one,
        // so that reading picks up again at the next valid character: 'a' 0xFF 'b' gives "a?b".
        at += length == 0 ? 1 : length;
    }
    return shown;
}

std::optional<PhoneLogLine> parseThreadtimeLine(std::string_view line)
{
    // "MM-DD HH:MM:SS.mmm" then the pid, the tid, the level and "TAG: text".
    if (line.size() < 20 || line[2] != '-' || line[5] != ' ' || line[8] != ':')
        return std::nullopt;
    // The date and time fill the first 18 characters ("01-04 10:30:08.123"); the fields after them
    // are padded to varying widths, so they are read as words rather than by column.
    std::string_view rest = trimmed(line.substr(18));
    // Takes the next word off the front of `rest`, so the three calls below must stay in the order
    // of the columns. When nothing is left it gives an empty word, which the checks then refuse.
    const auto word = [&]() {
        rest = trimmed(rest);
        const size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view taken = rest.substr(0, end);
        rest.remove_prefix(end);
        return taken;
    };
    const std::string_view pid = word();
    const std::string_view tid = word();
    const std::string_view level = word();
    const std::optional<int> pidNumber = processId(pid);
    if (!pidNumber || !isDigits(tid) || level.size() != 1
        || std::string_view("VDIWEFS").find(level[0]) == std::string_view::npos)
        return std::nullopt;
    rest = trimmed(rest);
    // The first ": " ends the tag, so a later one stays in the text. Blanks that pad the tag are
    // trimmed, while those that indent the text are kept.
    const size_t colon = rest.find(": ");
    PhoneLogLine parsed;
    parsed.level = level[0];
    parsed.pid = *pidNumber;
    // An empty message ends up here: "Tag     : " lost its last blank to the trimming, so only
    // "Tag     :" is left, which gives the tag "Tag" and no text. Without any colon the whole rest
    // is the tag.
    if (colon == std::string_view::npos) {
        parsed.tag = harmlessDeviceText(trimmed(rest.substr(0, rest.find(':'))));
        parsed.text = rest.find(':') == std::string_view::npos
            ? std::string()
            : harmlessDeviceText(rest.substr(rest.find(':') + 1));
    } else {
        parsed.tag = harmlessDeviceText(trimmed(rest.substr(0, colon)));
        parsed.text = harmlessDeviceText(rest.substr(colon + 2));
    }
    return parsed;
}

// The colour is reset at the end of the line, so that it does not run on into whatever the
// terminal prints next.
std::string appLogConsoleLine(const PhoneLogLine &line, bool colour)
{
    std::string text = line.severalPhones ? line.phone + " │ " : std::string();
    text += std::string(1, line.level) + "/" + line.tag + ": " + line.text;
    if (!colour)
        return text;
    if (line.level == 'E' || line.level == 'F')
        return "\x1b[31m" + text + "\x1b[0m";
    if (line.level == 'W')
        return "\x1b[33m" + text + "\x1b[0m";
    return text;
}

CrashReader::CrashReader(std::string phone, std::string package)
    : _phone(std::move(phone)), _package(std::move(package))
{ }

// Lines must come in log order, since a Java crash spans several: "FATAL EXCEPTION: main" sets the
// flag, "Process: com.example.app, PID: 4000" is passed over, and
// "java.lang.IllegalStateException: boom" is reported.
std::optional<std::string> CrashReader::feed(const PhoneLogLine &line)
{
    const std::string crashed = "💥 " + _phone + ": " + _package + " crashed: ";
    const std::string trace = " (the phone log has the trace)";
    if (line.tag == "AndroidRuntime") {
        if (line.text.starts_with("FATAL EXCEPTION")) {
            _inJavaCrash = true;
            return std::nullopt;
        }
        if (_inJavaCrash && !line.text.starts_with("Process: ")) {
            // Cleared with the first report, so that the stack lines that follow under the same
            // tag do not each count as a crash.
            _inJavaCrash = false;
            return crashed + line.text + trace;
        }
        return std::nullopt;
    }
    if (line.tag == "libc" && line.text.starts_with("Fatal signal ")) {
        _inJavaCrash = false;
        std::string signal = line.text.substr(std::string_view("Fatal ").size());
        // "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0 in tid 4003 (RenderThread),
        // pid 4000 (com.example.app)": the signal and its cause are what the author needs.
        const size_t tid = signal.find(" in tid ");
        // Leaves "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0" of the example;
        // without " in tid " the text is kept whole.
        if (tid != std::string::npos)
            signal.erase(tid);
        return crashed + signal + trace;
    }
    return std::nullopt;
}

struct PhoneLog::Impl
{
    Impl(std::string adbPath, std::string serial, PhoneApp app, Phones &phones, LogSink log,
        PhoneLogSink lines, PhoneLogTiming timing)
        : adbPath(std::move(adbPath)),
          serial(std::move(serial)),
          app(std::move(app)),
          phones(phones),
          log(std::move(log)),
          lines(std::move(lines)),
          timing(timing)
    { }

    void run();
    void follow();
    AdbRun ask(std::vector<std::string> command) const;
    std::optional<int> pidOfApp() const;
    std::string phoneClock() const;
    void deliver(std::string_view output);

    const std::string adbPath;
    const std::string serial;
    const PhoneApp app;
    Phones &phones;
    const LogSink log;
    const PhoneLogSink lines;
    const PhoneLogTiming timing;

    Pipe stopPipe;
    std::thread thread;
    // Output after the last newline, kept until the rest of its line arrives.
    std::string pending;
    // Made anew for each logcat, so that a crash half seen in one stream is not completed by a
    // line of the next.
    std::optional<CrashReader> crashes;
};

PhoneLog::PhoneLog(std::string adbPath, std::string serial, PhoneApp app, Phones &phones,
    LogSink log, PhoneLogSink lines, PhoneLogTiming timing)
    : _impl(std::make_unique<Impl>(std::move(adbPath), std::move(serial), std::move(app), phones,
        std::move(log), std::move(lines), timing))
{
    // Started only once Impl is complete, because the thread uses its members at once. The plain
    // pointer stays valid since the destructor joins before `_impl` is freed.
    _impl->thread = std::thread([impl = _impl.get()] { impl->run(); });
}

PhoneLog::~PhoneLog()
{
    // Must come before the join: follow() loops without a normal end, so the join would otherwise
    // wait forever.
    _impl->stopPipe.wake();
    _impl->thread.join();
}

void PhoneLog::Impl::run()
{
    // An exception that left the thread's function would end the whole program. A stop is silent;
    // any other failure is printed once, and the reading of this phone ends with it.
    try {
        follow();
    } catch (const Stopped &) {
    } catch (const std::exception &error) {
        printConsoleLine("cannot read the log of " + serial + ": " + error.what());
    }
}

AdbRun PhoneLog::Impl::ask(std::vector<std::string> command) const
{
    AdbRun result
        = runAdb(adbPath, onPhone(serial, std::move(command)), adbRunTimeLimit, stopPipe.readEnd());
    // Only a stop is thrown. Other failures go back in the result, so callers check succeeded()
    // before they use the output.
    if (result.end == AdbRunEnd::stopped)
        throw Stopped {};
    return result;
}

std::optional<int> PhoneLog::Impl::pidOfApp() const
{
    if (app.packages.empty())
        return std::nullopt;
    const AdbRun pidof = ask({ "shell", "pidof", app.packages.front() });
    // Several processes come on one line, as in "4000 4120"; the first is taken.
    const std::string_view output
        = trimmed(std::string_view(pidof.output).substr(0, pidof.output.find('\n')));
    const std::string_view first = output.substr(0, output.find(' '));
    if (!pidof.succeeded())
        return std::nullopt;
    return processId(first);
}

// The phone's own clock, in the form logcat's -T takes; empty when it cannot be read.
std::string PhoneLog::Impl::phoneClock() const
{
    // The date command is one argument, with quotes for the phone's shell, so that the blank stays
    // inside the format. The milliseconds are fixed at .000, so lines from earlier in the same
    // second may still appear.
    const AdbRun date = ask({ "shell", "date '+%m-%d %H:%M:%S.000'" });
    const std::string_view text
        = trimmed(std::string_view(date.output).substr(0, date.output.find('\n')));
    // "01-04 10:30:08.000" has 18 characters; anything else, such as an error message, must not
    // reach -T.
    if (!date.succeeded() || text.size() != 18 || text[2] != '-')
        return {};
    return std::string(text);
}

void PhoneLog::Impl::deliver(std::string_view output)
{
    pending.append(output);
    if (pending.find('\n') == std::string::npos)
        return;
    // Looked up for each delivery, so that a model learned later, or a second phone being
    // attached, shows in the next lines.
    const std::vector<PhoneState> all = phones.all();
    const auto me = std::find_if(
        all.begin(), all.end(), [&](const PhoneState &phone) { return phone.serial == serial; });
    const std::string name = me == all.end() ? serial : phoneShortName(*me, all);
    std::vector<PhoneLogLine> batch;
    size_t start = 0;
    // Afterwards `start` is just past the last newline: for "a\nb" it is 2, and "b" stays for the
    // next call.
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::optional<PhoneLogLine> line
            = parseThreadtimeLine(std::string_view(pending).substr(start, end - start));
        if (!line)
            continue;
        line->serial = serial;
        line->phone = name;
        line->severalPhones = all.size() > 1;
        if (crashes) {
            if (const std::optional<std::string> crash = crashes->feed(*line); crash && log)
                log(*crash);
        }
        batch.push_back(std::move(*line));
    }
    pending.erase(0, start);
    // A line that never ends is cut rather than held without bound.
    if (pending.size() > 4 * phoneLogTextLimit)
        pending.clear();
    if (!batch.empty() && lines)
        lines(batch);
}

// One logcat at a time: by uid where logcat knows --uid, else by the app's current pid, started
// again for each new pid and after the stream ends (the phone went, adb's server restarted).
void PhoneLog::Impl::follow()
{
    // Asked once, so the choice between uid and pid holds for the life of the thread.
    const AdbRun help = ask({ "logcat", "--help" });
    // logcat prints its help on standard error.
    const bool byUid = app.uid >= 0
        && (help.output.find("--uid") != std::string::npos
            || help.errorOutput.find("--uid") != std::string::npos);
    for (;;) {
        // Its model, with its serial when another attached phone shares the model.
        const std::vector<PhoneState> all = phones.all();
        const auto phone = std::find_if(
            all.begin(), all.end(), [&](const PhoneState &each) { return each.serial == serial; });
        const std::string name = phone == all.end() ? serial : phoneShortName(*phone, all);
        crashes.emplace(name, app.packages.empty() ? std::string("the app") : app.packages.front());
        std::vector<std::string> arguments { "-s", serial, "logcat", "-v", "threadtime", "-b",
            "main,system,crash" };
        // From the phone's clock now, so that earlier history is not replayed.
        if (const std::string since = phoneClock(); !since.empty())
            arguments.insert(arguments.end(), { "-T", since });
        std::optional<int> pid;
        if (byUid) {
            arguments.push_back("--uid=" + std::to_string(app.uid));
        } else {
            // While the app is not running there is no pid: no logcat is started, and the question
            // is put again after the restart delay.
            pid = pidOfApp();
            if (pid)
                arguments.push_back("--pid=" + std::to_string(*pid));
        }
        // adb that cannot be started now (removed, being replaced) is tried again later.
        try {
            if (byUid || pid) {
                ChildProcess stream(adbPath, arguments);
                auto nextPidCheck = SteadyClock::now() + timing.pidInterval;
                while (!stream.finished()) {
                    // By uid there is no deadline: output or a stop ends the wait. By pid it also
                    // ends when the next check is due.
                    const auto until = byUid ? std::optional<SteadyClock::time_point>()
                                             : std::optional(nextPidCheck);
                    // Where the descriptors do not show the child's exit, the wait is held to 500
                    // ms so that finished() is asked again; max() stands for "no deadline" and
                    // loses to it.
                    const auto wake = stream.exitNeedsPolling()
                        ? std::optional(std::min(until.value_or(SteadyClock::time_point::max()),
                            SteadyClock::now() + milliseconds(500)))
                        : until;
                    if (waitForReadable(stream.descriptors(), wake, stopPipe.readEnd()))
                        throw Stopped {};
                    stream.readAvailable();
                    deliver(stream.takeOutput());
                    // The wait also ends on output, so the clock is compared to keep a busy log
                    // from causing a `pidof` each time.
                    if (!byUid && SteadyClock::now() >= nextPidCheck) {
                        nextPidCheck = SteadyClock::now() + timing.pidInterval;
                        // No answer keeps the current stream. With pid 4000 followed and 4120
                        // reported, the loop ends and the next pass starts logcat with --pid=4120.
                        if (const std::optional<int> now = pidOfApp(); now && now != pid)
                            break;
                    }
                }
            }
        } catch (const Error &) { }
        // Every pass waits here, so that an adb which fails at once is not started in a tight
        // loop. A stop cuts the wait short.
        if (waitForReadable({}, SteadyClock::now() + timing.restartDelay, stopPipe.readEnd()))
            throw Stopped {};
    }
}

} // namespace vyr
