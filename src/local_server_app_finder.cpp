#include "local_server_app_finder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "local_server_adb.h"
#include "local_server_phone_log.h"
#include "platform_process.h"

namespace vyr {

namespace {

// Android's package names are letters, digits, "_" and "."; anything else from the phone is not
// handed back to its shell.
bool isPackageName(const std::string &name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '_' || c == '.';
    });
}

std::vector<std::string> shellOn(const std::string &serial, std::vector<std::string> command)
{
    command.insert(command.begin(), { "-s", serial, "shell" });
    return command;
}

} // namespace

struct AppFinder::Impl
{
    Impl(std::string adbPath, Phones &phones, LogSink log, std::optional<std::string> package,
        FoundSink found)
        : adbPath(std::move(adbPath)),
          phones(phones),
          log(std::move(log)),
          package(std::move(package)),
          found(std::move(found))
    { }

    void run();
    std::optional<PhoneApp> find(const std::string &serial) const;
    std::optional<AdbRun> ask(const std::string &serial, std::vector<std::string> command) const;

    const std::string adbPath;
    Phones &phones;
    const LogSink log;
    const std::optional<std::string> package;
    const FoundSink found;

    Pipe stopPipe;
    std::mutex mutex;
    std::condition_variable wanted;
    std::deque<std::string> queue;
    // Queued or being looked for.
    std::set<std::string> pending;
    // The apps already said, per phone: said once per phone and app.
    std::set<std::pair<std::string, std::string>> said;
    bool stopping = false;
    std::thread thread;
};

AppFinder::AppFinder(std::string adbPath, Phones &phones, LogSink log,
    std::optional<std::string> package, FoundSink found)
    : _impl(std::make_unique<Impl>(
        std::move(adbPath), phones, std::move(log), std::move(package), std::move(found)))
{
    _impl->thread = std::thread([impl = _impl.get()] { impl->run(); });
}

AppFinder::~AppFinder()
{
    stop();
}

void AppFinder::stop()
{
    {
        std::lock_guard lock(_impl->mutex);
        _impl->stopping = true;
    }
    _impl->wanted.notify_all();
    _impl->stopPipe.wake();
    if (_impl->thread.joinable())
        _impl->thread.join();
}

void AppFinder::requestArrived(const std::string &serial)
{
    const std::optional<PhoneState> phone = _impl->phones.find(serial);
    if (!phone || phone->app)
        return;
    {
        std::lock_guard lock(_impl->mutex);
        if (_impl->stopping || !_impl->pending.insert(serial).second)
            return;
        _impl->queue.push_back(serial);
    }
    _impl->wanted.notify_all();
}

void AppFinder::Impl::run()
{
    for (;;) {
        std::string serial;
        {
            std::unique_lock lock(mutex);
            wanted.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            serial = queue.front();
            queue.pop_front();
        }
        const std::optional<PhoneApp> app = find(serial);
        {
            std::lock_guard lock(mutex);
            pending.erase(serial);
            if (stopping)
                return;
        }
        if (!app)
            continue;
        phones.setApp(serial, *app);
        const std::optional<PhoneState> phone = phones.find(serial);
        const std::string text = phoneAppText(*app);
        if (phone && said.insert({ serial, text }).second && log) {
            const std::string name
                = phone->model.empty() ? serial : phone->model + " (" + serial + ")";
            log("📱 " + name + ": " + text + " fetches the builds");
        }
        if (found)
            found(serial, *app);
    }
}

std::optional<AdbRun> AppFinder::Impl::ask(
    const std::string &serial, std::vector<std::string> command) const
{
    AdbRun run
        = runAdb(adbPath, shellOn(serial, std::move(command)), adbRunTimeLimit, stopPipe.readEnd());
    if (!run.succeeded())
        return std::nullopt;
    return run;
}

std::optional<PhoneApp> AppFinder::Impl::find(const std::string &serial) const
{
    if (package) {
        if (!isPackageName(*package))
            return std::nullopt;
        // "package:com.example.app uid:10123"
        const std::optional<AdbRun> listing
            = ask(serial, { "pm", "list", "packages", "-U", *package });
        if (!listing)
            return std::nullopt;
        PhoneApp app;
        app.packages = { *package };
        const size_t uid = listing->output.find("package:" + *package + " uid:");
        if (uid != std::string::npos) {
            const size_t digits = uid + package->size() + 13;
            app.uid = std::atoi(listing->output.c_str() + digits);
        }
        if (const std::optional<AdbRun> dump = ask(serial, { "dumpsys", "package", *package })) {
            const PhoneApp version = versionFromDumpsys(dump->output);
            app.versionName = harmlessDeviceText(version.versionName, 100);
            app.versionCode = harmlessDeviceText(version.versionCode, 100);
        }
        return app;
    }
    const std::optional<AdbRun> sockets = ask(serial, { "cat", "/proc/net/tcp6", "/proc/net/tcp" });
    if (!sockets)
        return std::nullopt;
    for (const int uid : appUidsFromProcNet(sockets->output)) {
        const std::optional<AdbRun> listing
            = ask(serial, { "pm", "list", "packages", "--uid", std::to_string(uid) });
        if (!listing)
            continue;
        PhoneApp app;
        app.uid = uid;
        for (const std::string &package : packagesFromPmList(listing->output)) {
            if (isPackageName(package))
                app.packages.push_back(package);
        }
        if (app.packages.empty())
            continue;
        if (const std::optional<AdbRun> dump
            = ask(serial, { "dumpsys", "package", app.packages.front() })) {
            const PhoneApp version = versionFromDumpsys(dump->output);
            app.versionName = harmlessDeviceText(version.versionName, 100);
            app.versionCode = harmlessDeviceText(version.versionCode, 100);
        }
        return app;
    }
    return std::nullopt;
}

} // namespace vyr
