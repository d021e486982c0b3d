#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform_error.h"
#include "platform_file.h"

// Operating-system seams shared by every module: the one error type, the clock, the core count,
// the console and the per-user application-support folder; files and folders in platform_file.h.
namespace vyr {

// Wall-clock time, behind an interface so that tests can hold gzip and tar times and the
// fallback "updated_at" text still.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

const Clock &systemClock();

// The number of cores this process may run on (its affinity mask where the system has one),
// at least 1.
int usableCoreCount();

// Joins two path parts with "/" without doubling the separator.
std::string joinPath(std::string_view base, std::string_view name);

// Writes one line to standard output and flushes it. Safe to call from any thread; lines of
// different threads never interleave.
void printConsoleLine(std::string_view line);

// The per-user application-support folder of the tool (XDG_DATA_HOME/vyrkeep-dev-tool on
// Linux, ~/Library/Application Support/vyrkeep-dev-tool on macOS). Shared by the window and the
// command line. Throws Error when the platform names none. Creates nothing.
std::string applicationSupportDirectory();

// "dev_output" in the application-support folder, created with its parents when missing: the
// folder that development builds write and the preview server serves by default.
std::string getDevOutputDirectory();

} // namespace vyr
