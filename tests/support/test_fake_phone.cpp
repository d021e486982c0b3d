/*
 * Runs a scripted phone as a Python process and connects it to a real adb server on a port of its
 * own. An AdbServer has to exist first and outlive its phones, which use it to connect and
 * disconnect. Commands go over a control socket, one line each, and the answers return on that
 * socket mixed with event lines. command() sets the events aside in a queue, from which
 * waitForEvent() serves them later, so an event that arrives during a command is not lost.
 */
#include "test_fake_phone.h"

#include <filesystem>
#include <thread>

#include <cstdio>

#include <QString>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vyr::test {

namespace {

using std::chrono::milliseconds;

const char debianSdk[] = "/usr/lib/android-sdk";

// Port 0 lets the kernel choose, and getsockname tells which port it chose. The socket is closed
// before returning so that the adb server can bind the port itself.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace

// Empty when that SDK is not installed. Check this before creating an AdbServer, which runs adb at
// once.
std::string realAdbPath()
{
    const std::string path = std::string(debianSdk) + "/platform-tools/adb";
    return std::filesystem::exists(path) ? path : std::string();
}

AdbServer::AdbServer() : _port(freePort())
{
    // Set before the first adb run: the variable decides which port the server is started on and
    // where later adb commands look for it.
    environment.set("ANDROID_ADB_SERVER_PORT", std::to_string(_port));
    environment.set("ANDROID_SDK_ROOT", std::string(debianSdk));
    environment.set("ANDROID_HOME", std::nullopt);
    run({ QStringLiteral("start-server") });
}

AdbServer::~AdbServer()
{
    // The environment is restored only after this body, so the command still reaches the server on
    // its own port.
    run({ QStringLiteral("kill-server") });
}

std::string AdbServer::run(const QStringList &arguments) const
{
    std::vector<std::string> words;
    for (const QString &argument : arguments)
        words.push_back(argument.toStdString());
    return runProcess(realAdbPath(), words).standardOutput;
}

FakePhone::FakePhone(AdbServer &adb, Options options) : _adb(adb)
{
    std::vector<std::string> arguments { VYR_SOURCE_DIR "/tests/support/fake_phone.py", "--model",
        options.model, "--uid", std::to_string(options.uid), "--version-name", options.versionName,
        "--version-code", std::to_string(options.versionCode), "--user-agent", options.userAgent,
        "--keep-open", std::to_string(options.keepOpenSeconds) };
    for (const std::string &package : options.packages)
        arguments.insert(arguments.end(), { "--package", package });
    // The features are on by default in the script; a flag is passed only to turn one off.
    if (!options.logcatUid)
        arguments.push_back("--no-logcat-uid");
    if (!options.listsReversals)
        arguments.push_back("--no-reverse-list");
    if (!options.readableSockets)
        arguments.push_back("--hidden-sockets");
    _process.emplace("python3", arguments);
    // "listening PORT CONTROL_PORT"
    std::string first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Output can arrive in pieces, so it is gathered until a whole line is there or ten seconds
    // have passed. Without a full answer the scan below fails and ends the test run.
    while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        waitForReadable(
            _process->descriptors(), std::chrono::steady_clock::now() + milliseconds(100));
        _process->readAvailable();
        first += _process->takeOutput();
    }
    unsigned port = 0;
    unsigned controlPort = 0;
    if (std::sscanf(first.c_str(), "listening %u %u", &port, &controlPort) != 2)
        qFatal("the fake phone did not start: %s", first.c_str());
    _serial = "127.0.0.1:" + std::to_string(port);

    _control = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(controlPort));
    if (::connect(_control, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        qFatal("cannot reach the fake phone's control port %u", controlPort);

    _adb.run({ QStringLiteral("connect"), QString::fromStdString(_serial) });
    // adb lists a device it connects to "offline" until the phone's answer to its greeting.
    for (int i = 0; i < 200; ++i) {
        const std::string listing = _adb.run({ QStringLiteral("devices") });
        // The tab and state are part of the search, so neither an offline entry nor a longer port
        // number that begins alike is taken for this phone.
        if (listing.find(_serial + "\tdevice") != std::string::npos)
            return;
        std::this_thread::sleep_for(milliseconds(50));
    }
    qFatal("adb did not list the fake phone %s as ready", _serial.c_str());
}

FakePhone::~FakePhone()
{
    // adb lets go of the phone while it still answers; only then is it told to quit.
    _adb.run({ QStringLiteral("disconnect"), QString::fromStdString(_serial) });
    const std::string quit = "quit\n";
    ::send(_control, quit.data(), quit.size(), MSG_NOSIGNAL);
    ::close(_control);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Reading on while waiting keeps the process from blocking on a full pipe. After three seconds
    // it is terminated even if it has not finished.
    while (!_process->finished() && std::chrono::steady_clock::now() < deadline) {
        waitForReadable(
            _process->descriptors(), std::chrono::steady_clock::now() + milliseconds(50));
        _process->readAvailable();
        _process->takeOutput();
    }
    _process->terminate();
}

// Returns one line without its line break. An empty string stands for a timeout or a closed
// connection, and a blank line looks the same.
std::string FakePhone::readLine(milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the deadline, so a line already received is returned even with a timeout
        // of 0. Bytes after the line break stay in _received for the next call.
        const size_t end = _received.find('\n');
        if (end != std::string::npos) {
            std::string line = _received.substr(0, end);
            _received.erase(0, end + 1);
            return line;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return {};
        waitForReadable({ _control }, deadline);
        char buffer[4096];
        const ssize_t got = ::recv(_control, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
            return {};
        // Nothing to read yet: go round again until the deadline.
        if (got < 0)
            continue;
        _received.append(buffer, size_t(got));
        // The fake's own standard output is not read: keep its pipe from filling.
        _process->readAvailable();
        _process->takeOutput();
    }
}

// Sends one line and returns the first line that is not an event. The 15 seconds apply to each
// line read, so every event starts the wait anew. The result is empty when no answer comes.
std::string FakePhone::command(const std::string &line)
{
    const std::string sent = line + "\n";
    ::send(_control, sent.data(), sent.size(), MSG_NOSIGNAL);
    for (;;) {
        std::string answer = readLine(milliseconds(15000));
        if (answer.starts_with("reversed ") || answer.starts_with("logcat ")) {
            _events.push_back(std::move(answer));
            continue;
        }
        return answer;
    }
}

std::string FakePhone::fetch(const std::string &path)
{
    return command("fetch " + path);
}

void FakePhone::log(const std::string &level, const std::string &tag, const std::string &text)
{
    // The answer is read although it is not used; left unread, it would be taken for the answer to
    // the next command. The text must not contain a line break, which would end the command early.
    command("log " + level + " " + tag + " " + text);
}

int FakePhone::restart()
{
    const std::string answer = command("restart");
    // "restarted 1234" gives 1234, the prefix being 10 characters long. Any other answer gives -1.
    return answer.starts_with("restarted ") ? std::stoi(answer.substr(10)) : -1;
}

void FakePhone::crash(bool native)
{
    command(native ? "crash native" : "crash");
}

std::vector<std::string> FakePhone::reversals()
{
    const std::string answer = command("reversals");
    std::vector<std::string> list;
    // Skips the 10 characters of "reversals " and splits the rest at semicolons: "a;b" gives two
    // entries. An answer with nothing after the prefix gives an empty list.
    std::string rest = answer.size() > 10 ? answer.substr(10) : std::string();
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        list.push_back(rest.substr(0, end));
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    }
    return list;
}

// Looks through the queued events first, then reads further lines until one matches. Lines that do
// not match stay queued in order, for a later call with another prefix.
std::string FakePhone::waitForEvent(const std::string &prefix, milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto it = _events.begin(); it != _events.end(); ++it) {
            if (it->starts_with(prefix)) {
                // Copied before the erase, which invalidates the iterator.
                std::string event = *it;
                _events.erase(it);
                return event;
            }
        }
        // Each read gets only the time that is left, so the whole wait keeps to the timeout
        // however many other lines arrive.
        const auto left
            = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        std::string line = readLine(left);
        if (line.empty())
            return {};
        // Queued even if it matches: the search at the top of the loop finds it on the next pass.
        _events.push_back(std::move(line));
    }
}

} // namespace vyr::test
