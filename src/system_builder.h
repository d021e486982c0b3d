#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform.h"

// The content build: turns an input folder of game systems into the output tree that the mobile
// client downloads (catalogues, packed ".vyr" documents, one resource archive per system).
// Every operation is synchronous, throws vyr::Error on the first failure and leaves what it
// already wrote in place; callers run it off their UI thread.
namespace vyr {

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
};

struct BuildSummary
{
    int systems = 0;
    int resources = 0;
    std::uint64_t bytesWritten = 0;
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

} // namespace vyr
