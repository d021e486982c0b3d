/*
 * Notices when a client picks up the newest build and words the log line for it. buildReady opens
 * a round by storing the build, its time and its count of other files; the first matching request
 * passed to answered closes it, and later ones yield nothing until the next build. The members
 * have no lock, so calls must not overlap.
 */
#include "local_server_fetch.h"

#include <cstdio>

namespace vyr {

namespace {

constexpr size_t clientShownLimit = 100;

bool isCatalogue(std::string_view path)
{
    return path == "systems.vyr" || path == "systems.json";
}

// The client a User-Agent names, as printable ASCII within a bound (empty when it names none);
// nothing for a browser, which is not the phone.
std::optional<std::string> clientName(std::string_view userAgent)
{
    // Nothing means "do not count this request", while an empty name is a client that still
    // counts.
    if (userAgent.starts_with("Mozilla/"))
        return std::nullopt;
    std::string shown;
    for (const char c : userAgent.substr(0, clientShownLimit)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte >= 0x20 && byte < 0x7F ? c : '?';
    }
    while (!shown.empty() && shown.back() == ' ')
        shown.pop_back();
    if (userAgent.size() > clientShownLimit)
        shown += "…";
    return shown;
}

} // namespace

std::string fetchStateSuffix(const FetchState &state)
{
    if (state.latestBuild == 0)
        return {};
    return state.fetchedBuild == state.latestBuild ? " · has the latest build"
                                                   : " · has not fetched the latest build";
}

void FetchTracker::buildReady(
    int build, const std::vector<std::string> &changedPaths, Clock::time_point at)
{
    // fetchedBuild stays as it was: its difference from the new number is what opens the round.
    _state.latestBuild = build;
    _readyAt = at;
    _otherChanges = 0;
    for (const std::string &path : changedPaths)
        _otherChanges += isCatalogue(path) ? 0 : 1;
}

std::optional<std::string> FetchTracker::answered(std::string_view relativePath, int status,
    std::string_view userAgent, Clock::time_point at, std::string_view phone, std::string_view app)
{
    if (_state.latestBuild == 0 || _state.fetchedBuild == _state.latestBuild
        || (status != 200 && status != 206 && status != 304) || !isCatalogue(relativePath))
        return std::nullopt;
    const std::optional<std::string> client = clientName(userAgent);
    if (!client)
        return std::nullopt;
    // Set only after the browser check, so a browser's request does not use up the phone's fetch.
    _state.fetchedBuild = _state.latestBuild;
    char seconds[32];
    // A time before _readyAt counts as 0.0 s.
    std::snprintf(seconds, sizeof seconds, "%.1f",
        std::chrono::duration<double>(std::max(at - _readyAt, Clock::duration::zero())).count());
    std::string line = phone.empty()
        ? "📲 The new build was fetched " + std::string(seconds) + " s after it was ready ("
        : "📲 " + std::string(phone) + " fetched the new build " + std::string(seconds)
            + " s after it was ready (";
    line += relativePath;
    // With three other files the line reads "systems.vyr, then 3 changed files".
    if (_otherChanges > 0) {
        line += ", then " + std::to_string(_otherChanges) + " changed file"
            + (_otherChanges == 1 ? "" : "s");
    }
    line += ")";
    if (!app.empty())
        line += " with " + std::string(app);
    else if (!client->empty())
        line += " by " + *client;
    return line;
}

} // namespace vyr
