#include "platform_stop_signal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include <QSocketNotifier>

#include <unistd.h>

#include "platform.h"
#include "platform_process.h"

namespace vyr {

namespace {

// Non-blocking: the handler never waits on a full pipe, and the reader stops when it is empty.
std::optional<Pipe> stopPipe;
// The write end as the handler reads it: a plain int, set before the handlers are installed.
int stopWriteEnd = -1;
struct sigaction previousInterrupt;
struct sigaction previousTerminate;

extern "C" void onStopSignal(int)
{
    // Nothing but write(2) is safe here; errno belongs to the code that was interrupted.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopWriteEnd, &byte, 1);
    errno = saved;
}

void closePipe()
{
    stopWriteEnd = -1;
    stopPipe.reset();
}

[[noreturn]] void fail(const char *step)
{
    const std::string cause = std::string(step) + ": " + std::strerror(errno);
    closePipe();
    throw Error("cannot watch for SIGINT and SIGTERM: " + cause);
}

} // namespace

StopSignal::StopSignal(QObject *parent) : QObject(parent)
{
    if (stopPipe)
        throw Error("cannot watch for SIGINT and SIGTERM: already watched");
    try {
        stopPipe.emplace(Pipe::Mode::nonBlocking);
    } catch (const Error &error) {
        throw Error(std::string("cannot watch for SIGINT and SIGTERM: ") + error.what());
    }
    stopWriteEnd = stopPipe->writeEnd();
    struct sigaction action
    { };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &previousInterrupt) != 0)
        fail("sigaction");
    if (::sigaction(SIGTERM, &action, &previousTerminate) != 0) {
        const int saved = errno;
        ::sigaction(SIGINT, &previousInterrupt, nullptr);
        errno = saved;
        fail("sigaction");
    }
    _notifier = new QSocketNotifier(stopPipe->readEnd(), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t count = 0;
        while ((count = ::read(stopPipe->readEnd(), bytes, sizeof bytes)) > 0) {
            for (ssize_t index = 0; index < count; ++index)
                emit stopRequested();
        }
    });
}

StopSignal::~StopSignal()
{
    ::sigaction(SIGINT, &previousInterrupt, nullptr);
    ::sigaction(SIGTERM, &previousTerminate, nullptr);
    delete _notifier;
    _notifier = nullptr;
    closePipe();
}

} // namespace vyr
