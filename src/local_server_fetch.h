#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Whether the phone has picked up the latest development build: the first request for the
// systems catalogue after a build was ready begins its fetch; the files of that build fetched
// next are counted, and one log line tells the author when and what. Browsers do not count.
// Pure: the caller hands in every request and the time; nothing here waits.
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

    // How long after the last counted request a fetch is taken as done.
    explicit FetchTracker(Clock::duration quiet = std::chrono::seconds(1));

    // Build `build` is ready in the served folder; `changedPaths` are relative to it. A fetch of
    // the build before, still being counted, ends here: its line is the result.
    std::optional<std::string> buildReady(
        int build, std::vector<std::string> changedPaths, Clock::time_point at);
    // A request for `relativePath` got `status` (a file, a part of one or "not modified"). True
    // when it began the fetch of the latest build, which changes the state.
    bool answered(std::string_view relativePath, int status, std::string_view userAgent,
        Clock::time_point at);
    // The line of a fetch that is done by `now`: every changed file fetched, or quiet since.
    std::optional<std::string> settle(Clock::time_point now);
    // When settle() should be asked next, while a fetch is being counted.
    std::optional<Clock::time_point> settleBy() const;

    FetchState state() const { return _state; }

private:
    std::string line() const;

    Clock::duration _quiet;
    FetchState _state;
    std::set<std::string> _changed;
    Clock::time_point _readyAt;
    // The fetch being counted: from its first request to its line.
    bool _counting = false;
    std::string _catalogue;
    std::string _client;
    Clock::duration _delay {};
    std::set<std::string> _fetched;
    Clock::time_point _lastRequest;
};

} // namespace vyr
