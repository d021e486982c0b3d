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
    if (userAgent.starts_with("Mozilla/"))
        return std::nullopt;
    std::string shown;
    for (const char c : userAgent) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte >= 0x20 && byte < 0x7F ? c : '?';
    }
    while (!shown.empty() && shown.back() == ' ')
        shown.pop_back();
    if (shown.size() > clientShownLimit)
        shown = shown.substr(0, clientShownLimit) + "…";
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

FetchTracker::FetchTracker(Clock::duration quiet) : _quiet(quiet) { }

std::optional<std::string> FetchTracker::buildReady(
    int build, std::vector<std::string> changedPaths, Clock::time_point at)
{
    std::optional<std::string> finished;
    if (_counting)
        finished = line();
    _counting = false;
    _state.latestBuild = build;
    _changed.clear();
    for (std::string &path : changedPaths) {
        if (!isCatalogue(path))
            _changed.insert(std::move(path));
    }
    _readyAt = at;
    return finished;
}

bool FetchTracker::answered(
    std::string_view relativePath, int status, std::string_view userAgent, Clock::time_point at)
{
    if (status != 200 && status != 206 && status != 304)
        return false;
    const std::optional<std::string> client = clientName(userAgent);
    if (!client)
        return false;
    const std::string path(relativePath);
    if (_state.latestBuild != 0 && _state.fetchedBuild != _state.latestBuild && isCatalogue(path)) {
        _state.fetchedBuild = _state.latestBuild;
        _counting = true;
        _catalogue = path;
        _client = *client;
        _delay = at - _readyAt;
        _fetched.clear();
        _lastRequest = at;
        return true;
    }
    if (_counting && _changed.contains(path)) {
        _fetched.insert(path);
        _lastRequest = at;
    }
    return false;
}

std::optional<std::string> FetchTracker::settle(Clock::time_point now)
{
    if (!_counting || (_fetched.size() < _changed.size() && now < _lastRequest + _quiet))
        return std::nullopt;
    _counting = false;
    return line();
}

std::optional<FetchTracker::Clock::time_point> FetchTracker::settleBy() const
{
    if (!_counting)
        return std::nullopt;
    return _fetched.size() < _changed.size() ? _lastRequest + _quiet : _lastRequest;
}

std::string FetchTracker::line() const
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
        std::chrono::duration<double>(std::max(_delay, Clock::duration::zero())).count());
    std::string text = "📲 The new build was fetched " + std::string(seconds)
        + " s after it was ready (" + _catalogue;
    if (!_fetched.empty()) {
        text += ", then " + std::to_string(_fetched.size()) + " changed file"
            + (_fetched.size() == 1 ? "" : "s");
    }
    text += ")";
    if (!_client.empty())
        text += " by " + _client;
    return text;
}

} // namespace vyr
