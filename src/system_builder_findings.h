#pragma once

// One error or warning about the content, at its place. `vyrkeep check` prints each as
// "PATH:LINE:COLUMN: warning: TEXT", a build's summary lists every warning it gave as one, and
// the window can list them as they stand without reading log lines back. The build and the check
// make them with the same code, so both tell of the same things at the same places.

#include <string>
#include <vector>

namespace vyr {

struct Finding
{
    enum class Severity { error, warning };
    Severity severity = Severity::warning;
    // Relative to the input folder ("sys/resources/a.json"; empty for the input folder itself).
    // A place outside it, such as the output folder that `vyrkeep check --output` is given, stays
    // as it was given.
    std::string path;
    // 1-based; 0 when the finding has no place inside the file.
    int line = 0;
    int column = 0;
    std::string text;
    // The path as the build names it (the input folder joined with `path`): what is printed, and
    // what an editor opens.
    std::string file;
};

// A warning as a step of the build finds it, about the file or folder `path` as the build names
// it; `line` and `column` as in Finding.
struct ContentWarning
{
    std::string path;
    std::string text;
    int line = 0;
    int column = 0;
};

Finding warningFinding(const std::string &inputFolder, const ContentWarning &warning);

// `file` relative to `inputFolder`, as Finding::path holds it.
std::string pathInInput(const std::string &inputFolder, const std::string &file);

// An error about `file` as a finding: "cannot parse FILE:3:7: TEXT" gives 3, 7 and TEXT; an
// error without a place gives what follows "FILE: ".
Finding errorFinding(
    const std::string &inputFolder, const std::string &file, const std::string &message);

// A failed build's error as a finding about the file inside `inputFolder` that it names (the
// first one); an error that names none is about the input folder itself.
Finding buildErrorFinding(const std::string &inputFolder, const std::string &message);

// By path, then line and column; findings at one place keep their order.
void sortFindings(std::vector<Finding> &findings);

} // namespace vyr
