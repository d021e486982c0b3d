#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether the phone has picked up the latest development build: the first request for the
// systems catalogue that gets a build's files (a revalidation counts) is its fetch, and one log
// line tells the author when, by whom and how many other files that build changed. Browsers do
// not count. Pure: the caller hands in every request and the time.
namespace vyr {

// Per server, since requests through the port reversal cannot be told apart by device.
// Builds are numbered from 1; 0 means none.
struct FetchState
{
    int latestBuild = 0;
    int fetchedBuild = 0;
    bool operator==(const FetchState &) const = default;
};

// Hears the state each time it changes, from the server's thread.
using FetchStateSink = std::function<void(const FetchState &state)>;

// What the device line adds: nothing before the first build, else " · has the latest build"
// or " · has not fetched the latest build".
std::string fetchStateSuffix(const FetchState &state);

class FetchTracker
{
public:
    using Clock = std::chrono::steady_clock;

    // Build `build` is ready in the served folder; `changedPaths` are relative to it.
    void buildReady(int build, const std::vector<std::string> &changedPaths, Clock::time_point at);
    // A request for `relativePath` got `status` (a file, a part of one or "not modified"): the
    // "📲" line when it fetched the latest build, which also changes the state. With `phone`
    // (a tracker per phone), the line names it, and the app that fetched (`app`, "com.example.app
    // 1.4.2") once known, else the User-Agent.
    std::optional<std::string> answered(std::string_view relativePath, int status,
        std::string_view userAgent, Clock::time_point at, std::string_view phone = {},
        std::string_view app = {});

    FetchState state() const { return _state; }

private:
    FetchState _state;
    Clock::time_point _readyAt;
    // The files the latest build changed besides the catalogues.
    size_t _otherChanges = 0;
};

} // namespace vyr
