#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "test_console.h"

// Fake `osascript`, `adb` and `pkexec` for the port reversal.
namespace vyr::test {

// Sets environment variables for its lifetime and restores them afterwards.
class EnvironmentOverride
{
public:
    ~EnvironmentOverride();
    void set(const char *name, const std::optional<std::string> &value);

private:
    std::map<std::string, std::optional<std::string>> _saved;
};

// A folder of fake tools put first on PATH (followed by /usr/bin:/bin). The fake osascript runs
// the shell command of its `do shell script "…" with administrator privileges` argument; each
// fake adb records its $0 and arguments. `adb devices` prints the listing (one ready
// "emulator-5554" unless set), `adb devices -l` the same in adb's long form; these always
// answer. Of the other calls, the first `adbFailures` fail with "adb: error: closed" on stderr;
// with more than one device listed, a call without -s fails with "adb: error: more than one
// device/emulator", and `-s SERIAL` fails for a serial not listed or listed as failing ("adb:
// error: closed"). ANDROID_SDK_ROOT, ANDROID_HOME and HOME are pointed at folders that do not
// exist until a test creates them.
class DeviceFakes
{
public:
    explicit DeviceFakes(bool withOsascript = true, bool adbOnPath = true);

    std::string root() const;
    std::string binFolder() const;
    // Writes a fake adb at `path` (for SDK folders), creating its parents.
    void writeAdb(const std::string &path) const;
    void setAdbFailures(int count);
    // What `adb devices` prints, verbatim; a device is a line with a tab.
    void setAdbDevices(const std::string &listing) const;
    void setFailingSerials(const std::vector<std::string> &serials) const;

    // Each call of any fake adb: $0 followed by its arguments.
    std::vector<std::vector<std::string>> adbCalls() const;
    int osascriptCalls() const;
    int pkexecCalls() const;

    EnvironmentOverride environment;

private:
    QTemporaryDir _dir;
};

} // namespace vyr::test
