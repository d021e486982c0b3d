#include "platform_watcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <QFileSystemWatcher>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <dirent.h>
#include <sys/stat.h>

#include "platform.h"

namespace vyr {

namespace {

// Notifications that arrive within this window are handled together, so that an editor's
// "write a temporary file, rename it over the original" reads as one change of the original.
constexpr auto coalescingWindow = std::chrono::milliseconds(5);
// Where the platform refuses a watch (inotify limits), the folder is compared once a second.
constexpr auto pollInterval = std::chrono::seconds(1);

// Hands events from the watch's thread to the subscriber's thread. Once `cancelled` is set on
// the subscriber's thread, no handler runs again.
struct Delivery
{
    FolderWatchHandlers handlers;
    std::atomic<bool> cancelled { false };
    bool ended = false; // subscriber's thread only
    QPointer<QObject> receiver;
};

struct Entry
{
    bool isFolder = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};

    bool sameNode(const Entry &other) const
    {
        return device == other.device && inode == other.inode;
    }
    bool sameContent(const Entry &other) const
    {
        return sameNode(other) && size == other.size && modified.tv_sec == other.modified.tv_sec
            && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// Follows symbolic links, as the content build does. Only folders and regular files count.
bool statEntry(const std::string &path, Entry &entry)
{
    struct stat info
    { };
    if (::stat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
        return false;
    entry.isFolder = S_ISDIR(info.st_mode);
    entry.device = info.st_dev;
    entry.inode = info.st_ino;
    entry.size = info.st_size;
    entry.modified = info.st_mtim;
    return true;
}

// Names in a folder, or false when it cannot be listed.
bool listFolder(const std::string &folder, std::vector<std::string> &names, int &error)
{
    DIR *handle = ::opendir(folder.c_str());
    if (!handle) {
        error = errno;
        return false;
    }
    while (const dirent *item = ::readdir(handle)) {
        const std::string_view name(item->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(handle);
    return true;
}

QString toQString(const std::string &path)
{
    return QString::fromStdString(path);
}

// Lives on the watch's own thread: owns the platform watcher and the snapshot of the tree
// (folder -> its entries) against which every notification is diffed.
class WatchEngine : public QObject
{
public:
    WatchEngine(std::string root, std::shared_ptr<Delivery> delivery, bool pollOnly)
        : _root(std::move(root)), _delivery(std::move(delivery)), _pollOnly(pollOnly)
    { }

    void start()
    {
        if (!statEntry(_root, _rootEntry)) {
            fail("cannot watch " + _root + ": " + std::strerror(errno));
            return;
        }
        if (!_rootEntry.isFolder) {
            fail("cannot watch " + _root + ": not a folder");
            return;
        }
        _watcher = new QFileSystemWatcher(this);
        connect(_watcher, &QFileSystemWatcher::directoryChanged, this,
            [this](const QString &path) { noteFolder(path.toStdString()); });
        connect(_watcher, &QFileSystemWatcher::fileChanged, this,
            [this](const QString &path) { noteFile(path.toStdString()); });
        _coalescer.setSingleShot(true);
        _coalescer.setTimerType(Qt::PreciseTimer);
        _coalescer.setInterval(coalescingWindow);
        connect(&_coalescer, &QTimer::timeout, this, &WatchEngine::flush);
        _poller.setInterval(pollInterval);
        connect(&_poller, &QTimer::timeout, this, &WatchEngine::poll);

        // The parent's watch tells when the folder itself is deleted or renamed away.
        const auto slash = _root.find_last_of('/');
        if (slash != std::string::npos && slash > 0 && !_pollOnly) {
            _parent = _root.substr(0, slash);
            _watcher->addPath(toQString(_parent));
        }
        addSubtree(_root, false);
        if (_delivery->cancelled)
            return;
        post([](Delivery &delivery) {
            if (delivery.handlers.onReady)
                delivery.handlers.onReady();
        });
    }

private:
    void noteFolder(const std::string &path)
    {
        // A change beside the watched folder only matters when the folder itself went; flush
        // checks that first every time.
        if (path != _parent)
            _dirtyFolders.insert(path);
        arm();
    }

    void noteFile(const std::string &path)
    {
        _dirtyFiles.insert(path);
        arm();
    }

    void arm()
    {
        if (!_coalescer.isActive())
            _coalescer.start();
    }

    void flush()
    {
        if (_stopped || !rootStillThere())
            return;
        const std::set<std::string> folders = std::exchange(_dirtyFolders, {});
        const std::set<std::string> files = std::exchange(_dirtyFiles, {});
        // Parents sort before their children, so a folder that a parent's rescan removed is
        // skipped below.
        for (const std::string &folder : folders) {
            if (_folders.count(folder))
                rescanFolder(folder);
        }
        for (const std::string &file : files)
            recheckFile(file);
        _reported.clear();
        deliver();
    }

    bool rootStillThere()
    {
        Entry now;
        if (statEntry(_root, now) && now.isFolder && now.sameNode(_rootEntry))
            return true;
        fail("cannot watch " + _root + ": the folder no longer exists");
        return false;
    }

    void poll()
    {
        if (_stopped || !rootStillThere())
            return;
        const std::set<std::string> folders = _polledFolders;
        for (const std::string &folder : folders) {
            if (_folders.count(folder))
                rescanFolder(folder);
        }
        _reported.clear();
        deliver();
        if (_polledFolders.empty())
            _poller.stop();
    }

    void recheckFile(const std::string &file)
    {
        if (_reported.count(file))
            return;
        const auto slash = file.find_last_of('/');
        if (slash == std::string::npos)
            return;
        const auto folder = _folders.find(file.substr(0, slash));
        if (folder == _folders.end())
            return;
        const auto known = folder->second.find(file.substr(slash + 1));
        if (known == folder->second.end() || known->second.isFolder)
            return;
        Entry now;
        // A file that vanished is reported by its folder's rescan.
        if (!statEntry(file, now) || now.isFolder)
            return;
        if (!now.sameNode(known->second))
            rewatch(file, folder->first);
        known->second = now;
        report(WatchEventKind::modify, file);
    }

    void rescanFolder(const std::string &folder)
    {
        std::vector<std::string> names;
        int error = 0;
        if (!listFolder(folder, names, error))
            return; // its parent's rescan reports it gone
        std::map<std::string, Entry> current;
        for (const std::string &name : names) {
            Entry entry;
            if (statEntry(joinPath(folder, name), entry))
                current.emplace(name, entry);
        }

        std::map<std::string, Entry> &known = _folders[folder];
        for (auto item = known.begin(); item != known.end();) {
            const auto now = current.find(item->first);
            if (now != current.end() && now->second.isFolder == item->second.isFolder) {
                ++item;
                continue;
            }
            forget(joinPath(folder, item->first), item->second);
            item = known.erase(item);
        }

        QStringList newFiles;
        for (const auto &[name, entry] : current) {
            const std::string path = joinPath(folder, name);
            const auto old = known.find(name);
            if (entry.isFolder) {
                if (old != known.end() && old->second.sameNode(entry))
                    continue;
                if (old != known.end())
                    removeSubtree(path);
                known[name] = entry;
                addSubtree(path, true);
                continue;
            }
            if (old == known.end()) {
                known[name] = entry;
                newFiles << toQString(path);
                report(WatchEventKind::add, path);
            } else if (!old->second.sameContent(entry)) {
                // An editor's atomic save puts a new file (a new inode) at the old path; the
                // platform dropped the watch with the old inode, so it is set up again.
                if (!old->second.sameNode(entry))
                    rewatch(path, folder);
                old->second = entry;
                report(WatchEventKind::modify, path);
            }
        }
        addWatches(newFiles, folder);
    }

    // Lists a new folder and everything below it; with `reportFiles`, one "add" per file.
    void addSubtree(const std::string &folder, bool reportFiles)
    {
        if (_delivery->cancelled)
            return;
        Entry self;
        if (!statEntry(folder, self) || !self.isFolder)
            return;
        // A link back up the tree would otherwise be followed for ever.
        if (!_folderNodes.insert({ self.device, self.inode }).second)
            return;
        // The watch goes on before the listing, so that nothing written in between is missed.
        addWatches({ toQString(folder) }, folder);
        std::map<std::string, Entry> &entries = _folders[folder];
        _folderIds[folder] = self;
        if (!_watcher)
            return;

        std::vector<std::string> names;
        int error = 0;
        if (!listFolder(folder, names, error)) {
            if (folder == _root)
                fail("cannot watch " + _root + ": " + std::strerror(error));
            return;
        }
        std::vector<std::pair<std::string, Entry>> found;
        for (const std::string &name : names) {
            Entry entry;
            if (statEntry(joinPath(folder, name), entry))
                found.emplace_back(name, entry);
        }
        std::sort(found.begin(), found.end(),
            [](const auto &left, const auto &right) { return left.first < right.first; });
        QStringList files;
        for (const auto &[name, entry] : found) {
            const std::string path = joinPath(folder, name);
            entries[name] = entry;
            if (entry.isFolder) {
                addSubtree(path, reportFiles);
            } else {
                files << toQString(path);
                if (reportFiles)
                    report(WatchEventKind::add, path);
            }
        }
        addWatches(files, folder);
    }

    void forget(const std::string &path, const Entry &entry)
    {
        if (entry.isFolder) {
            removeSubtree(path);
        } else {
            unwatch(path);
            report(WatchEventKind::remove, path);
        }
    }

    void removeSubtree(const std::string &folder)
    {
        const auto found = _folders.find(folder);
        if (found == _folders.end())
            return;
        const std::map<std::string, Entry> entries = std::move(found->second);
        _folders.erase(found);
        for (const auto &[name, entry] : entries)
            forget(joinPath(folder, name), entry);
        const auto id = _folderIds.find(folder);
        if (id != _folderIds.end()) {
            _folderNodes.erase({ id->second.device, id->second.inode });
            _folderIds.erase(id);
        }
        _polledFolders.erase(folder);
        unwatch(folder);
    }

    void rewatch(const std::string &file, const std::string &folder)
    {
        unwatch(file);
        addWatches({ toQString(file) }, folder);
    }

    void unwatch(const std::string &path)
    {
        if (_watcher)
            _watcher->removePath(toQString(path));
    }

    void addWatches(const QStringList &paths, const std::string &folder)
    {
        if (paths.isEmpty() || !_watcher)
            return;
        const QStringList refused = _pollOnly ? paths : _watcher->addPaths(paths);
        if (!refused.isEmpty() && _polledFolders.insert(folder).second && !_poller.isActive())
            _poller.start();
    }

    void report(WatchEventKind kind, const std::string &path)
    {
        _events.push_back({ kind, path });
        _reported.insert(path);
    }

    void deliver()
    {
        if (_events.empty())
            return;
        post([events = std::exchange(_events, {})](Delivery &delivery) {
            for (const WatchEvent &event : events) {
                if (delivery.cancelled)
                    return;
                delivery.handlers.onEvent(event);
            }
        });
    }

    void fail(const std::string &message)
    {
        _stopped = true;
        _coalescer.stop();
        _poller.stop();
        delete _watcher;
        _watcher = nullptr;
        _events.clear();
        post([message](Delivery &delivery) {
            delivery.ended = true;
            if (delivery.handlers.onError)
                delivery.handlers.onError(message);
        });
    }

    template<typename Step> void post(Step step)
    {
        QMetaObject::invokeMethod(
            _delivery->receiver.data(),
            [delivery = _delivery, step = std::move(step)] {
                if (!delivery->cancelled && !delivery->ended)
                    step(*delivery);
            },
            Qt::QueuedConnection);
    }

    const std::string _root;
    std::string _parent;
    Entry _rootEntry;
    std::shared_ptr<Delivery> _delivery;
    const bool _pollOnly;
    QFileSystemWatcher *_watcher = nullptr;
    QTimer _coalescer { this };
    QTimer _poller { this };
    bool _stopped = false;

    std::unordered_map<std::string, std::map<std::string, Entry>> _folders;
    std::unordered_map<std::string, Entry> _folderIds;
    std::set<std::pair<dev_t, ino_t>> _folderNodes;
    std::set<std::string> _polledFolders;
    std::set<std::string> _dirtyFolders;
    std::set<std::string> _dirtyFiles;
    std::set<std::string> _reported;
    std::vector<WatchEvent> _events;
};

class NativeFolderWatch final : public FolderWatch
{
public:
    NativeFolderWatch(std::string folder, FolderWatchHandlers handlers, bool pollOnly)
        : _delivery(std::make_shared<Delivery>())
    {
        _delivery->handlers = std::move(handlers);
        _receiver = new QObject;
        _delivery->receiver = _receiver;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        auto *engine = new WatchEngine(std::move(folder), _delivery, pollOnly);
        engine->moveToThread(&_thread);
        QObject::connect(&_thread, &QThread::finished, engine, &QObject::deleteLater);
        _thread.setObjectName(QStringLiteral("folder watch"));
        _thread.start();
        QMetaObject::invokeMethod(engine, &WatchEngine::start, Qt::QueuedConnection);
    }

    ~NativeFolderWatch() override { cancel(); }

    void cancel() override
    {
        if (_delivery->cancelled.exchange(true))
            return;
        _thread.quit();
        _thread.wait();
        // A handler may be cancelling its own watch; the receiver goes once it has returned.
        _receiver->deleteLater();
    }

private:
    std::shared_ptr<Delivery> _delivery;
    QObject *_receiver = nullptr;
    QThread _thread;
};

} // namespace

const char *watchEventKindName(WatchEventKind kind)
{
    switch (kind) {
    case WatchEventKind::add:
        return "add";
    case WatchEventKind::modify:
        return "modify";
    case WatchEventKind::remove:
        return "remove";
    }
    return "modify";
}

std::unique_ptr<FolderWatch> NativeFolderWatcher::watch(
    const std::string &folder, FolderWatchHandlers handlers)
{
    return std::make_unique<NativeFolderWatch>(folder, std::move(handlers), _pollOnly);
}

} // namespace vyr
