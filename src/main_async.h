#pragma once

#include <exception>
#include <functional>
#include <string_view>

#include <QString>

#include "platform_guard.h"

class QObject;
class QThreadPool;

// The one way in which the controller and the build queue run work on a worker and hear back on
// their own thread; the callback runs inside the one guard of platform_guard.h.
namespace vyr {

// The text of a caught error; "unknown error" for one that is not a std::exception.
QString errorText(std::exception_ptr failure);

// Runs `work` on `pool`; `done` then runs, guarded as `action`, on the thread of `context` with
// what the work threw, or with no exception. Once `context` is destroyed, `done` never runs.
void runThenCallback(QThreadPool *pool, QObject *context, std::function<void()> work,
    std::function<void(std::exception_ptr)> done, std::string_view action);

} // namespace vyr
