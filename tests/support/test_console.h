#pragma once

#include <string>

// Captures what the process writes to standard output and standard error, so that tests can
// check console lines. What a failing test captured is echoed to stderr at the end.
namespace vyr::test {

class CapturedOutput
{
public:
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;

    // Ends the capture; later output goes where it went before.
    void finish();
    // What was written until the capture ended; reading ends it.
    const std::string &standardOutput();
    const std::string &standardError();

private:
    int _savedOut = -1;
    int _savedErr = -1;
    int _outFile = -1;
    int _errFile = -1;
    std::string _out;
    std::string _err;
};

} // namespace vyr::test
