/*
 * Turns warnings and plain error messages into findings with a path, a place and a text, and sorts
 * them. Errors arrive as one string, so errorFinding cuts the known file name and its line and
 * column out of it; buildErrorFinding first has to discover the file name in the message and then
 * relies on errorFinding for the rest.
 */
#include "system_builder_findings.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "platform.h"

namespace vyr {

namespace {

// Reads the "LINE:COLUMN: " that follows "FILE:" in a reader's error at `at`; returns where the
// text after it starts, or `at` when there is no place there.
size_t readPlace(const std::string &text, size_t at, int &line, int &column)
{
    // Parsed into locals so that the caller's line and column stay untouched when there is no
    // place.
    int parsedLine = 0;
    int parsedColumn = 0;
    int consumed = 0;
    // %n does not add to the count sscanf returns, so `consumed` staying 0 is the only sign that
    // the colon after the column is missing. "12:5: bad" gives 12, 5 and 6 consumed.
    if (std::sscanf(text.c_str() + at, "%d:%d: %n", &parsedLine, &parsedColumn, &consumed) != 2
        || consumed == 0)
        return at;
    line = parsedLine;
    column = parsedColumn;
    return at + static_cast<size_t>(consumed);
}

} // namespace

// The input folder itself becomes an empty path; a file outside it is returned unchanged.
std::string pathInInput(const std::string &inputFolder, const std::string &file)
{
    const std::string prefix = joinPath(inputFolder, "");
    if (file.size() > prefix.size() && file.starts_with(prefix))
        return file.substr(prefix.size());
    if (file == inputFolder || file == prefix)
        return {};
    return file;
}

Finding warningFinding(const std::string &inputFolder, const ContentWarning &warning)
{
    return { Finding::Severity::warning, pathInInput(inputFolder, warning.path), warning.line,
        warning.column, warning.text, warning.path };
}

Finding errorFinding(
    const std::string &inputFolder, const std::string &file, const std::string &message)
{
    Finding finding;
    finding.severity = Finding::Severity::error;
    finding.path = pathInInput(inputFolder, file);
    finding.file = file;
    finding.text = message;
    // An empty name would match the first colon anywhere, hence the guard. When the file is not
    // named, the whole message is kept as the text.
    const size_t named = file.empty() ? std::string::npos : message.find(file + ":");
    if (named == std::string::npos)
        return finding;
    const size_t rest = named + file.size() + 1;
    size_t text = readPlace(message, rest, finding.line, finding.column);
    // Without a place the file is followed by ": " and the text.
    if (text == rest && message.compare(rest, 1, " ") == 0)
        ++text;
    finding.text = message.substr(text);
    return finding;
}

Finding buildErrorFinding(const std::string &inputFolder, const std::string &message)
{
    const std::string prefix = joinPath(inputFolder, "");
    const size_t start = message.find(prefix);
    if (start == std::string::npos || prefix.empty())
        return errorFinding(inputFolder, inputFolder, message);
    // The file ends at the first ':' that a place or ": " follows.
    for (size_t colon = message.find(':', start + prefix.size()); colon != std::string::npos;
         colon = message.find(':', colon + 1)) {
        // Only tested here; errorFinding parses the place again. In "in/a:b.json: bad" the first
        // colon is passed over, as "b" follows it.
        int line = 0;
        int column = 0;
        if (message.compare(colon + 1, 1, " ") == 0
            || readPlace(message, colon + 1, line, column) != colon + 1)
            return errorFinding(inputFolder, message.substr(start, colon - start), message);
    }
    return errorFinding(inputFolder, inputFolder, message);
}

void sortFindings(std::vector<Finding> &findings)
{
    // Stable, so findings at the same place keep the order they were added in; those on the input
    // folder itself have an empty path and come first.
    std::stable_sort(findings.begin(), findings.end(), [](const Finding &a, const Finding &b) {
        return std::tie(a.path, a.line, a.column) < std::tie(b.path, b.line, b.column);
    });
}

} // namespace vyr
