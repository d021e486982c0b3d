/*
 * Keeps one inotify descriptor and two maps that must change together: from a path to its watch
 * number, and from that number to the paths sharing it. Watches are set through add() and dropped
 * by unwatch(); read() drains the queue, hands each event over with the paths of its watch, and
 * forgets watches that the kernel has ended. Without the Linux calls, adding a path fails with
 * ENOSYS and read() finds nothing.
 */
#include "platform_inotify.h"

#include <cerrno>

#include <unistd.h>

#include "platform_linux.h"

#if VYR_LINUX_CALLS
#include <sys/inotify.h>
#endif

namespace vyr {

namespace {

#if VYR_LINUX_CALLS
constexpr std::uint32_t contentMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
constexpr std::uint32_t entriesMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t selfMask = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t folderOnly = IN_ONLYDIR;
constexpr std::uint32_t overflowMask = IN_Q_OVERFLOW;
constexpr std::uint32_t endedMask = IN_IGNORED | IN_UNMOUNT;
#else
// Nothing is ever watched here: no event carries any of these.
constexpr std::uint32_t contentMask = 0;
constexpr std::uint32_t entriesMask = 0;
constexpr std::uint32_t selfMask = 0;
constexpr std::uint32_t folderOnly = 0;
constexpr std::uint32_t overflowMask = 0;
constexpr std::uint32_t endedMask = 0;
#endif

} // namespace

InotifyWatches::InotifyWatches(int refusal)
{
    if (refusal != 0) {
        _openError = refusal;
        return;
    }
#if VYR_LINUX_CALLS
    // Non-blocking, since read() goes on until EAGAIN and would otherwise wait there for the next
    // change.
    _descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    _openError = _descriptor < 0 ? errno : 0;
#else
    _openError = ENOSYS;
#endif
}

InotifyWatches::~InotifyWatches()
{
    close();
}

void InotifyWatches::close()
{
    if (_descriptor >= 0)
        ::close(_descriptor);
    _descriptor = -1;
    _pathsOf.clear();
    _watchOf.clear();
}

int InotifyWatches::add(const std::string &path, bool isFolder, std::uint32_t mask)
{
    // A path already held keeps its first mask: watchFolder() after watchEntries() on the same
    // path adds nothing.
    if (const auto known = _watchOf.find(path); known != _watchOf.end())
        return known->second;
#if VYR_LINUX_CALLS
    // Added to what another path of the same node asked for, not in its place.
    const int watch = ::inotify_add_watch(_descriptor, path.c_str(), mask | IN_MASK_ADD);
#else
    (void)mask;
    errno = ENOSYS;
    const int watch = -1;
#endif
    if (watch < 0)
        return watch;
    // The bookkeeping below may overwrite errno, so its value is put back afterwards.
    const int error = errno;
    _watchOf.emplace(path, watch);
    // The kernel gives one number per node: a folder and a link to it may both get watch 3, which
    // then lists two paths.
    _pathsOf[watch].push_back({ path, isFolder, fileStatus(path).identity });
    errno = error;
    return watch;
}

int InotifyWatches::watchFolder(const std::string &path)
{
    return add(path, true, contentMask | entriesMask | selfMask | folderOnly);
}

int InotifyWatches::watchEntries(const std::string &path)
{
    return add(path, true, entriesMask | selfMask | folderOnly);
}

int InotifyWatches::watchFile(const std::string &path)
{
    return add(path, false, contentMask | selfMask);
}

void InotifyWatches::unwatch(const std::string &path)
{
    const auto it = _watchOf.find(path);
    if (it == _watchOf.end())
        return;
    const int watch = it->second;
    _watchOf.erase(it);
    std::vector<Watched> &paths = _pathsOf[watch];
    std::erase_if(paths, [&](const Watched &watched) { return watched.path == path; });
    if (!paths.empty())
        return;
    // Only the last path takes the kernel's watch with it. The IN_IGNORED that follows finds no
    // paths here, so read() passes an empty list.
    _pathsOf.erase(watch);
#if VYR_LINUX_CALLS
    ::inotify_rm_watch(_descriptor, watch);
#endif
}

void InotifyWatches::forget(int watch)
{
    const auto it = _pathsOf.find(watch);
    if (it == _pathsOf.end())
        return;
    for (const Watched &watched : it->second)
        _watchOf.erase(watched.path);
    _pathsOf.erase(it);
}

const InotifyWatches::Watched *InotifyWatches::watched(const std::string &path) const
{
    const auto it = _watchOf.find(path);
    if (it == _watchOf.end())
        return nullptr;
    // The result points into _pathsOf, so it must not be kept past a change to the watches.
    for (const Watched &watched : _pathsOf.at(it->second)) {
        if (watched.path == path)
            return &watched;
    }
    return nullptr;
}

std::vector<std::string> InotifyWatches::watchedPaths() const
{
    std::vector<std::string> paths;
    paths.reserve(_watchOf.size());
    for (const auto &[path, watch] : _watchOf)
        paths.push_back(path);
    return paths;
}

bool InotifyWatches::read(const std::function<void(const Event &)> &handle)
{
#if VYR_LINUX_CALLS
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
            // Events vary in length: after the 16-byte header, one without a name ends at once,
            // while one with len 16 takes 32 bytes in all.
            offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            static const std::vector<Watched> none;
            // An overflow event carries watch -1, which has no paths, so it is handed over with
            // none.
            const auto paths = _pathsOf.find(event->wd);
            // The kernel pads the name with NULs.
            handle({ event->wd, event->mask,
                event->len ? std::string_view(event->name) : std::string_view(),
                paths == _pathsOf.end() ? none : paths->second });
            // Done after the handler has run, so that it still sees which paths the ended watch
            // had.
            if (event->mask & endedMask)
                forget(event->wd);
        }
    }
#else
    (void)handle;
    return true;
#endif
}

bool InotifyWatches::Event::overflowed() const
{
    return mask & overflowMask;
}

bool InotifyWatches::Event::ended() const
{
    return mask & endedMask;
}

bool InotifyWatches::Event::selfGone() const
{
    // A move does not end the watch: it stays on the node, under the path recorded before the
    // move, until unwatch() drops it.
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

} // namespace vyr
