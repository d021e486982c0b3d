#pragma once

#include <exception>
#include <functional>
#include <string_view>

#include <QString>

class QObject;
class QThreadPool;

// The one way in which the controller and the build queue run work on a worker and hear back on
// their own thread, and the one guard around every Qt slot and callback: Qt leaves an exception
// that escapes a slot undefined, so none may.
namespace vyr {

// The text of a caught error; "unknown error" for one that is not a std::exception.
QString errorText(std::exception_ptr failure);

// Writes "cannot ACTION: cause" to the console: the end of an error that nothing else reports.
void reportFailure(std::string_view action, std::exception_ptr failure) noexcept;

// Runs `body`; whatever it throws is reported as the failure of `action` and goes no further.
void guarded(std::string_view action, const std::function<void()> &body) noexcept;

// Runs `work` on `pool`; `done` then runs, guarded as `action`, on the thread of `context` with
// what the work threw, or with no exception. Once `context` is destroyed, `done` never runs.
void runThenCallback(QThreadPool *pool, QObject *context, std::function<void()> work,
    std::function<void(std::exception_ptr)> done, std::string_view action);

} // namespace vyr
