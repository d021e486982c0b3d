#pragma once

// A content build that writes nothing and stops at nothing: every document is read and checked
// as the build reads it, and every error and warning the build would give is reported, each on
// its own, for a content repository's CI and for the author before a release.

#include <optional>
#include <string>
#include <vector>

namespace vyr {

struct CheckFinding
{
    enum class Severity { error, warning };
    Severity severity = Severity::error;
    std::string path;
    // 0 when the finding has no position in the file.
    int line = 0;
    int column = 0;
    std::string message;
};

struct CheckReport
{
    std::vector<CheckFinding> findings;
    int systems = 0;
    int resources = 0;
    int errors() const;
    int warnings() const;
};

// Checks `inputFolder`; stale documents are those in `outputFolder`, when given, that a build
// into it would leave in its archives. `threads` as for BuildOptions::threads.
CheckReport checkAllFiles(const std::string &inputFolder,
    const std::optional<std::string> &outputFolder, int threads = 0);

// A build error about `path` as a finding: "cannot parse PATH: line 3, column 7: TEXT" gives
// PATH, 3, 7 and TEXT; an error without a position gives PATH and what follows it.
CheckFinding errorFinding(const std::string &path, const std::string &message);

} // namespace vyr
