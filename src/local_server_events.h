#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The build event stream's words, without sockets: one server-sent event per finished
// development build, a short history that a reconnecting client's Last-Event-ID replays from,
// and where a failed build's error points (PATH:LINE:COLUMN).
namespace vyr {

struct BuildEvent
{
    int build = 0;
    bool ok = true;
    // Output paths relative to the served folder that the build replaced, added or removed.
    std::vector<std::string> changedPaths;
    // For a failed build: the error's text.
    std::string error;
};

struct ErrorLocation
{
    std::string path;
    int line = 0;
    int column = 0;
};

// The first "PATH:LINE:COLUMN" of an error text, or the "PATH: line L, column C" of the JSON
// reader's errors; nothing when the text names no place.
std::optional<ErrorLocation> errorLocation(std::string_view errorText);

// The event's data, one line of JSON:
//   {"build":7,"status":"ok","changed":["systems.vyr",...]}
//   {"build":8,"status":"failed","changed":[],"error":{"location":"P:3:7","path":"P",
//    "line":3,"column":7,"text":"..."}}   (no location fields when the text names none)
std::string buildEventData(const BuildEvent &event);

// What a client gets first: how long to wait before it reconnects.
inline constexpr std::string_view eventStreamOpening = "retry: 2000\n\n";
// A comment line: keeps proxies and the port reversal from closing an idle stream.
inline constexpr std::string_view eventStreamHeartbeat = ": keep-alive\n\n";

// The events of one server, numbered by build. Each event's id is the server's `run` and the
// build number ("RUN-BUILD"), so that a client that comes back after the tool restarted (its
// builds numbered from 1 again) gets the whole history instead of nothing.
class BuildEventHistory
{
public:
    explicit BuildEventHistory(std::string run, size_t capacity = 32);

    // Keeps `event` and gives it as sent on the wire ("id:", "data:", a blank line).
    std::string add(const BuildEvent &event);
    // The events a client missed: after the one `lastEventId` names, or all that are kept when
    // it names one of another run or one no longer kept; nothing without it.
    std::vector<std::string> replay(std::optional<std::string_view> lastEventId) const;

private:
    std::string _run;
    size_t _capacity;
    // The build number and wire text of each kept event, oldest first.
    std::deque<std::pair<int, std::string>> _events;
};

} // namespace vyr
