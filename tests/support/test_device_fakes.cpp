#include "test_device_fakes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace vyr::test {

namespace {

// A file that does not exist gives an empty text, so a tool that was never run counts as zero
// calls.
std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeExecutable(const std::string &path, const std::string &content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0755);
}

// Without -s, several listed devices make adb refuse like the real one; with -s, an unknown
// serial or one listed in adb-failing-serials fails. The listings always answer; the first
// FAKE_ADB_FAILURES other calls fail. Errors read as adb 29's: "adb: error: …".
const char fakeAdb[] = R"sh(#!/bin/sh
log="$FAKE_TOOLS_DIR/adb.log"
devices="$FAKE_TOOLS_DIR/adb-devices.txt"
printf '%s\n' "$0" "$@" --end-- >> "$log"
if [ "$1" = devices ]; then
  if [ "$2" = -l ]; then
    awk -F '\t' 'index($0, "\t") > 1 { printf "%-22s %s usb:1-1 transport_id:%d\n", $1, $2, NR; next }
      { print }' "$devices"
  else
    cat "$devices"
  fi
  exit 0
fi
calls=$(cat "$FAKE_TOOLS_DIR/adb-count" 2>/dev/null)
echo $((${calls:-0} + 1)) > "$FAKE_TOOLS_DIR/adb-count"
if [ "${calls:-0}" -lt "${FAKE_ADB_FAILURES:-0}" ]; then
  echo "adb: error: closed" >&2
  exit 1
fi
if [ "$1" = -s ]; then
  if ! S="$2" awk -F '\t' '$1 == ENVIRON["S"] { found = 1 } END { exit !found }' "$devices"; then
    echo "adb: error: device '$2' not found" >&2
    exit 1
  fi
  if S="$2" awk '$0 == ENVIRON["S"] { found = 1 } END { exit !found }' \
      "$FAKE_TOOLS_DIR/adb-failing-serials" 2>/dev/null; then
    echo "adb: error: closed" >&2
    exit 1
  fi
  exit 0
fi
if [ "$(grep -c "$(printf '\t')" "$devices")" -gt 1 ]; then
  echo "adb: error: more than one device/emulator" >&2
  exit 1
fi
exit 0
)sh";

// Undoes the AppleScript string escapes (\\ and \") and runs the command like
// `do shell script` would, turning a failure into osascript's own error form.
const char fakeOsascript[] = R"sh(#!/bin/sh
echo call >> "$FAKE_TOOLS_DIR/osascript.log"
[ "$1" = "-e" ] && [ $# -eq 2 ] || { echo "fake osascript: usage" >&2; exit 2; }
cmd=${2#'do shell script "'}
cmd=${cmd%'" with administrator privileges'}
cmd=$(printf '%s' "$cmd" | sed -e 's/\\\(.\)/\1/g')
/bin/sh -c "$cmd" 2> "$FAKE_TOOLS_DIR/command.err"
status=$?
if [ $status -ne 0 ]; then
  printf '0:%d: execution error: %s (%d)\n' ${#2} "$(cat "$FAKE_TOOLS_DIR/command.err")" $status >&2
  exit 1
fi
)sh";

// Logs the call, then becomes the given command, which runs with the current user's rights and
// passes on its own exit status.
const char fakePkexec[] = "#!/bin/sh\necho call >> \"$FAKE_TOOLS_DIR/pkexec.log\"\nexec \"$@\"\n";

} // namespace

EnvironmentOverride::~EnvironmentOverride()
{
    for (const auto &[name, value] : _saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void EnvironmentOverride::set(const char *name, const std::optional<std::string> &value)
{
    // Only the first change of a name saves the old value. Setting FAKE_ADB_FAILURES to "0" and
    // later to "2" still restores what was there before both; a variable that was unset is
    // remembered as nullopt and removed again.
    if (!_saved.count(name)) {
        const char *old = std::getenv(name);
        _saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

DeviceFakes::DeviceFakes(bool withOsascript, bool adbOnPath)
{
    if (withOsascript)
        writeExecutable(binFolder() + "/osascript", fakeOsascript);
    if (adbOnPath)
        writeExecutable(binFolder() + "/adb", fakeAdb);
    writeExecutable(binFolder() + "/pkexec", fakePkexec);
    // Replaces PATH instead of extending it: the fakes come first, and the system folders supply
    // the sh, awk and grep that the scripts need. Without `adbOnPath`, the fakes' folder holds no
    // adb at first.
    environment.set("PATH", binFolder() + ":/usr/bin:/bin");
    environment.set("FAKE_TOOLS_DIR", root());
    environment.set("FAKE_ADB_FAILURES", std::string("0"));
    // These two are unset and HOME is moved below the root, so that the variables lead to nothing
    // installed on the machine running the tests.
    environment.set("ANDROID_SDK_ROOT", std::nullopt);
    environment.set("ANDROID_HOME", std::nullopt);
    environment.set("HOME", root() + "/home");
    // One attached device to begin with. The tab matters: the fake adb recognises device lines by
    // it.
    setAdbDevices("List of devices attached\nemulator-5554\tdevice\n\n");
}

std::string DeviceFakes::root() const
{
    return _dir.path().toStdString();
}

std::string DeviceFakes::binFolder() const
{
    return root() + "/bin";
}

// Puts a further copy of the fake at `path`. It shares the log and counters, and the first element
// of each logged call tells which copy ran.
void DeviceFakes::writeAdb(const std::string &path) const
{
    writeExecutable(path, fakeAdb);
}

void DeviceFakes::setAdbFailures(int count)
{
    // The script compares this with a running count of its calls other than listings, which is not
    // reset here. With 2 set at the start, the calls that find 0 and 1 fail and the third goes on;
    // set after three calls, 2 has no effect.
    environment.set("FAKE_ADB_FAILURES", std::to_string(count));
}

void DeviceFakes::setAdbDevices(const std::string &listing) const
{
    std::ofstream(root() + "/adb-devices.txt", std::ios::binary) << listing;
}

void DeviceFakes::setFailingSerials(const std::vector<std::string> &serials) const
{
    // Opening the file truncates it, so each call replaces the earlier list and an empty one
    // clears it. The script looks here only for calls with -s, and compares whole lines.
    std::ofstream out(root() + "/adb-failing-serials", std::ios::binary);
    for (const std::string &serial : serials)
        out << serial << '\n';
}

std::vector<std::vector<std::string>> DeviceFakes::adbCalls() const
{
    // Starts with one open group; each "--end--" opens the next. The lines "/t/bin/adb",
    // "devices", "--end--" give one call of two elements plus an empty group.
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream log(readText(root() + "/adb.log"));
    for (std::string line; std::getline(log, line);) {
        if (line == "--end--")
            calls.emplace_back();
        else
            calls.back().push_back(line);
    }
    // Drops the group opened after the last "--end--"; with no log at all this leaves an empty
    // list.
    calls.pop_back();
    return calls;
}

int DeviceFakes::osascriptCalls() const
{
    // The script writes its line before checking its arguments, so a malformed call is counted
    // too.
    const std::string log = readText(root() + "/osascript.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

int DeviceFakes::pkexecCalls() const
{
    const std::string log = readText(root() + "/pkexec.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

} // namespace vyr::test
