/*
 * Progress goes from a build's worker to the owner's thread in two steps: report() stores the
 * newest value under the lock and posts at most one delivery at a time, and deliver() copies that
 * value into the shown activity. The id taken when the relay is made ties it to one activity, so a
 * late delivery cannot overwrite a newer build's progress.
 */
#include "main_build_activity.h"

#include <atomic>

#include <QObject>

#include "main_async.h"

using namespace std::chrono_literals;

namespace vyr {

bool isAbandoned(std::exception_ptr failure)
{
    try {
        // Rethrowing reveals the held exception's type; `failure` must not be null, which
        // std::rethrow_exception does not allow.
        std::rethrow_exception(failure);
    } catch (const BuildAbandoned &) {
        return true;
    } catch (...) {
        return false;
    }
}

BuildActivity beginActivity(bool release, std::chrono::steady_clock::time_point started)
{
    static std::atomic<unsigned> activities = 0;
    BuildActivity activity;
    activity.release = release;
    activity.started = started;
    // Incremented before use, so ids start at 1 and 0 is left for a relay made while nothing is
    // shown.
    activity.id = ++activities;
    return activity;
}

ProgressRelay::ProgressRelay(
    QObject *owner, std::optional<BuildActivity> *shown, std::function<void()> changed)
    : _owner(owner), _shown(shown), _id(*shown ? (*shown)->id : 0), _changed(std::move(changed))
{ }

std::function<void(const BuildProgress &)> ProgressRelay::callback(
    std::shared_ptr<ProgressRelay> relay)
{
    return [relay](const BuildProgress &progress) { relay->report(progress); };
}

BuildProgress ProgressRelay::latest()
{
    std::lock_guard lock(_mutex);
    return _latest;
}

void ProgressRelay::report(const BuildProgress &progress)
{
    std::lock_guard lock(_mutex);
    _latest = progress;
    const auto now = std::chrono::steady_clock::now();
    // A report 40 ms after the last post is only stored, and no timer sends it later: the final
    // value may be reachable through latest() alone.
    if (_posted || now - _lastPosted < 100ms)
        return;
    _posted = true;
    _lastPosted = now;
    postTo(_owner, "show a build's progress", [relay = shared_from_this()] { relay->deliver(); });
}

void ProgressRelay::deliver()
{
    BuildProgress latest;
    {
        std::lock_guard lock(_mutex);
        latest = _latest;
        _posted = false;
    }
    // Read without the lock, as `shown` belongs to the owner's thread, where this runs.
    std::optional<BuildActivity> &shown = *_shown;
    if (!shown || shown->id != _id)
        return;
    shown->progress = latest;
    _changed();
}

} // namespace vyr
