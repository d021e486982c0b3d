#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "system_builder_options.h"

class QObject;

// A build under way as the screen shows it, and the relay that brings its progress there from
// the build's worker: the development loop and the release each show their own.
namespace vyr {

// Whether a build's failure is only its being abandoned: such a build simply does not complete.
bool isAbandoned(std::exception_ptr failure);

struct BuildActivity
{
    bool release = false;
    std::chrono::steady_clock::time_point started;
    BuildProgress progress;
    unsigned id = 0;
};

// A build under way from `started`, with an id that no other activity of this run has: the
// screen tells a new build from the one it showed before by it.
BuildActivity beginActivity(bool release, std::chrono::steady_clock::time_point started);

// One build's progress on its way from its worker to the thread that shows it. The build reports
// every document: only the latest report travels, at most ten times a second, so that a large
// build does not flood that thread. The latest report stays for the build's end.
class ProgressRelay : public std::enable_shared_from_this<ProgressRelay>
{
public:
    // Reports update `shown` on the thread of `owner` while it still shows the activity it shows
    // now, and `changed` runs after each; `shown` lives as long as `owner`.
    ProgressRelay(
        QObject *owner, std::optional<BuildActivity> *shown, std::function<void()> changed);

    // The callback for the build's options; called on any thread.
    static std::function<void(const BuildProgress &)> callback(
        std::shared_ptr<ProgressRelay> relay);
    BuildProgress latest();

private:
    void report(const BuildProgress &progress);
    void deliver();

    QObject *const _owner;
    std::optional<BuildActivity> *const _shown;
    const unsigned _id;
    const std::function<void()> _changed;
    std::mutex _mutex;
    BuildProgress _latest;
    bool _posted = false;
    std::chrono::steady_clock::time_point _lastPosted;
};

} // namespace vyr
