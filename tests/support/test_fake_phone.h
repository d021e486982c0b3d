#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QStringList>

#include "platform_process.h"
#include "test_device_fakes.h"

// A real adb server of the test's own and fake phones that it attaches over TCP, for the tests
// that follow phones through adb as users run it. The fake phone (fake_phone.py) speaks the
// device side of adb's wire protocol; the adb server is Debian's, started on a port of its own
// (ANDROID_ADB_SERVER_PORT) so that tests run side by side and never touch the user's server.
namespace vyr::test {

// Where Debian's adb lives; empty when it is not installed.
std::string realAdbPath();

// Starts an adb server on a free port for its lifetime and ends it afterwards. The environment
// points the tool at it: ANDROID_ADB_SERVER_PORT and ANDROID_SDK_ROOT (Debian's SDK folder).
class AdbServer
{
public:
    AdbServer();
    ~AdbServer();
    AdbServer(const AdbServer &) = delete;
    AdbServer &operator=(const AdbServer &) = delete;

    int port() const { return _port; }
    // Runs adb against this server; yields what it printed on standard output.
    std::string run(const QStringList &arguments) const;

    EnvironmentOverride environment;

private:
    int _port = 0;
};

class FakePhone
{
public:
    struct Options
    {
        // As adb lists it ("Pixel_7").
        std::string model = "Pixel_7";
        std::vector<std::string> packages { "com.example.app" };
        int uid = 10123;
        std::string versionName = "1.4.2";
        int versionCode = 42;
        std::string userAgent = "okhttp/4.12.0";
        // How long the app keeps a connection open after its answer came.
        double keepOpenSeconds = 3;
        // Without, logcat lacks --uid (Android before 7).
        bool logcatUid = true;
        // Without, `reverse --list` prints nothing.
        bool listsReversals = true;
        // Without, adb's shell may not read /proc/net (Android 9 and older).
        bool readableSockets = true;
    };

    // Starts the fake and attaches it to `adb` with `adb connect`; returns once adb lists it
    // ready.
    explicit FakePhone(AdbServer &adb, Options options);
    explicit FakePhone(AdbServer &adb) : FakePhone(adb, Options {}) { }
    // Detaches it and ends it.
    ~FakePhone();
    FakePhone(const FakePhone &) = delete;
    FakePhone &operator=(const FakePhone &) = delete;

    // "127.0.0.1:PORT", as adb names it.
    std::string serial() const { return _serial; }

    // The app fetches `path` through the phone's reversal of port 9090: "fetched 200", or
    // "fetch failed: …".
    std::string fetch(const std::string &path);
    // The app logs one line; `text` may hold \xNN escapes.
    void log(const std::string &level, const std::string &tag, const std::string &text);
    // The app starts again under a new pid, which it yields.
    int restart();
    // The app crashes: a Java exception, or a native signal.
    void crash(bool native = false);
    // "tcp:9090 tcp:PORT" for each reversal on the phone.
    std::vector<std::string> reversals();
    // Waits until the fake said, unprompted, a line that starts with `prefix` ("reversed ",
    // "logcat "); yields it, or an empty text after `timeout`.
    std::string waitForEvent(
        const std::string &prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::string command(const std::string &line);
    std::string readLine(std::chrono::milliseconds timeout);

    AdbServer &_adb;
    // Started with the project's own runner, not QProcess, whose way of starting a child
    // confuses the thread sanitizer in a process that starts threads afterwards.
    std::optional<ChildProcess> _process;
    // The fake's control connection: commands out, answers and events back, one a line.
    int _control = -1;
    std::string _received;
    std::string _serial;
    std::vector<std::string> _events;
};

} // namespace vyr::test
