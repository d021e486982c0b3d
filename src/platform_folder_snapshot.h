#pragma once

// The tree below a watched folder as last seen, and the per-file events that looking at it again
// yields. Kept apart from the watcher's threads and timers, so that the diffing runs on its own.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform_file.h"
#include "platform_watch_event.h"

namespace vyr {

// Every folder below a root with the files and folders it held when last listed. Symbolic links
// are followed, as the content build does; only folders and regular files count. Each operation
// returns what changed as the watcher reports it: a new folder is one "add" per file in it, a
// removed one a "remove" per file it held, and folders themselves never appear. Nothing here
// waits or watches: the caller decides when to look again.
class FolderSnapshot
{
public:
    // Told which paths enter and leave the snapshot, so that a notifier can keep one watch on
    // each. Every call has a default that does nothing.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        // `folder` is about to be listed for the first time: a watch set now misses nothing
        // written during the listing.
        virtual void folderEntered(const std::string &folder);
        // Files found in `folder`, or one that an editor's atomic save put at a known path as a
        // new file (the platform dropped the watch with the old one).
        virtual void filesEntered(const std::string &folder, const std::vector<std::string> &files);
        // A file or folder that left the snapshot, or a file about to be entered again.
        virtual void pathLeft(const std::string &path);
        // Asked before each folder of a listing; true ends the listing there.
        virtual bool stopRequested() const;
    };

    // Without a listener, nobody is told.
    explicit FolderSnapshot(std::string root, Listener *listener = nullptr);

    const std::string &root() const { return _root; }

    // The first listing of the root and everything below it: one "add" per file, name by name,
    // a folder's files where its name sorts. Throws Error "cannot watch ROOT: cause" when the
    // root is missing, is no folder or cannot be listed.
    std::vector<WatchEvent> list();

    // Whether the root is still the folder that list() found: neither gone nor replaced.
    bool rootUnchanged() const;

    // Lists `folders` again, parents first (folders no longer known are skipped), then looks at
    // `files`, whose content may have changed in place. A file that a folder's listing already
    // reported is not reported twice; a vanished file is reported by its folder's listing only.
    std::vector<WatchEvent> rescan(
        const std::set<std::string> &folders, const std::set<std::string> &files = {});

    // Drops `path`, a file or a folder with everything below it: one "remove" per file.
    std::vector<WatchEvent> forget(const std::string &path);

private:
    struct Entry
    {
        bool isFolder = false;
        FileIdentity identity;

        bool sameNode(const Entry &other) const;
        bool sameContent(const Entry &other) const;
    };
    using Entries = std::map<std::string, Entry>;
    // A listed folder: the node it had when listed, and what it held.
    struct Folder
    {
        Entry self;
        Entries entries;
    };

    static bool statEntry(int folderDescriptor, const char *path, Entry &entry);
    static bool readFolder(const std::string &folder, Entries &entries, std::string &cause);

    void rescanFolder(const std::string &folder);
    void recheckFile(const std::string &file);
    void addSubtree(const std::string &folder);
    void forgetEntry(const std::string &path, const Entry &entry);
    void removeSubtree(const std::string &folder);
    void report(WatchEventKind kind, const std::string &path);
    std::vector<WatchEvent> takeEvents();

    const std::string _root;
    Listener _silent;
    Listener &_listener;
    Entry _rootEntry;
    // Listed folders by path. `_folderNodes` indexes their nodes, so that a link back up the
    // tree is listed once and not followed for ever; only addSubtree and removeSubtree change
    // either.
    std::unordered_map<std::string, Folder> _folders;
    std::set<std::pair<std::uint64_t, std::uint64_t>> _folderNodes;
    std::vector<WatchEvent> _events;
    std::set<std::string> _reported;
};

} // namespace vyr
