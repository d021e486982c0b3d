#pragma once

#include <string>

// Captures what the process writes to standard output while it lives, so that tests can check
// console lines. What a failing test captured is echoed to stderr at the end.
namespace vyr::test {

class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    // Everything written so far.
    std::string text() const;

private:
    int _savedStdout = -1;
    int _file = -1;
};

} // namespace vyr::test
