/*
 * Turns whatever a callback throws into a text and a console line, so that it goes no further.
 * guarded() runs the body and hands a caught exception to reportFailure(); both take the wording
 * from failureText().
 */
#include "platform_guard.h"

#include "platform.h"

namespace vyr {

std::string failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        const std::string text = error.what();
        return text.empty() ? std::string("unknown error") : text;
    } catch (...) {
        return "unknown error";
    }
}

void reportFailure(std::string_view action, std::exception_ptr failure) noexcept
{
    try {
        printConsoleLine("cannot " + std::string(action) + ": " + failureText(failure));
    } catch (...) {
        // Not even the console is left to tell it.
    }
}

std::string guarded(std::string_view action, const std::function<void()> &body) noexcept
{
    try {
        body();
        return {};
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        reportFailure(action, failure);
        // Building the text may itself throw, and an exception leaving a noexcept function would
        // end the program.
        try {
            return failureText(failure);
        } catch (...) {
            return "unknown error";
        }
    }
}

} // namespace vyr
