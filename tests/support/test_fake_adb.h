#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "test_device_fakes.h"

// A fake adb that keeps state as the real one does, for following devices: the attached devices
// and the port reversals live in files of a folder that the test changes while the program runs.
// `adb track-devices` prints the whole device list, four hex digits of length and then
// "SERIAL<TAB>STATE" lines, each time it changes; restarting the fake's server drops every
// reversal and ends every stream with status 0 and no text. It behaves as adb 29 does (see
// fake_adb.sh): a device plugged in is listed "offline" for a few tens of milliseconds first,
// the stream leaves offline to unauthorized unannounced and can repeat identical lists, and its
// error texts are adb's. Each run records its process id and arguments. It is first on PATH,
// with a pkexec that counts its calls; there is no osascript.
namespace vyr::test {

class FakeAdb
{
public:
    struct Device
    {
        std::string serial;
        // As adb lists it: "device", "unauthorized", "offline", "no permissions (…)".
        std::string state;
        // As `adb devices -l` gives it ("Pixel_7"); empty for none.
        std::string model;
    };

    // Without `knowsTrackDevices`, `adb track-devices` is an unknown command. With
    // `inSdkFolder`, the fake is the adb of an SDK folder named by ANDROID_SDK_ROOT, and the adb
    // along PATH is another one, of another version, that only counts its runs and fails.
    explicit FakeAdb(bool knowsTrackDevices = true, bool inSdkFolder = false);

    std::string binFolder() const;
    // A serial not in the last call is a device just plugged in: listed "offline" for the time
    // set below before its state. The devices of the first call were attached before.
    void setDevices(const std::vector<Device> &devices);
    // How long a device just plugged in is listed "offline" (60 ms unless set; 0 for never).
    void setOfflineFirst(std::chrono::milliseconds time);
    // Whether the stream repeats its last list every 50 ms, as adb's does while a device fails
    // to reconnect.
    void setRepeatingLists(bool repeating) const;
    // Without, `reverse --list` prints nothing and succeeds, as an adb that lacks it does.
    void setListsReversals(bool lists) const;
    // How many identical lists the stream repeated.
    int repeatedLists() const;
    // Reversals of these serials fail with "error: closed".
    void setFailingSerials(const std::vector<std::string> &serials) const;
    // A quick unplug and replug that no listing sees: the device stays listed, its reversals are
    // gone.
    void replug(const std::string &serial) const;
    // Another program (another dev server) reverses the device's port 9090 to its own
    // `hostPort`, replacing the tool's reversal.
    void takePort(const std::string &serial, int hostPort) const;
    // `adb kill-server` by another tool: every reversal is gone and every stream ends.
    void restartServer() const;

    // "SERIAL tcp:9090 tcp:PORT" for each reversal in place, sorted.
    std::vector<std::string> reversals() const;
    // The arguments of each run, oldest first.
    std::vector<std::vector<std::string>> calls() const;
    // Runs of the fake whose process is still there (alive or not yet reaped).
    std::vector<int> runningProcesses() const;
    int pkexecCalls() const;
    // Runs of the other adb along PATH (with `inSdkFolder`).
    int otherAdbCalls() const;

    EnvironmentOverride environment;

private:
    std::string path(const std::string &name) const;

    QTemporaryDir _dir;
    std::chrono::milliseconds _offlineFirst { 60 };
    // The serials of the last setDevices, with the time until which each is listed offline.
    std::map<std::string, long long> _offlineUntil;
    bool _devicesSet = false;
};

} // namespace vyr::test
