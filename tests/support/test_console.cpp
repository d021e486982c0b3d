#include "test_console.h"

#include <cstdio>
#include <cstdlib>

#include <QTest>

#include <unistd.h>

namespace vyr::test {

ConsoleCapture::ConsoleCapture()
{
    std::fflush(stdout);
    char name[] = "/tmp/vyr-console-XXXXXX";
    _file = ::mkstemp(name);
    if (_file < 0)
        std::abort();
    ::unlink(name);
    _savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(_file, STDOUT_FILENO);
}

ConsoleCapture::~ConsoleCapture()
{
    std::fflush(stdout);
    ::dup2(_savedStdout, STDOUT_FILENO);
    ::close(_savedStdout);
    if (QTest::currentTestFailed()) {
        const std::string captured = text();
        std::fprintf(stderr, "captured console:\n%s\n", captured.c_str());
    }
    ::close(_file);
}

std::string ConsoleCapture::text() const
{
    std::fflush(stdout);
    std::string content;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(_file, buffer, sizeof buffer, offset);
        if (count <= 0)
            break;
        content.append(buffer, static_cast<size_t>(count));
        offset += count;
    }
    return content;
}

} // namespace vyr::test
