#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <chrono>

#include "local_server_device_tracker.h"
#include "local_server_fetch.h"
#include "local_server_log_sink.h"
#include "local_server_phone_log.h"
#include "local_server_phones.h"

// The preview server: serves one folder over HTTP on 127.0.0.1 (port 9090 unless told otherwise)
// and reverses the device's port 9090 to it on an attached Android device, then follows the
// devices while it runs so that each one that comes later gets the reversal too. startServer and
// stopServer block until done and may be called from any thread (the controller calls them from a
// worker); the listener and the device tracker run on threads of their own.
namespace vyr {

class PortReversal;

class LocalServer
{
public:
    static constexpr int defaultPort = 9090;

    // Port 0 lets the system choose a free port at each start; port() then names it, and the
    // device's port is reversed to it.
    explicit LocalServer(int port = defaultPort);
    ~LocalServer();
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;

    // Throws vyr::Error: missing folder, failed bind (which first removes the reversal that
    // the start set up). With device reversal on, no device, no adb and a failed reversal are
    // no failure: each reaches `sink` as one "⚠️ " line and the server serves this machine.
    // The devices are followed from then on; their changes reach `sink` as "📱" lines (and
    // "⚠️ adb reverse failed: " ones).
    void startServer(const std::string &folder, const LogSink &sink);
    // Ends the following of devices and every adb it started, removes the port reversal from
    // each device that has it with the adb that the start ran, then closes the listener and
    // drops every open connection.
    void stopServer();

    // Off skips the port reversal on start, the following of devices and the removal on stop
    // (previews in a browser only): adb is never run.
    void setDeviceReversalEnabled(bool enabled);
    // Whether the caller offers a --port option: the error of a taken port then suggests it.
    // Off by default (the window has no such option).
    void setSuggestsPortOption(bool suggests);
    // Hears the whole device list each time it changes while the server runs, from the
    // tracker's thread. Set before the start.
    void setDeviceListSink(DeviceListSink sink);
    // How often the devices are checked; tests make it short. Set before the start.
    void setDeviceTrackerTiming(const DeviceTrackerTiming &timing);

    // Each phone that has a port of its own while the server runs (its reversal leads there):
    // its name, app and the build it fetched. Any thread.
    std::vector<PhoneState> phones() const;
    // No adb could be run at the start, nor since.
    bool adbMissing() const;
    // Hears the lines of each phone's app from the moment it is found, in batches, from the
    // readers' threads. Set before the start.
    void setPhoneLogSink(PhoneLogSink sink, PhoneLogTiming timing = {});
    // The app's package named in the settings: each phone's app is then that package, looked up
    // by its name rather than found from the phone's sockets. Set before the start.
    void setAppPackage(std::optional<std::string> package);
    // Hears that phones() or adbMissing() changed, from the server's threads; it must not call
    // back into the server on that thread.
    void setPhonesChangedSink(std::function<void()> sink);

    // The port it serves on: the one its last listener was bound to, else the one it was made
    // with.
    int port() const;

    // A development build into the served folder completed or failed; `changedPaths` are
    // relative to the folder. Each sends one event to the build event stream's clients; a
    // completed build also waits to be fetched (a "📲" line to the start's log sink, and the
    // state to the fetch state sink). Return at once; any thread; also while stopped.
    void buildCompleted(int build, std::vector<std::string> changedPaths);
    void buildFailed(
        int build, const std::string &errorText, std::vector<std::string> changedPaths);
    // Hears whether the latest build was fetched, each time that changes, from the server's
    // thread.
    void setFetchStateSink(FetchStateSink sink);
    // How often an idle event stream gets a comment line (15 s); tests make it short.
    void setEventHeartbeat(std::chrono::steady_clock::duration interval);

private:
    // Finds adb and reverses the ready devices' port 9090 to `hostPort`.
    void _setupAdbReverse(PortReversal &reversal, const LogSink &sink, int hostPort);
    // Ends the following of devices and removes the reversal with the adb that set it up.
    void _teardownAdbReverse(PortReversal &reversal);
    // The stop of stopServer and of the destructor: the reversal, then the listener.
    void _stop();

    // Everything else lives here, the listener of the last start among it.
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace vyr
