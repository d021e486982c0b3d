/*
 * Answers questions about the host system through free functions that need no set-up call. The
 * folder functions form a chain: the output folder is joined onto the support folder, so an Error
 * from the inner lookup passes straight through. The only state kept between calls is a stateless
 * clock and the console mutex, both function-local statics.
 */
#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <QStandardPaths>
#include <QString>

#ifdef __linux__
#include <sched.h>
#endif

#include "platform_linux.h"

namespace vyr {

namespace {

class SystemClock final : public Clock
{
public:
    std::chrono::system_clock::time_point now() const override
    {
        return std::chrono::system_clock::now();
    }
};

} // namespace

const Clock &systemClock()
{
    static const SystemClock clock;
    return clock;
}

int usableCoreCount()
{
#if VYR_LINUX_CALLS
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails with EINVAL when the kernel's mask is larger than cpu_set_t; the count below then
    // serves instead.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
#endif
    // hardware_concurrency may return 0 for "unknown", hence the floor.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::string joinPath(std::string_view base, std::string_view name)
{
    std::string joined(base);
    // Without this, an empty base would turn the relative "b" into the absolute "/b".
    if (joined.empty())
        return std::string(name);
    // "/a" and "b" gain a slash; "/a/" and "/b" lose one; "/a" and "" give "/a/".
    if (joined.back() != '/' && (name.empty() || name.front() != '/'))
        joined += '/';
    else if (joined.back() == '/' && !name.empty() && name.front() == '/')
        name.remove_prefix(1);
    joined += name;
    return joined;
}

void printConsoleLine(std::string_view line)
{
    static std::mutex consoleMutex;
    // Held across all three calls, since stdio locks each one separately.
    std::lock_guard lock(consoleMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string applicationSupportDirectory()
{
    // GenericDataLocation is XDG_DATA_HOME (or ~/.local/share) on Linux and
    // ~/Library/Application Support on macOS; the tool's folder lives inside it.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        throw Error("cannot locate the application-support folder: the platform names none");
    return joinPath(base.toStdString(), "vyrkeep-dev-tool");
}

std::string getDevOutputDirectory()
{
    const std::string folder = joinPath(applicationSupportDirectory(), "dev_output");
    std::error_code error;
    // An existing folder is no error here, so repeated calls succeed.
    std::filesystem::create_directories(folder, error);
    if (error)
        throw Error("cannot create folder " + folder + ": " + error.message());
    return folder;
}

} // namespace vyr
