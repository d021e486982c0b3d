#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "system_builder_findings.h"
#include "system_builder_options.h"

// The content build: turns an input folder of game systems into the output tree that the mobile
// client downloads (catalogues, packed ".vyr" documents, one resource archive per system).
// Every operation is synchronous and throws vyr::Error on the first failure. A build either
// completes or leaves its output folder exactly as it was (see system_builder_commit.h);
// callers run it off their UI thread.
namespace vyr {

// How many warning lines of each kind a build gave.
struct WarningCounts
{
    int sharedFileNames = 0;
    int foreignFiles = 0;
    int fallbacks = 0;
    int lookAlikes = 0;
    int duplicateKeys = 0;
    int byteOrderMarks = 0;
    int unsafeFileNames = 0;
};

struct BuildSummary
{
    int systems = 0;
    int resources = 0;
    std::uint64_t bytesWritten = 0;
    int warnings = 0;
    WarningCounts warningCounts;
    // Every warning line of the build, also those a development session did not repeat.
    std::vector<std::string> warningLines;
    // What those lines tell of, one finding per file and place, sorted by path, line and column:
    // the same findings as `vyrkeep check` gives.
    std::vector<Finding> findings;
    // What the build put in place: the output paths it replaced, added or removed, relative to
    // the output folder, "/"-separated and sorted.
    std::vector<std::string> changed;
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

// Throws Error when the output folder is the input folder, lies inside it or holds it: a build
// would then read its own output as content, and archive the author's files. generateAllFiles
// checks this before it writes anything.
void requireSeparateFolders(const std::string &inputFolder, const std::string &outputFolder);

// The resource file name made from a joined text: separators and white space become "_", "_"
// goes before each capital A-Z, the text is lower-cased (Unicode, locale-independent), runs of
// "_" are merged and trimmed at both ends.
std::string toSnakeCase(std::string_view text);

// Local date and time as "2025-03-07T09:05:01.250", with three more digits when the
// microseconds are not zero.
std::string localTimeText(std::chrono::system_clock::time_point instant);

} // namespace vyr
