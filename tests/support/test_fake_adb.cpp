#include "test_fake_adb.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyr::test {

namespace {

// One shell script for every command. The stream looks at the device file every 20 ms, and only
// runs a program when its modification time says it changed.
const char fakeAdb[] = R"sh(#!/bin/sh
LC_ALL=C
export LC_ALL
dir=$FAKE_ADB_DIR
echo "$$ $*" >> "$dir/calls"
serial=
if [ "$1" = -s ]; then
  serial=$2
  shift 2
fi
state_of() {
  awk -F '\t' -v s="$1" '$1 == s { print $2; exit }' "$dir/devices"
}
# The device that a command means: the one named with -s, else the only one attached.
pick() {
  if [ -z "$serial" ]; then
    count=$(awk 'END { print NR }' "$dir/devices")
    if [ "$count" -eq 0 ]; then echo "error: no devices/emulators found" >&2; exit 1; fi
    if [ "$count" -gt 1 ]; then echo "error: more than one device/emulator" >&2; exit 1; fi
    serial=$(cut -f 1 "$dir/devices")
  fi
  state=$(state_of "$serial")
  if [ -z "$state" ]; then echo "error: device '$serial' not found" >&2; exit 1; fi
  if [ "$state" != device ]; then echo "error: device $state" >&2; exit 1; fi
}
# Reversals file without the line of $serial and $1, into $dir/reversals.$$
without() {
  awk -v s="$serial" -v l="$1" '!($1 == s && $2 == l)' "$dir/reversals" > "$dir/reversals.$$"
}
case "$1" in
devices)
  echo "List of devices attached"
  if [ "$2" = -l ]; then
    awk -F '\t' '{ line = sprintf("%-22s %s", $1, $2)
      if ($2 == "device" && $3 != "") line = line " usb:1-1 product:x model:" $3 " device:x"
      print line " transport_id:" NR }' "$dir/devices"
  else
    awk -F '\t' '{ print $1 "\t" $2 }' "$dir/devices"
  fi
  echo
  ;;
track-devices)
  if [ -e "$dir/no-track-devices" ]; then echo "adb: unknown command track-devices" >&2; exit 1; fi
  mark="$dir/streams/$$"
  : > "$mark"
  last=none
  while [ -e "$mark" ]; do
    # Marked before the read: a change written after it is newer than the mark.
    touch -c "$mark"
    list=$(awk -F '\t' '{ print $1 "\t" $2 }' "$dir/devices")
    if [ "$list" != "$last" ]; then
      body=
      [ -n "$list" ] && body="$list
"
      printf '%04x%s' "${#body}" "$body" || exit 1
      last=$list
    fi
    while [ -e "$mark" ] && ! [ "$dir/devices" -nt "$mark" ]; do sleep 0.02; done
  done
  echo "error: protocol fault (couldn't read status): Connection reset by peer" >&2
  exit 1
  ;;
reverse)
  pick
  case "$2" in
  --list)
    awk -v s="$serial" '$1 == s { print "host-19 " $2 " " $3 }' "$dir/reversals"
    ;;
  --remove)
    if ! awk -v s="$serial" -v l="$3" '$1 == s && $2 == l { found = 1 } END { exit !found }' \
        "$dir/reversals"; then
      echo "error: listener '$3' not found" >&2
      exit 1
    fi
    without "$3"
    mv "$dir/reversals.$$" "$dir/reversals"
    ;;
  *)
    if grep -qx "$serial" "$dir/failing" 2>/dev/null; then echo "error: closed" >&2; exit 1; fi
    without "$2"
    echo "$serial $2 $3" >> "$dir/reversals.$$"
    mv "$dir/reversals.$$" "$dir/reversals"
    ;;
  esac
  ;;
*)
  echo "adb: unknown command $1" >&2
  exit 1
  ;;
esac
exit 0
)sh";

const char fakePkexec[] = "#!/bin/sh\necho call >> \"$FAKE_ADB_DIR/pkexec.log\"\nexec \"$@\"\n";

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaced in one step, then dated now: a stream that marked its look just before the rename
// still sees the file as newer.
void replaceFile(const std::string &path, const std::string &content)
{
    const std::string temporary = path + ".new";
    std::ofstream(temporary, std::ios::binary) << content;
    std::filesystem::rename(temporary, path);
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

void writeExecutable(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0755);
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

FakeAdb::FakeAdb(bool knowsTrackDevices)
{
    std::filesystem::create_directories(binFolder());
    std::filesystem::create_directories(path("streams"));
    writeExecutable(binFolder() + "/adb", fakeAdb);
    writeExecutable(binFolder() + "/pkexec", fakePkexec);
    if (!knowsTrackDevices)
        std::ofstream(path("no-track-devices"));
    replaceFile(path("devices"), "");
    replaceFile(path("reversals"), "");
    environment.set("PATH", binFolder() + ":/usr/bin:/bin");
    environment.set("FAKE_ADB_DIR", _dir.path().toStdString());
    environment.set("ANDROID_SDK_ROOT", std::nullopt);
    environment.set("ANDROID_HOME", std::nullopt);
    environment.set("HOME", path("home"));
}

std::string FakeAdb::path(const std::string &name) const
{
    return _dir.path().toStdString() + "/" + name;
}

std::string FakeAdb::binFolder() const
{
    return path("bin");
}

void FakeAdb::setDevices(const std::vector<Device> &devices) const
{
    std::string text;
    for (const Device &device : devices)
        text += device.serial + "\t" + device.state + "\t" + device.model + "\n";
    replaceFile(path("devices"), text);
}

void FakeAdb::setFailingSerials(const std::vector<std::string> &serials) const
{
    std::string text;
    for (const std::string &serial : serials)
        text += serial + "\n";
    replaceFile(path("failing"), text);
}

void FakeAdb::replug(const std::string &serial) const
{
    std::string kept;
    for (const std::string &line : linesOf(readText(path("reversals")))) {
        if (line.substr(0, line.find(' ')) != serial)
            kept += line + "\n";
    }
    replaceFile(path("reversals"), kept);
}

void FakeAdb::restartServer() const
{
    replaceFile(path("reversals"), "");
    for (const auto &stream : std::filesystem::directory_iterator(path("streams")))
        std::filesystem::remove(stream.path());
}

std::vector<std::string> FakeAdb::reversals() const
{
    std::vector<std::string> lines = linesOf(readText(path("reversals")));
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::vector<std::string>> FakeAdb::calls() const
{
    std::vector<std::vector<std::string>> calls;
    for (const std::string &line : linesOf(readText(path("calls")))) {
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string word; in >> word;)
            words.push_back(word);
        if (!words.empty())
            calls.emplace_back(words.begin() + 1, words.end());
    }
    return calls;
}

std::vector<int> FakeAdb::runningProcesses() const
{
    std::vector<int> running;
    for (const std::string &line : linesOf(readText(path("calls")))) {
        const int pid = std::stoi(line);
        // A child of this process that was never reaped is left behind as much as a live one.
        int status = 0;
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        const bool unreaped = waited == 0 || waited == pid;
        const bool alive = readText("/proc/" + std::to_string(pid) + "/cmdline").find(binFolder())
            != std::string::npos;
        if (unreaped || alive)
            running.push_back(pid);
    }
    return running;
}

int FakeAdb::pkexecCalls() const
{
    return static_cast<int>(linesOf(readText(path("pkexec.log"))).size());
}

} // namespace vyr::test
