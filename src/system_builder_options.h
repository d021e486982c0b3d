#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>

#include "platform.h"

// What a caller tells a content build and hears from it while it runs: shared by the build's
// steps, its pipeline and its packing, so it sits below all of them.
namespace vyr {

class BuildReuse;

struct BuildProgress
{
    int systemsDone = 0;
    int resourcesDone = 0;
    std::uint64_t bytesWritten = 0;
    // What the build has found to do so far: the system folders once the input folder is
    // listed, the resource documents as each system's resources folder is listed (so this total
    // grows while the build runs). Documents that a development build finds current are counted
    // here but never done.
    int systemsTotal = 0;
    int resourcesTotal = 0;
};

struct BuildOptions
{
    bool isDev = true;
    // Time source for gzip and tar times and the fallback "updated_at" text.
    const Clock *clock = &systemClock();
    // Called after each written document; may be empty.
    std::function<void(const BuildProgress &)> onProgress;
    // Called, on the thread that runs the build, with each warning line (a "⚠️" line about
    // output that is written as asked but is likely not what the author meant); may be empty.
    // With a BuildSession as `reuse`, only warnings that are news come, and at the end of a
    // completed build a "✅ Resolved: …" line for each warning that is gone.
    std::function<void(const std::string &line)> onWarning;
    // Threads that pack the resource documents of a system; 0 means one per usable core. Unless
    // this is 1 or only one core is usable, each system's archive is made while the next system
    // is packed.
    int threads = 0;
    // Once a stop is requested the build gives up within a document or an archive entry and
    // raises BuildAbandoned, leaving the output as it was and no temporary file behind. A stop
    // that comes during the final step, which puts everything in place, lets it end.
    std::stop_token stop;
    // The output folder is the tool's own (the dev output folder): after the build it holds
    // exactly what the build wrote, and nothing else. Otherwise (a folder the author chose) only
    // what a build of this tool writes is ever removed.
    bool ownsOutputFolder = false;
    // What earlier builds into the same output folder left that this one may reuse (a
    // BuildSession). Empty: nothing is reused, every document is read, packed and written.
    BuildReuse *reuse = nullptr;
    // A staged output resources folder of this many documents or more has their file names
    // taken before they are packed, so that its archive can follow the packing (below it, the
    // archive is short and runs beside the next system's packing anyway).
    size_t namesFirstFrom = 2000;
};

// Raised when a build gives up because its stop was requested. It is no error: callers that log
// errors let it pass silently.
class BuildAbandoned final : public std::exception
{
public:
    const char *what() const noexcept override { return "the build was abandoned"; }
};

inline void throwIfStopRequested(const std::stop_token &stop)
{
    if (stop.stop_requested())
        throw BuildAbandoned();
}

} // namespace vyr
