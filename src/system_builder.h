#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform.h"
#include "system_builder_json.h"

// The content build: turns an input folder of game systems into the output tree that the mobile
// client downloads (catalogues, packed ".vyr" documents, one resource archive per system).
// Every operation is synchronous, throws vyr::Error on the first failure and leaves what it
// already wrote in place; callers run it off their UI thread.
namespace vyr {

class BuildSession;

struct BuildProgress
{
    int systemsDone = 0;
    int resourcesDone = 0;
    std::uint64_t bytesWritten = 0;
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
    std::function<void(const std::string &line)> onWarning;
    // Threads that pack the resource documents of a system; 0 means one per usable core. Unless
    // this is 1 or only one core is usable, each system's archive is made while the next system
    // is packed.
    int threads = 0;
    // Once a stop is requested the build gives up within a document or an archive entry and
    // raises BuildAbandoned; every file it leaves is whole, with its old or its new content,
    // and no temporary file stays behind.
    std::stop_token stop;
    // Records of earlier builds into the same output folder in this run: documents whose input
    // and output are as recorded are neither read nor packed nor written again. Empty: a full
    // build. Whatever a build did (and failed to do) is recorded, so a failed or abandoned
    // build leaves nothing that a later one could wrongly skip.
    BuildSession *session = nullptr;
};

// Raised when a build gives up because its stop was requested. It is no error: callers that log
// errors let it pass silently.
class BuildAbandoned final : public std::exception
{
public:
    const char *what() const noexcept override { return "the build was abandoned"; }
};

// Raises BuildAbandoned once `stop` has been requested.
void throwIfStopRequested(const std::stop_token &stop);

struct BuildSummary
{
    int systems = 0;
    int resources = 0;
    std::uint64_t bytesWritten = 0;
    int warnings = 0;
};

BuildSummary generateAllFiles(
    const std::string &inputFolder, const std::string &outputFolder, const BuildOptions &options);

inline BuildSummary generateAllFiles(
    const std::string &inputFolder, const std::string &outputFolder, bool isDev = true)
{
    BuildOptions options;
    options.isDev = isDev;
    return generateAllFiles(inputFolder, outputFolder, options);
}

// The steps of generateAllFiles, for callers that drive one system or one catalogue. `progress`
// accumulates what was written.
void processSystemFolder(const std::string &systemFolder, const std::string &systemOutputFolder,
    Json &systemEntries, const BuildOptions &options, BuildProgress &progress);
void generateResourcesJson(const std::string &resourcesFolder,
    const std::string &systemOutputFolder, const BuildOptions &options, BuildProgress &progress);
void generateSystemsJson(const std::string &outputFolder, const Json &systemEntries,
    const BuildOptions &options, BuildProgress &progress);

// The resource file name made from a joined text: separators and white space become "_", "_"
// goes before each capital A-Z, the text is lower-cased (Unicode, locale-independent), runs of
// "_" are merged and trimmed at both ends.
std::string toSnakeCase(std::string_view text);

// Local date and time as "2025-03-07T09:05:01.250", with three more digits when the
// microseconds are not zero.
std::string localTimeText(std::chrono::system_clock::time_point instant);

} // namespace vyr
