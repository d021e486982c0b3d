/*
 * Redirects the two output descriptors into unlinked temporary files and reads these back when the
 * capture ends. The constructor starts the capture, finish() ends it once, and the accessors and
 * the destructor go through finish().
 */
#include "test_console.h"

#include <cstdio>
#include <cstdlib>

#include <QTest>

#include <unistd.h>

namespace vyr::test {

namespace {

// An unnamed file open for reading and writing.
int anonymousFile()
{
    char name[] = "/tmp/vyr-console-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        std::abort();
    ::unlink(name);
    // The name is already gone; the file lives until its last descriptor is closed.
    return fd;
}

std::string contentOf(int fd)
{
    std::string content;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread takes its own offset, since the captured writes left the shared file position at
        // the end.
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count <= 0)
            break;
        content.append(buffer, static_cast<size_t>(count));
        offset += count;
    }
    return content;
}

} // namespace

CapturedOutput::CapturedOutput()
{
    // Text buffered earlier must leave before the switch, or it would land in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    _outFile = anonymousFile();
    _errFile = anonymousFile();
    _savedOut = ::dup(STDOUT_FILENO);
    _savedErr = ::dup(STDERR_FILENO);
    ::dup2(_outFile, STDOUT_FILENO);
    ::dup2(_errFile, STDERR_FILENO);
}

CapturedOutput::~CapturedOutput()
{
    // Restores stderr first, so that the echo below reaches the real one.
    finish();
    if (QTest::currentTestFailed())
        std::fprintf(
            stderr, "captured console:\n%s\ncaptured errors:\n%s\n", _out.c_str(), _err.c_str());
}

void CapturedOutput::finish()
{
    if (_savedOut < 0)
        return;
    // Flushed while still redirected, so that buffered text counts as captured.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(_savedOut, STDOUT_FILENO);
    ::dup2(_savedErr, STDERR_FILENO);
    ::close(_savedOut);
    ::close(_savedErr);
    _savedOut = _savedErr = -1;
    _out = contentOf(_outFile);
    _err = contentOf(_errFile);
    ::close(_outFile);
    ::close(_errFile);
}

const std::string &CapturedOutput::standardOutput()
{
    finish();
    return _out;
}

const std::string &CapturedOutput::standardError()
{
    finish();
    return _err;
}

} // namespace vyr::test
