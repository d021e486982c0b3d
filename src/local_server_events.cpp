#include "local_server_events.h"

#include <nlohmann/json.hpp>

namespace vyr {

namespace {

constexpr size_t locationSearchLimit = 4096;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits at `at` as a positive int; the index after them, or `at` when there are none.
size_t readNumber(std::string_view text, size_t at, int &value)
{
    size_t end = at;
    value = 0;
    while (end < text.size() && isDigit(text[end]) && end - at < 9)
        value = value * 10 + (text[end++] - '0');
    return end < text.size() && isDigit(text[end]) ? at : end;
}

// The path that ends at `end`: from the first absolute path ("/" at the start or after a space)
// when there is one, else from the start of the text or of the clause after the last ": ".
std::string_view pathBefore(std::string_view text, size_t end)
{
    std::string_view before = text.substr(0, end);
    const size_t clause = before.rfind(": ");
    if (clause != std::string_view::npos)
        before.remove_prefix(clause + 2);
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == '/' && (i == 0 || before[i - 1] == ' '))
            return before.substr(i);
    }
    return before;
}

// ":LINE:COLUMN" at `colon`, ending the text or followed by ":" or a space.
bool gccLocationAt(std::string_view text, size_t colon, int &line, int &column)
{
    const size_t lineEnd = readNumber(text, colon + 1, line);
    if (lineEnd == colon + 1 || lineEnd >= text.size() || text[lineEnd] != ':')
        return false;
    const size_t columnEnd = readNumber(text, lineEnd + 1, column);
    return columnEnd != lineEnd + 1
        && (columnEnd == text.size() || text[columnEnd] == ':' || text[columnEnd] == ' ');
}

// ": line L, column C" at `colon`.
bool readerLocationAt(std::string_view text, size_t colon, int &line, int &column)
{
    constexpr std::string_view linePrefix = ": line ";
    constexpr std::string_view columnPrefix = ", column ";
    if (text.substr(colon, linePrefix.size()) != linePrefix)
        return false;
    const size_t lineStart = colon + linePrefix.size();
    const size_t lineEnd = readNumber(text, lineStart, line);
    if (lineEnd == lineStart || text.substr(lineEnd, columnPrefix.size()) != columnPrefix)
        return false;
    const size_t columnStart = lineEnd + columnPrefix.size();
    return readNumber(text, columnStart, column) != columnStart;
}

} // namespace

std::optional<ErrorLocation> errorLocation(std::string_view errorText)
{
    const std::string_view text = errorText.substr(0, locationSearchLimit);
    for (size_t colon = text.find(':'); colon != std::string_view::npos;
         colon = text.find(':', colon + 1)) {
        int line = 0;
        int column = 0;
        if (!gccLocationAt(text, colon, line, column)
            && !readerLocationAt(text, colon, line, column))
            continue;
        // A path has a folder or an extension: "at 12:30:15" names a time, not a place.
        const std::string_view path = pathBefore(text, colon);
        if (path.find_first_of("/.") == std::string_view::npos || line == 0)
            continue;
        return ErrorLocation { std::string(path), line, column };
    }
    return std::nullopt;
}

std::string buildEventData(const BuildEvent &event)
{
    nlohmann::ordered_json data;
    data["build"] = event.build;
    data["status"] = event.ok ? "ok" : "failed";
    data["changed"] = event.changedPaths;
    if (!event.ok) {
        nlohmann::ordered_json error = nlohmann::ordered_json::object();
        if (const std::optional<ErrorLocation> location = errorLocation(event.error)) {
            error["location"] = location->path + ":" + std::to_string(location->line) + ":"
                + std::to_string(location->column);
            error["path"] = location->path;
            error["line"] = location->line;
            error["column"] = location->column;
        }
        error["text"] = event.error;
        data["error"] = std::move(error);
    }
    // Paths are bytes; one that is not UTF-8 is sent with replacement characters.
    return data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

BuildEventHistory::BuildEventHistory(std::string run, size_t capacity)
    : _run(std::move(run)), _capacity(capacity)
{ }

std::string BuildEventHistory::add(const BuildEvent &event)
{
    std::string wire = "id: " + _run + "-" + std::to_string(event.build)
        + "\ndata: " + buildEventData(event) + "\n\n";
    _events.emplace_back(event.build, wire);
    while (_events.size() > _capacity)
        _events.pop_front();
    return wire;
}

std::vector<std::string> BuildEventHistory::replay(
    std::optional<std::string_view> lastEventId) const
{
    std::vector<std::string> missed;
    if (!lastEventId)
        return missed;
    int seen = 0;
    const std::string prefix = _run + "-";
    const std::string_view id = *lastEventId;
    const bool thisRun = id.starts_with(prefix) && id.size() > prefix.size()
        && readNumber(id, prefix.size(), seen) == id.size();
    // An id older than the history (or of another run) has missed more than is kept: all of it.
    const bool gap = !thisRun || _events.empty() || seen < _events.front().first - 1;
    for (const auto &[build, wire] : _events) {
        if (gap || build > seen)
            missed.push_back(wire);
    }
    return missed;
}

} // namespace vyr
