#include "platform_stop_signal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include "platform.h"

namespace vyr {

namespace {

int stopPipe[2] = { -1, -1 };
struct sigaction previousInterrupt;
struct sigaction previousTerminate;

extern "C" void onStopSignal(int)
{
    // Nothing but write(2) is safe here; errno belongs to the code that was interrupted.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

void closePipe()
{
    for (int &fd : stopPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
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
    if (stopPipe[0] >= 0)
        throw Error("cannot watch for SIGINT and SIGTERM: already watched");
    if (::pipe(stopPipe) != 0)
        fail("pipe");
    for (int fd : stopPipe) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
            fail("fcntl");
    }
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
    _notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t count = 0;
        while ((count = ::read(stopPipe[0], bytes, sizeof bytes)) > 0) {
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
