/*
 * Puts scripts in place of adb and pkexec and steers them through files in a temporary folder,
 * which they find by FAKE_ADB_DIR. The setters rewrite those files or create and remove empty
 * marker files, so a change reaches a program that is already running. The scripts append to logs
 * in the same folder, and the counting methods read them back. A log that does not exist yet reads
 * as empty text and so counts as no calls.
 */
#include "test_fake_adb.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyr::test {

namespace {

// Logs the call, then replaces itself with the command it was given, which runs with the caller's
// own rights.
const char fakePkexec[] = "#!/bin/sh\necho call >> \"$FAKE_ADB_DIR/pkexec.log\"\nexec \"$@\"\n";

// A file that cannot be opened gives an empty string, not an error.
std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaced in one step: the fake never reads half a file.
void replaceFile(const std::string &path, const std::string &content)
{
    const std::string temporary = path + ".new";
    // The unnamed stream is destroyed at the end of this statement, so the content is written out
    // and closed before the rename.
    std::ofstream(temporary, std::ios::binary) << content;
    std::filesystem::rename(temporary, path);
}

void writeExecutable(const std::string &path, const std::string &content)
{
    // Closed again at the end of the statement: a file still open for writing could not be
    // executed.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0755);
}

// A final line break adds no empty line, so the size is the number of entries in a log.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

// Another adb of another version: its server would restart the one of the SDK and drop every
// device. It only counts its runs.
const char otherAdb[] = "#!/bin/sh\necho \"$*\" >> \"$FAKE_ADB_DIR/other-adb-calls\"\n"
                        "echo \"adb server version (41) doesn't match this client (39); "
                        "killing...\" >&2\nexit 1\n";

FakeAdb::FakeAdb(bool knowsTrackDevices, bool inSdkFolder)
{
    std::filesystem::create_directories(binFolder());
    std::filesystem::create_directories(path("streams"));
    const std::string fake = readText(VYR_SOURCE_DIR "/tests/support/fake_adb.sh");
    if (inSdkFolder) {
        std::filesystem::create_directories(path("sdk/platform-tools"));
        writeExecutable(path("sdk/platform-tools/adb"), fake);
        writeExecutable(binFolder() + "/adb", otherAdb);
    } else {
        writeExecutable(binFolder() + "/adb", fake);
    }
    writeExecutable(binFolder() + "/pkexec", fakePkexec);
    if (!knowsTrackDevices)
        std::ofstream(path("no-track-devices"));
    // Written directly rather than through setDevices, so that the test's first setDevices still
    // counts as the first call.
    replaceFile(path("devices"), "");
    replaceFile(path("reversals"), "");
    // The system folders stay on PATH for the tools the shell scripts run.
    environment.set("PATH", binFolder() + ":/usr/bin:/bin");
    environment.set("FAKE_ADB_DIR", _dir.path().toStdString());
    environment.set(
        "ANDROID_SDK_ROOT", inSdkFolder ? std::optional<std::string>(path("sdk")) : std::nullopt);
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

void FakeAdb::setDevices(const std::vector<Device> &devices)
{
    // Wall-clock time, since the value goes into a file for another process to compare with its
    // own clock.
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                              .count();
    std::map<std::string, long long> offlineUntil;
    std::string text;
    for (const Device &device : devices) {
        // A serial that was listed before keeps its old time, so changing its state does not make
        // it offline anew. A new serial in a later call at time 1000 with the default 60 ms gets
        // 1060.
        const auto known = _offlineUntil.find(device.serial);
        // The devices of the first call were attached before the test began.
        const long long until = known != _offlineUntil.end() ? known->second
            : _devicesSet                                    ? now + _offlineFirst.count()
                                                             : 0;
        offlineUntil[device.serial] = until;
        // The fourth column stays empty once the time has passed, and also for a wait of 0, where
        // until equals now.
        text += device.serial + "\t" + device.state + "\t" + device.model + "\t"
            + (until > now ? std::to_string(until) : std::string()) + "\n";
    }
    // Only the serials of this call are kept: one left out now counts as just plugged in when it
    // returns.
    _offlineUntil = std::move(offlineUntil);
    _devicesSet = true;
    replaceFile(path("devices"), text);
}

void FakeAdb::setOfflineFirst(std::chrono::milliseconds time)
{
    _offlineFirst = time;
}

void FakeAdb::setRepeatingLists(bool repeating) const
{
    // Only the file's existence matters. Removing one that is not there is no error, so repeated
    // calls do no harm.
    if (repeating)
        std::ofstream(path("repeat-lists"));
    else
        std::filesystem::remove(path("repeat-lists"));
}

// The marker stands for the lack of the feature, so listing works unless a test turns it off.
void FakeAdb::setListsReversals(bool lists) const
{
    if (lists)
        std::filesystem::remove(path("no-reverse-list"));
    else
        std::ofstream(path("no-reverse-list"));
}

int FakeAdb::repeatedLists() const
{
    return static_cast<int>(linesOf(readText(path("repeated"))).size());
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
        // Compares the whole first column: emulator-555 does not match a line of emulator-5554.
        if (line.substr(0, line.find('\t')) != serial)
            kept += line + "\n";
    }
    replaceFile(path("reversals"), kept);
}

void FakeAdb::takePort(const std::string &serial, int hostPort) const
{
    // Drops the serial's existing reversals first, so the line added below is its only one.
    replug(serial);
    std::string text = readText(path("reversals"));
    text += serial + "\ttcp:9090\ttcp:" + std::to_string(hostPort) + "\n";
    replaceFile(path("reversals"), text);
}

// The device list is left alone: the same devices are still attached after the restart.
void FakeAdb::restartServer() const
{
    replaceFile(path("reversals"), "");
    for (const auto &stream : std::filesystem::directory_iterator(path("streams")))
        std::filesystem::remove(stream.path());
}

std::vector<std::string> FakeAdb::reversals() const
{
    std::vector<std::string> lines = linesOf(readText(path("reversals")));
    for (std::string &line : lines)
        std::replace(line.begin(), line.end(), '\t', ' ');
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
        // The first word is the process id: "123 reverse --list" gives "reverse" and "--list". An
        // argument containing spaces comes back as several words.
        if (!words.empty())
            calls.emplace_back(words.begin() + 1, words.end());
    }
    return calls;
}

std::vector<int> FakeAdb::runningProcesses() const
{
    std::vector<int> running;
    for (const std::string &line : linesOf(readText(path("calls")))) {
        // stoi stops at the space after the process id.
        const int pid = std::stoi(line);
        // A child of this process that was never reaped is left behind as much as a live one.
        int status = 0;
        // 0 means a child still running, the pid one that had exited and is reaped by this very
        // call, so a later call no longer finds it; -1 means it is not a child to wait for.
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        const bool unreaped = waited == 0 || waited == pid;
        // Looking for this folder's path in the command line keeps a reused process id from
        // counting as a run of the fake.
        const bool alive
            = readText("/proc/" + std::to_string(pid) + "/cmdline").find(_dir.path().toStdString())
            != std::string::npos;
        if (unreaped || alive)
            running.push_back(pid);
    }
    return running;
}

int FakeAdb::otherAdbCalls() const
{
    return static_cast<int>(linesOf(readText(path("other-adb-calls"))).size());
}

int FakeAdb::pkexecCalls() const
{
    return static_cast<int>(linesOf(readText(path("pkexec.log"))).size());
}

} // namespace vyr::test
