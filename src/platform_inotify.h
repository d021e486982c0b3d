#pragma once

// The kernel's change events for watched folders and files (Linux inotify), shared by the folder
// watcher and the build session. One watch on a folder reports every entry of it, so a tree of
// ten thousand documents costs a few dozen watches, and ending them all is one close. Where the
// platform has no inotify (or in the portable build), nothing opens and callers fall back to
// their portable path.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform_file.h"

namespace vyr {

class InotifyWatches
{
public:
    // Opens a non-blocking queue; isOpen() says whether that worked and openError() why not.
    // With `refusal`, opening fails with that error number instead (a seam for tests).
    explicit InotifyWatches(int refusal = 0);
    ~InotifyWatches();
    InotifyWatches(const InotifyWatches &) = delete;
    InotifyWatches &operator=(const InotifyWatches &) = delete;

    bool isOpen() const { return _descriptor >= 0; }
    // Why the queue did not open (EMFILE: the user's inotify instances are used up); ENOSYS
    // where the platform has no inotify; 0 once it is open.
    int openError() const { return _openError; }
    // For a readiness notifier; -1 when closed.
    int descriptor() const { return _descriptor; }
    // Drops every watch at once.
    void close();

    // A watched path, and the node it led to when its watch was set.
    struct Watched
    {
        std::string path;
        bool isFolder;
        FileIdentity node;
    };

    // Watches the folder at `path` (links followed): entries created, deleted, renamed, written or
    // changed in their attributes, and the folder's own removal. Returns the watch, or -1 with
    // errno set. The kernel hands one watch to every path of the same folder, which then reports
    // what any of them asked for; a path watched already keeps its watch.
    int watchFolder(const std::string &path);
    // Watches only the entries of a folder being created, deleted or renamed, and its removal:
    // writes to the files in it go unreported.
    int watchEntries(const std::string &path);
    // Watches one file (links followed): writes, attribute changes and its removal.
    int watchFile(const std::string &path);
    // Stops watching `path`; the kernel's watch goes once no other path shares it.
    void unwatch(const std::string &path);

    // The watched path, or nullptr.
    const Watched *watched(const std::string &path) const;
    // Every watched path.
    std::vector<std::string> watchedPaths() const;

    struct Event
    {
        int watch;
        std::uint32_t mask;
        std::string_view name; // the entry of a watched folder; empty for the watch itself
        // The paths the watch stands for; empty for an overflow or a watch no longer known.
        const std::vector<Watched> &paths;

        // The kernel dropped events: what changed is unknown.
        bool overflowed() const;
        // The watch is over (its folder or file was removed or unmounted, or it was unwatched).
        bool ended() const;
        // The watched path itself was deleted or moved away.
        bool selfGone() const;
        // An entry was created, deleted or renamed in or out.
        bool entriesChanged() const;
        // The content or the attributes of the entry (or of the watched file) may have changed.
        bool contentChanged() const;
    };

    // Hands every queued event to `handle` without waiting; a watch that the kernel ended is
    // forgotten after its event. False when reading failed: the events are then unknown, as
    // after an overflow. `handle` must not watch or unwatch.
    bool read(const std::function<void(const Event &)> &handle);

private:
    int add(const std::string &path, bool isFolder, std::uint32_t mask);
    void forget(int watch);

    int _descriptor = -1;
    int _openError = 0;
    std::unordered_map<int, std::vector<Watched>> _pathsOf;
    std::unordered_map<std::string, int> _watchOf;
};

} // namespace vyr
