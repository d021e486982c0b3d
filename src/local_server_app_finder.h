#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "local_server_log_sink.h"
#include "local_server_phones.h"

// Names the app that fetches through a phone's reversal, with adb alone and no setting: while
// the app's connection is still open, the phone's /proc/net/tcp6 and /proc/net/tcp (which adb's
// shell may read from Android 10 on, apps may not) give the uid of the socket whose remote port
// is 9090, `pm list packages --uid` its packages and `dumpsys package` their version. A phone
// whose rows name no app (the socket was gone, or every row was adbd's) is tried again at its
// next request. Runs adb on a thread of its own, so that no request waits for it.
namespace vyr {

class AppFinder
{
public:
    // Hears each app found, from the finder's thread.
    using FoundSink = std::function<void(const std::string &serial, const PhoneApp &app)>;

    // `phones` outlives it; the "📱 … fetches the builds" line goes to `log`. With `package` (the
    // settings' "appPackage"), the app is that package on every phone: its uid comes from `pm
    // list packages -U PACKAGE`, and the phone's sockets are not read.
    AppFinder(std::string adbPath, Phones &phones, LogSink log,
        std::optional<std::string> package = std::nullopt, FoundSink found = {});
    // Ends the thread and whatever adb it runs, as stop() does.
    ~AppFinder();
    AppFinder(const AppFinder &) = delete;
    AppFinder &operator=(const AppFinder &) = delete;

    // A request came through the phone's reversal: looks for its app unless it is known or
    // being looked for. Returns at once; any thread.
    void requestArrived(const std::string &serial);
    // Ends the thread and whatever adb it runs; no app is found or said after it returns. Any
    // thread but the finder's; once.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace vyr
