#include "test_fake_phone.h"

#include <filesystem>
#include <thread>

#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vyr::test {

namespace {

using std::chrono::milliseconds;

const char debianSdk[] = "/usr/lib/android-sdk";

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

std::string realAdbPath()
{
    const std::string path = std::string(debianSdk) + "/platform-tools/adb";
    return std::filesystem::exists(path) ? path : std::string();
}

AdbServer::AdbServer() : _port(freePort())
{
    environment.set("ANDROID_ADB_SERVER_PORT", std::to_string(_port));
    environment.set("ANDROID_SDK_ROOT", std::string(debianSdk));
    environment.set("ANDROID_HOME", std::nullopt);
    run({ QStringLiteral("start-server") });
}

AdbServer::~AdbServer()
{
    run({ QStringLiteral("kill-server") });
}

std::string AdbServer::run(const QStringList &arguments) const
{
    QProcess adb;
    adb.start(QString::fromStdString(realAdbPath()), arguments);
    adb.waitForFinished(20000);
    return adb.readAllStandardOutput().toStdString();
}

FakePhone::FakePhone(AdbServer &adb, Options options) : _adb(adb)
{
    QStringList arguments { QStringLiteral(VYR_SOURCE_DIR "/tests/support/fake_phone.py"),
        QStringLiteral("--model"), QString::fromStdString(options.model), QStringLiteral("--uid"),
        QString::number(options.uid), QStringLiteral("--version-name"),
        QString::fromStdString(options.versionName), QStringLiteral("--version-code"),
        QString::number(options.versionCode), QStringLiteral("--user-agent"),
        QString::fromStdString(options.userAgent), QStringLiteral("--keep-open"),
        QString::number(options.keepOpenSeconds) };
    for (const std::string &package : options.packages)
        arguments << QStringLiteral("--package") << QString::fromStdString(package);
    if (!options.logcatUid)
        arguments << QStringLiteral("--no-logcat-uid");
    if (!options.listsReversals)
        arguments << QStringLiteral("--no-reverse-list");
    if (!options.readableSockets)
        arguments << QStringLiteral("--hidden-sockets");
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(QStringLiteral("python3"), arguments);
    const std::string first = readLine(milliseconds(10000));
    if (!first.starts_with("listening "))
        qFatal("the fake phone did not start: %s", first.c_str());
    _serial = "127.0.0.1:" + first.substr(10);
    _adb.run({ QStringLiteral("connect"), QString::fromStdString(_serial) });
    // adb lists a device it connects to "offline" until the phone's answer to its greeting.
    for (int i = 0; i < 200; ++i) {
        const std::string listing = _adb.run({ QStringLiteral("devices") });
        if (listing.find(_serial + "\tdevice") != std::string::npos)
            return;
        std::this_thread::sleep_for(milliseconds(50));
    }
    qFatal("adb did not list the fake phone %s as ready", _serial.c_str());
}

FakePhone::~FakePhone()
{
    _adb.run({ QStringLiteral("disconnect"), QString::fromStdString(_serial) });
    _process.write("quit\n");
    _process.closeWriteChannel();
    if (!_process.waitForFinished(3000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

std::string FakePhone::readLine(milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!_process.canReadLine()) {
        const auto left
            = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !_process.waitForReadyRead(int(left.count())))
            return {};
    }
    return _process.readLine().trimmed().toStdString();
}

std::string FakePhone::command(const std::string &line)
{
    _process.write((line + "\n").c_str());
    _process.waitForBytesWritten(3000);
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
    command("log " + level + " " + tag + " " + text);
}

int FakePhone::restart()
{
    const std::string answer = command("restart");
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
    std::string rest = answer.size() > 10 ? answer.substr(10) : std::string();
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        list.push_back(rest.substr(0, end));
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    }
    return list;
}

std::string FakePhone::waitForEvent(const std::string &prefix, milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto it = _events.begin(); it != _events.end(); ++it) {
            if (it->starts_with(prefix)) {
                std::string event = *it;
                _events.erase(it);
                return event;
            }
        }
        const auto left
            = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        std::string line = readLine(left);
        if (line.empty())
            return {};
        _events.push_back(std::move(line));
    }
}

} // namespace vyr::test
