#include "platform_inotify.h"

#include <cerrno>

#include <unistd.h>

#include "platform_linux.h"

#if VYR_LINUX_CALLS
#include <sys/inotify.h>
#endif

namespace vyr {

#if VYR_LINUX_CALLS

namespace {

constexpr std::uint32_t contentMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
constexpr std::uint32_t entriesMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t selfMask = IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

InotifyWatches::InotifyWatches() : _descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { }

int InotifyWatches::watchFolder(const std::string &path)
{
    return ::inotify_add_watch(
        _descriptor, path.c_str(), contentMask | entriesMask | selfMask | IN_ONLYDIR);
}

int InotifyWatches::watchEntries(const std::string &path)
{
    return ::inotify_add_watch(_descriptor, path.c_str(), entriesMask | selfMask | IN_ONLYDIR);
}

int InotifyWatches::watchFile(const std::string &path)
{
    return ::inotify_add_watch(_descriptor, path.c_str(), contentMask | selfMask);
}

void InotifyWatches::unwatch(int watch)
{
    ::inotify_rm_watch(_descriptor, watch);
}

bool InotifyWatches::read(const std::function<void(const Event &)> &handle)
{
    if (_descriptor < 0)
        return true;
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(_descriptor, buffer, sizeof buffer);
        if (length <= 0) {
            if (length < 0 && errno == EINTR)
                continue;
            // EAGAIN: nothing more is queued.
            return length == 0 || errno == EAGAIN;
        }
        for (ssize_t offset = 0; offset < length;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            // The kernel pads the name with NULs.
            handle({ event->wd, event->mask,
                event->len ? std::string_view(event->name) : std::string_view() });
        }
    }
}

bool InotifyWatches::Event::overflowed() const
{
    return mask & IN_Q_OVERFLOW;
}

bool InotifyWatches::Event::ended() const
{
    return mask & (IN_IGNORED | IN_UNMOUNT);
}

bool InotifyWatches::Event::selfGone() const
{
    return mask & selfMask;
}

bool InotifyWatches::Event::entriesChanged() const
{
    return mask & entriesMask;
}

bool InotifyWatches::Event::contentChanged() const
{
    return mask & contentMask;
}

#else

InotifyWatches::InotifyWatches() = default;

int InotifyWatches::watchFolder(const std::string &)
{
    errno = ENOSYS;
    return -1;
}

int InotifyWatches::watchEntries(const std::string &)
{
    errno = ENOSYS;
    return -1;
}

int InotifyWatches::watchFile(const std::string &)
{
    errno = ENOSYS;
    return -1;
}

void InotifyWatches::unwatch(int) { }

bool InotifyWatches::read(const std::function<void(const Event &)> &)
{
    return true;
}

bool InotifyWatches::Event::overflowed() const
{
    return false;
}

bool InotifyWatches::Event::ended() const
{
    return false;
}

bool InotifyWatches::Event::selfGone() const
{
    return false;
}

bool InotifyWatches::Event::entriesChanged() const
{
    return false;
}

bool InotifyWatches::Event::contentChanged() const
{
    return false;
}

#endif

InotifyWatches::~InotifyWatches()
{
    close();
}

void InotifyWatches::close()
{
    if (_descriptor >= 0)
        ::close(_descriptor);
    _descriptor = -1;
}

} // namespace vyr
