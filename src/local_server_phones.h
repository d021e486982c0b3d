#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the preview server knows of each phone that reaches it through a reversal of its own: the
// port on this machine that its port 9090 leads to, the app that fetches through it (found with
// adb, see local_server_app_finder) and the last build it fetched. Requests come in on the
// server's io thread, adb answers on the tracker's threads and the controller reads a copy, so
// every access takes the lock. The readers of adb's answers here are pure, for the tests.
namespace vyr {

struct PhoneApp
{
    // The app's uid on the phone; its packages (several for a shared uid), each one's version.
    int uid = -1;
    std::vector<std::string> packages;
    std::string versionName;
    std::string versionCode;

    bool operator==(const PhoneApp &) const = default;
};

struct PhoneState
{
    std::string serial;
    // As shown ("Pixel 7"); empty where adb gives none.
    std::string model;
    // The port on this machine that the phone's port 9090 leads to.
    int hostPort = 0;
    std::optional<PhoneApp> app;
    // The latest build whose systems catalogue it fetched; 0 for none.
    int fetchedBuild = 0;

    bool operator==(const PhoneState &) const = default;
};

// "com.example.app 1.4.2" (the packages of a shared uid joined with ", ", the version of the
// first); the package alone when its version is not known.
std::string phoneAppText(const PhoneApp &app);

// The phone's name in the lines: its model, with its serial when another phone among `phones`
// has the same model (or when it has none: the serial alone).
std::string phoneShortName(const PhoneState &phone, const std::vector<PhoneState> &phones);

// The uids of the established connections to port 9090 in the rows of /proc/net/tcp6 and
// /proc/net/tcp (as `cat` gives them, headers and all), adbd's own (uid 2000, or 0 on a rooted
// phone) left out; in order, each once.
std::vector<int> appUidsFromProcNet(std::string_view text);
// The packages that `pm list packages --uid UID` lists ("package:NAME" or "package:NAME uid:N").
std::vector<std::string> packagesFromPmList(std::string_view text);
// versionName and versionCode from `dumpsys package PACKAGE` (the first of each).
PhoneApp versionFromDumpsys(std::string_view text);

// Compares two versions as dotted numbers, missing parts counting as 0 ("1.5" equals "1.5.0"):
// negative, 0 or positive as `a` is older, equal or newer; none when either is not dotted
// numbers alone (such as "2.0-beta").
std::optional<int> compareDottedVersions(std::string_view a, std::string_view b);

// One warning per system of the systems catalogue `systemsJson` (as the build writes it) whose
// "min_app_version" is newer than the app's versionName: "⚠️ Pixel 7 runs
// com.example.app 1.4.2, but star_drift asks for app version 1.5.0 or later (min_app_version)". A
// catalogue that cannot be read gives none.
std::vector<std::string> appVersionWarnings(
    const std::string &phone, const PhoneApp &app, std::string_view systemsJson);

class Phones
{
public:
    // Hears that something changed, from whichever thread changed it; it must not call back.
    void setChangedSink(std::function<void()> sink);

    void add(const std::string &serial, const std::string &model, int hostPort);
    void remove(const std::string &serial);
    void setModel(const std::string &serial, const std::string &model);
    void setApp(const std::string &serial, const PhoneApp &app);
    void setFetched(const std::string &serial, int build);

    // No adb could be run (the start said where it looked); it turns false once one runs.
    void setAdbMissing(bool missing);
    bool adbMissing() const;

    std::optional<PhoneState> find(const std::string &serial) const;
    std::vector<PhoneState> all() const;

private:
    void changed();

    mutable std::mutex _mutex;
    std::map<std::string, PhoneState> _phones;
    bool _adbMissing = false;
    std::function<void()> _changedSink;
};

} // namespace vyr
