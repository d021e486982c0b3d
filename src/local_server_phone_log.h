#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_server_log_sink.h"
#include "local_server_phones.h"

// The log of the app on a phone, read with one `adb logcat` per phone from the moment the app
// was found: by its uid, which survives every restart of the app, or where logcat lacks --uid
// (Android before 7) by the pid of `pidof PACKAGE`, followed to each new pid. Its lines reach a
// sink in batches; a crash of the app (a Java exception in the crash buffer, or a fatal signal
// from libc) writes one "💥" line to the log. Everything from the phone is outside input: control
// characters and terminal escapes become "?", and a text longer than 4 KB is cut. The log is
// never cleared on the phone (`logcat -c` would clear it for every other reader).
namespace vyr {

// A text longer than this many bytes is cut to it.
constexpr size_t phoneLogTextLimit = 4096;

struct PhoneLogLine
{
    std::string serial;
    // "V", "D", "I", "W", "E", "F" (logcat's letters).
    char level = 'I';
    std::string tag;
    std::string text;
    int pid = 0;
    // The phone's name in the lines (phoneShortName), and whether other phones are attached:
    // a line names its phone only then.
    std::string phone;
    bool severalPhones = false;

    bool operator==(const PhoneLogLine &) const = default;
};

// The line in a terminal: "PHONE │ LEVEL/TAG: text" (the phone part only when several are
// attached), with E and F red and W amber when `colour`.
std::string appLogConsoleLine(const PhoneLogLine &line, bool colour);

// Hears each batch of lines, in order, from the reader's thread.
using PhoneLogSink = std::function<void(const std::vector<PhoneLogLine> &lines)>;

// Device text made harmless: each control character (C0, DEL, C1) and each byte that is not
// part of valid UTF-8 becomes "?"; cut to `limit` bytes at a character's start.
std::string harmlessDeviceText(std::string_view text, size_t limit = phoneLogTextLimit);

// One line of `logcat -v threadtime` ("01-04 10:30:08.123  1234  1240 E Tag     : text"); none
// for the buffer's "--------- beginning of main" lines and anything else.
std::optional<PhoneLogLine> parseThreadtimeLine(std::string_view line);

// Notices the app's crashes among its lines: a "FATAL EXCEPTION" from AndroidRuntime, named by
// the exception line that follows it, or libc's "Fatal signal"; one line per crash.
class CrashReader
{
public:
    // `package` names the app in the line; `phone` the phone.
    CrashReader(std::string phone, std::string package);
    std::optional<std::string> feed(const PhoneLogLine &line);

private:
    std::string _phone;
    std::string _package;
    // After "FATAL EXCEPTION", before its exception line.
    bool _inJavaCrash = false;
};

struct PhoneLogTiming
{
    // How often `pidof` is asked for a new pid where logcat follows a pid.
    std::chrono::milliseconds pidInterval { 2000 };
    // The wait before logcat starts again after it ended (adb's server restarted).
    std::chrono::milliseconds restartDelay { 1000 };
};

class PhoneLog
{
public:
    // Starts reading at once, on a thread of its own. `phones` outlives it.
    PhoneLog(std::string adbPath, std::string serial, PhoneApp app, Phones &phones, LogSink log,
        PhoneLogSink lines, PhoneLogTiming timing = {});
    // Ends the thread and its logcat.
    ~PhoneLog();
    PhoneLog(const PhoneLog &) = delete;
    PhoneLog &operator=(const PhoneLog &) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace vyr
