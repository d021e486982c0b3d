// Listing and diffing for the folder watcher, free of threads and timers.
#include "platform_folder_snapshot.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include "platform.h"
#include "platform_file.h"

namespace vyr {

void FolderSnapshot::Listener::folderEntered(const std::string &) { }

void FolderSnapshot::Listener::filesEntered(const std::string &, const std::vector<std::string> &)
{ }

void FolderSnapshot::Listener::pathLeft(const std::string &) { }

bool FolderSnapshot::Listener::stopRequested() const
{
    return false;
}

void FolderSnapshot::Listener::ignoredReached(const std::string &) { }

namespace {

std::vector<std::string> namesOf(const std::string &pattern)
{
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t slash = pattern.find('/', start);
        names.push_back(pattern.substr(start, slash - start));
        if (slash == std::string::npos)
            return names;
        start = slash + 1;
    }
}

// "*" matches any run of characters, a leading "." among them: the build reads hidden files too.
bool nameMatches(const std::string &pattern, const std::string &name)
{
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

} // namespace

bool FolderSnapshot::Entry::sameNode(const Entry &other) const
{
    return identity.sameNode(other.identity);
}

bool FolderSnapshot::Entry::sameContent(const Entry &other) const
{
    return sameNode(other) && identity.size == other.identity.size
        && identity.modifiedNs == other.identity.modifiedNs;
}

FolderSnapshot::FolderSnapshot(std::string root, Listener *listener, const WatchScope &scope)
    : _root(std::move(root)), _ignored(scope.ignored), _listener(listener ? *listener : _silent)
{
    for (const std::string &pattern : scope.files)
        _patterns.push_back(namesOf(pattern));
}

bool FolderSnapshot::reportsFile(const Reach &reach, const std::string &name) const
{
    if (_patterns.empty())
        return true;
    for (const unsigned index : reach.patterns) {
        const std::vector<std::string> &names = _patterns[index];
        if (names.size() == reach.depth + 1 && nameMatches(names[reach.depth], name))
            return true;
    }
    return false;
}

std::optional<FolderSnapshot::Reach> FolderSnapshot::reachOf(
    const Reach &parent, const std::string &name) const
{
    Reach reach { {}, parent.depth + 1 };
    if (_patterns.empty())
        return reach;
    for (const unsigned index : parent.patterns) {
        const std::vector<std::string> &names = _patterns[index];
        if (names.size() > reach.depth && nameMatches(names[parent.depth], name))
            reach.patterns.push_back(index);
    }
    if (reach.patterns.empty())
        return std::nullopt;
    return reach;
}

// Compared by where the path really leads, since a link may lead into an ignored folder (or
// through it). The ignored folders are resolved afresh each time: they may be made later.
bool FolderSnapshot::isIgnored(const std::string &path) const
{
    if (_ignored.empty())
        return false;
    const std::string real = canonicalPath(path);
    for (const std::string &folder : _ignored) {
        if (isAtOrBelow(real, canonicalPath(folder)))
            return true;
    }
    return false;
}

// Follows symbolic links. False for anything that is neither a folder nor a regular file.
bool FolderSnapshot::statEntry(int folderDescriptor, const char *path, Entry &entry)
{
    struct stat info
    { };
    if (::fstatat(folderDescriptor, path, &info, 0) != 0)
        return false;
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
        return false;
    entry.isFolder = S_ISDIR(info.st_mode);
    entry.identity = FileIdentity::of(info);
    return true;
}

// What `folder` holds now in scope, by name; false with the reason when it cannot be listed. A
// file that leads into an ignored folder is left out, as if it were not there.
bool FolderSnapshot::readFolder(
    const std::string &folder, const Reach &reach, Entries &entries, std::string &cause) const
{
    try {
        FolderReader reader(folder);
        while (const std::optional<FolderEntry> listed = reader.next()) {
            const std::string &name = listed->name;
            Entry entry;
            if (!statEntry(reader.descriptor(), name.c_str(), entry))
                continue;
            if (entry.isFolder ? !reachOf(reach, name) : !reportsFile(reach, name))
                continue;
            // A file of its own in a folder that is not ignored lies outside the ignored ones.
            if (!entry.isFolder && listed->throughLink && isIgnored(joinPath(folder, name))) {
                _listener.ignoredReached(joinPath(folder, name));
                continue;
            }
            entries.emplace(name, entry);
        }
        return true;
    } catch (const Error &error) {
        // The reader names the folder already: "cannot list FOLDER: cause".
        cause = error.what();
        const std::string prefix = "cannot list " + folder + ": ";
        if (cause.starts_with(prefix))
            cause.erase(0, prefix.size());
        return false;
    }
}

std::vector<WatchEvent> FolderSnapshot::list()
{
    if (!statEntry(AT_FDCWD, _root.c_str(), _rootEntry))
        throw Error("cannot watch " + _root + ": " + std::strerror(errno));
    if (!_rootEntry.isFolder)
        throw Error("cannot watch " + _root + ": not a folder");
    Reach everything;
    for (unsigned index = 0; index < _patterns.size(); ++index)
        everything.patterns.push_back(index);
    addSubtree(_root, everything);
    return takeEvents();
}

bool FolderSnapshot::rootUnchanged() const
{
    Entry now;
    return statEntry(AT_FDCWD, _root.c_str(), now) && now.isFolder && now.sameNode(_rootEntry);
}

// A folder listed under several names changes under all of them, whichever name the platform's
// notice carried (Qt's watcher names one path of a node, the kernel's every watched one).
void FolderSnapshot::addAliases(std::set<std::string> &folders, std::set<std::string> &files) const
{
    if (_patterns.empty())
        return; // each folder is listed under one name only
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::string>> namesOf;
    bool aliased = false;
    for (const auto &[path, folder] : _folders) {
        auto &names = namesOf[{ folder.self.identity.device, folder.self.identity.inode }];
        names.push_back(path);
        aliased = aliased || names.size() > 1;
    }
    if (!aliased)
        return;
    const auto aliasesOf = [&](const std::string &folder) -> const std::vector<std::string> * {
        const auto known = _folders.find(folder);
        if (known == _folders.end())
            return nullptr;
        const FileIdentity &node = known->second.self.identity;
        return &namesOf.at({ node.device, node.inode });
    };
    for (const std::string &folder : std::set<std::string>(folders)) {
        if (const std::vector<std::string> *aliases = aliasesOf(folder))
            folders.insert(aliases->begin(), aliases->end());
    }
    for (const std::string &file : std::set<std::string>(files)) {
        const auto slash = file.find_last_of('/');
        if (slash == std::string::npos)
            continue;
        if (const std::vector<std::string> *aliases = aliasesOf(file.substr(0, slash))) {
            for (const std::string &alias : *aliases)
                files.insert(alias + file.substr(slash));
        }
    }
}

std::vector<WatchEvent> FolderSnapshot::rescan(
    std::set<std::string> folders, std::set<std::string> files)
{
    addAliases(folders, files);
    // Parents sort before their children, so a folder that its parent's listing removed is
    // skipped.
    for (const std::string &folder : folders) {
        if (_folders.count(folder))
            rescanFolder(folder);
    }
    for (const std::string &file : files)
        recheckFile(file);
    return takeEvents();
}

std::vector<WatchEvent> FolderSnapshot::forget(const std::string &path)
{
    if (path == _root) {
        removeSubtree(_root);
        return takeEvents();
    }
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    const auto folder = _folders.find(path.substr(0, slash));
    if (folder == _folders.end())
        return {};
    const auto known = folder->second.entries.find(path.substr(slash + 1));
    if (known == folder->second.entries.end())
        return {};
    const Entry entry = known->second;
    folder->second.entries.erase(known);
    forgetEntry(path, entry);
    return takeEvents();
}

void FolderSnapshot::recheckFile(const std::string &file)
{
    if (_reported.count(file))
        return;
    const auto slash = file.find_last_of('/');
    if (slash == std::string::npos)
        return;
    const auto folder = _folders.find(file.substr(0, slash));
    if (folder == _folders.end())
        return;
    const auto known = folder->second.entries.find(file.substr(slash + 1));
    if (known == folder->second.entries.end() || known->second.isFolder)
        return;
    Entry now;
    // A file that vanished is reported by its folder's listing.
    if (!statEntry(AT_FDCWD, file.c_str(), now) || now.isFolder)
        return;
    if (!now.sameNode(known->second)) {
        _listener.pathLeft(file);
        _listener.filesEntered(folder->first, { file });
    }
    known->second = now;
    report(WatchEventKind::modify, file);
}

void FolderSnapshot::rescanFolder(const std::string &folder)
{
    Folder &state = _folders[folder];
    Entries current;
    std::string cause;
    if (!readFolder(folder, state.reach, current, cause))
        return; // its parent's listing reports it gone

    // A reference into the map stays valid while addSubtree adds folders to it.
    const Reach reach = state.reach;
    Entries &known = state.entries;
    for (auto item = known.begin(); item != known.end();) {
        const auto now = current.find(item->first);
        if (now != current.end() && now->second.isFolder == item->second.isFolder) {
            ++item;
            continue;
        }
        forgetEntry(joinPath(folder, item->first), item->second);
        item = known.erase(item);
    }

    std::vector<std::string> newFiles;
    for (const auto &[name, entry] : current) {
        const std::string path = joinPath(folder, name);
        const auto old = known.find(name);
        if (entry.isFolder) {
            if (old != known.end() && old->second.sameNode(entry))
                continue;
            // A folder replaced by another (moved over it) is gone with all its files.
            if (old != known.end())
                removeSubtree(path);
            known[name] = entry;
            addSubtree(path, *reachOf(reach, name));
            continue;
        }
        if (old == known.end()) {
            known[name] = entry;
            newFiles.push_back(path);
            report(WatchEventKind::add, path);
        } else if (!old->second.sameContent(entry)) {
            // An editor's atomic save puts a new file (a new inode) at the old path.
            if (!old->second.sameNode(entry)) {
                _listener.pathLeft(path);
                _listener.filesEntered(folder, { path });
            }
            old->second = entry;
            report(WatchEventKind::modify, path);
        }
    }
    _listener.filesEntered(folder, newFiles);
}

// Lists a folder that has just appeared and everything below it: one "add" per file.
void FolderSnapshot::addSubtree(const std::string &folder, const Reach &reach)
{
    if (_listener.stopRequested())
        return;
    Entry self;
    if (!statEntry(AT_FDCWD, folder.c_str(), self) || !self.isFolder)
        return;
    // The builds' own output is no change of their input, however it is reached.
    if (isIgnored(folder)) {
        _listener.ignoredReached(folder);
        return;
    }
    // A link back up the tree would otherwise be followed for ever.
    if (_patterns.empty()
        && !_folderNodes.insert({ self.identity.device, self.identity.inode }).second)
        return;
    _listener.folderEntered(folder);
    Folder &state = _folders[folder];
    state.self = self;
    state.reach = reach;
    std::string cause;
    if (!readFolder(folder, reach, state.entries, cause)) {
        if (folder == _root)
            throw Error("cannot watch " + _root + ": " + cause);
        return; // it stays empty until its next change
    }

    std::vector<std::string> files;
    for (const auto &[name, entry] : state.entries) {
        const std::string path = joinPath(folder, name);
        if (entry.isFolder) {
            addSubtree(path, *reachOf(reach, name));
        } else {
            files.push_back(path);
            report(WatchEventKind::add, path);
        }
    }
    _listener.filesEntered(folder, files);
}

void FolderSnapshot::forgetEntry(const std::string &path, const Entry &entry)
{
    if (entry.isFolder) {
        removeSubtree(path);
    } else {
        _listener.pathLeft(path);
        report(WatchEventKind::remove, path);
    }
}

void FolderSnapshot::removeSubtree(const std::string &folder)
{
    const auto found = _folders.find(folder);
    if (found == _folders.end())
        return;
    const Folder state = std::move(found->second);
    _folders.erase(found);
    for (const auto &[name, entry] : state.entries)
        forgetEntry(joinPath(folder, name), entry);
    if (_patterns.empty())
        _folderNodes.erase({ state.self.identity.device, state.self.identity.inode });
    _listener.pathLeft(folder);
}

void FolderSnapshot::report(WatchEventKind kind, const std::string &path)
{
    _events.push_back({ kind, path });
    _reported.insert(path);
}

std::vector<WatchEvent> FolderSnapshot::takeEvents()
{
    _reported.clear();
    return std::exchange(_events, {});
}

} // namespace vyr
