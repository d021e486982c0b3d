#pragma once

// The tree below a watched folder as last seen, and the per-file events that looking at it again
// yields. Kept apart from the watcher's threads and timers, so that the diffing runs on its own.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform_file.h"
#include "platform_watch_event.h"

namespace vyr {

// Which part of the tree below a root a watch covers. Each of `files` is a path relative to the
// root in which a name may hold "*" for any run of characters ("*/resources/*.json"): only files
// that match one are reported, and only the folders on the way to them are listed, so a link
// elsewhere is followed no deeper than the patterns reach. Without patterns every file at any
// depth counts. Nothing at or below an `ignored` folder is listed or reported, however it is
// reached.
struct WatchScope
{
    std::vector<std::string> files;
    std::vector<std::string> ignored;
};

// Every folder in scope below a root with the files and folders in scope that it held when last
// listed. Symbolic links are followed, as the content build does; only folders and regular files
// count. Each operation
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
        // A folder or file in scope that leads into an ignored folder, and so goes unwatched.
        virtual void ignoredReached(const std::string &path);
    };

    // Without a listener, nobody is told.
    explicit FolderSnapshot(
        std::string root, Listener *listener = nullptr, const WatchScope &scope = {});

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
    // A folder listed under several names is looked at under each of them.
    std::vector<WatchEvent> rescan(std::set<std::string> folders, std::set<std::string> files = {});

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
    // The patterns that a folder's path has matched so far, by index, at its depth below the
    // root; empty without patterns.
    struct Reach
    {
        std::vector<unsigned> patterns;
        size_t depth = 0;
    };
    // A listed folder: the node it had when listed, how far the patterns reach into it, and what
    // it held.
    struct Folder
    {
        Entry self;
        Reach reach;
        Entries entries;
    };

    static bool statEntry(int folderDescriptor, const char *path, Entry &entry);
    bool readFolder(
        const std::string &folder, const Reach &reach, Entries &entries, std::string &cause) const;
    // Whether the scope counts a file named `name` in a folder of that reach.
    bool reportsFile(const Reach &reach, const std::string &name) const;
    // The reach of a folder named `name` in a folder of reach `parent`; nothing when the scope
    // leaves it out.
    std::optional<Reach> reachOf(const Reach &parent, const std::string &name) const;
    bool isIgnored(const std::string &path) const;
    void addAliases(std::set<std::string> &folders, std::set<std::string> &files) const;

    void rescanFolder(const std::string &folder);
    void recheckFile(const std::string &file);
    void addSubtree(const std::string &folder, const Reach &reach);
    void forgetEntry(const std::string &path, const Entry &entry);
    void removeSubtree(const std::string &folder);
    void report(WatchEventKind kind, const std::string &path);
    std::vector<WatchEvent> takeEvents();

    const std::string _root;
    // The scope's patterns, split into their names.
    std::vector<std::vector<std::string>> _patterns;
    std::vector<std::string> _ignored;
    Listener _silent;
    Listener &_listener;
    Entry _rootEntry;
    // Listed folders by path. Without patterns, `_folderNodes` indexes their nodes, so that a
    // link back up the tree is listed once and not followed for ever; with them, the patterns'
    // depth bounds every path, and a folder reached by two names is listed under both, as the
    // build reads it under both. Only addSubtree and removeSubtree change either.
    std::unordered_map<std::string, Folder> _folders;
    std::set<std::pair<std::uint64_t, std::uint64_t>> _folderNodes;
    std::vector<WatchEvent> _events;
    std::set<std::string> _reported;
};

} // namespace vyr
