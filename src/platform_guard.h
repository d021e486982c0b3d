#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

// The one guard for code at a boundary that no exception may cross (a Qt slot, a queued call, a
// subscriber's handler): Qt leaves an exception that escapes a slot undefined. What such code
// throws ends as the console line "cannot ACTION: cause".
namespace vyr {

// The text of a caught error; "unknown error" for one that is not a std::exception or says
// nothing.
std::string failureText(std::exception_ptr failure);

// Writes "cannot ACTION: cause" to the console: the end of an error that nothing else reports.
void reportFailure(std::string_view action, std::exception_ptr failure) noexcept;

// Runs `body`; whatever it throws is reported as the failure of `action` and goes no further.
// Returns the failure's text, or nothing when `body` ran through.
std::string guarded(std::string_view action, const std::function<void()> &body) noexcept;

} // namespace vyr
