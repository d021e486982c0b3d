#pragma once

// A content build that writes nothing and stops at nothing: every document is read and checked
// as the build reads it, and every error and warning the build would give is reported, each on
// its own, for a content repository's CI and for the author before a release.

#include <optional>
#include <string>
#include <vector>

#include "system_builder_findings.h"

namespace vyr {

struct CheckReport
{
    // Sorted by path, then line and column.
    std::vector<Finding> findings;
    int systems = 0;
    int resources = 0;
    int errors() const;
    int warnings() const;
};

// Checks `inputFolder`; stale documents are those in `outputFolder`, when given, that a build
// into it would leave in its archives. `threads` as for BuildOptions::threads.
CheckReport checkAllFiles(const std::string &inputFolder,
    const std::optional<std::string> &outputFolder, int threads = 0);

} // namespace vyr
