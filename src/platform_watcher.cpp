#include "platform_watcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <QFileSystemWatcher>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "platform.h"
#include "platform_folder_snapshot.h"
#include "platform_guard.h"
#include "platform_inotify.h"

namespace vyr {

namespace {

// Notifications that arrive within this window are handled together, so that an editor's
// "write a temporary file, rename it over the original" reads as one change of the original.
constexpr auto coalescingWindow = std::chrono::milliseconds(5);
// Where the platform refuses a watch (inotify limits), the folder is compared once a second.
constexpr auto pollInterval = std::chrono::seconds(1);
// How often a watched folder that has gone is looked for.
constexpr auto rootLookInterval = std::chrono::seconds(1);
// Removals are held until no change has come for this long (but never longer than the limit):
// a folder deleted as a whole goes from the bottom up, and a build of each step on the way would
// serve a half-deleted tree in place of the last build.
constexpr auto removalSettleWindow = std::chrono::milliseconds(200);
constexpr auto removalHoldLimit = std::chrono::seconds(2);

QString toQString(const std::string &path)
{
    return QString::fromStdString(path);
}

// Why the platform refused to watch, in words an author can act on: the kernel's own texts for
// its inotify limits ("No space left on device", "Too many open files") mislead.
std::string refusalText(int error)
{
    switch (error) {
    case ENOSPC:
        return "the inotify watch limit is reached (fs.inotify.max_user_watches)";
    case EMFILE:
        return "no inotify instance is left (fs.inotify.max_user_instances)";
    default:
        return std::strerror(error);
    }
}

// Nothing is at `path`, as opposed to something that cannot be looked at.
bool isAbsent(const std::string &path)
{
    struct stat info
    { };
    return ::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Runs the body of a slot so that nothing it throws leaves it.
using Guard = std::function<void(const std::function<void()> &body)>;

// Hands events from the watch's thread to the subscriber's thread. Once `cancelled` is set on
// the subscriber's thread, no handler runs again. A handler that throws is reported on the
// console and the watch goes on: one failed reaction is no reason to miss the next change.
struct Delivery
{
    FolderWatchHandlers handlers;
    std::atomic<bool> cancelled { false };
    bool ended = false; // subscriber's thread only
    QPointer<QObject> receiver;
    std::string root;
};

// Where to look again, as the platform tells it. The notifications of one short window are
// handed on together as the folders and the files that changed.
class ChangeSource
{
public:
    using Changed = std::function<void(std::set<std::string> folders, std::set<std::string> files)>;

    ChangeSource(QObject *owner, Guard guard, Changed changed)
        : _coalescer(new QTimer(owner)), _guard(std::move(guard)), _changed(std::move(changed))
    {
        _coalescer->setSingleShot(true);
        _coalescer->setTimerType(Qt::PreciseTimer);
        _coalescer->setInterval(coalescingWindow);
        QObject::connect(_coalescer, &QTimer::timeout, owner, [this] {
            _guard([this] {
                _changed(std::exchange(_dirtyFolders, {}), std::exchange(_dirtyFiles, {}));
            });
        });
    }
    // Not while its own timer's slot runs: a source that stops is kept until the next start.
    virtual ~ChangeSource() { delete _coalescer; }

    // The parent's watch tells when the watched folder itself is deleted or renamed away; a
    // change there is handed on with no folder, for the receiver to check the watched folder.
    void watchParentOf(const std::string &root)
    {
        const auto slash = root.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return;
        _parent = root.substr(0, slash);
        watchParent(_parent);
    }

    // Each returns false when the platform refused a watch there.
    virtual bool watchFolder(const std::string &folder) = 0;
    virtual bool watchFiles(const std::vector<std::string> &files) = 0;
    virtual void unwatch(const std::string &path) = 0;

    // Drops every watch; nothing is handed on any more.
    virtual void stop() { _coalescer->stop(); }

    // Told when notifications were dropped; may be empty.
    void setLost(std::function<void()> lost) { _lost = std::move(lost); }

protected:
    virtual void watchParent(const std::string &parent) = 0;

    void noteFolder(const std::string &path)
    {
        if (path != _parent)
            _dirtyFolders.insert(path);
        arm();
    }

    void noteFile(const std::string &path)
    {
        _dirtyFiles.insert(path);
        arm();
    }

    // The parent changed: only the watched folder itself is checked.
    void noteParent() { arm(); }

    bool isParent(const std::string &path) const { return !_parent.empty() && path == _parent; }

    // The platform dropped notifications: everything is looked at again, and the receiver told.
    void noteLost()
    {
        if (_lost)
            _lost();
    }

    void guard(const std::function<void()> &body) { _guard(body); }

private:
    void arm()
    {
        if (!_coalescer->isActive())
            _coalescer->start();
    }

    QTimer *_coalescer;
    Guard _guard;
    Changed _changed;
    std::function<void()> _lost;
    std::string _parent;
    std::set<std::string> _dirtyFolders;
    std::set<std::string> _dirtyFiles;
};

// Qt's file-system watcher, where the kernel's folder events are not available: one watch on
// every folder and file of the snapshot.
class NotifierSource final : public ChangeSource
{
public:
    NotifierSource(QObject *owner, Guard guard, Changed changed)
        : ChangeSource(owner, std::move(guard), std::move(changed)),
          _watcher(new QFileSystemWatcher(owner))
    {
        QObject::connect(_watcher, &QFileSystemWatcher::directoryChanged, owner,
            [this](const QString &path) { this->guard([&] { noteFolder(path.toStdString()); }); });
        QObject::connect(_watcher, &QFileSystemWatcher::fileChanged, owner,
            [this](const QString &path) { this->guard([&] { noteFile(path.toStdString()); }); });
    }

    bool watchFolder(const std::string &folder) override { return watch({ folder }); }
    bool watchFiles(const std::vector<std::string> &files) override { return watch(files); }

    void unwatch(const std::string &path) override
    {
        if (_watcher)
            _watcher->removePath(toQString(path));
    }

    void stop() override
    {
        ChangeSource::stop();
        if (_watcher) {
            _watcher->disconnect();
            _watcher->deleteLater();
            _watcher = nullptr;
        }
    }

private:
    void watchParent(const std::string &parent) override
    {
        if (_watcher)
            _watcher->addPath(toQString(parent));
    }

    bool watch(const std::vector<std::string> &paths)
    {
        if (!_watcher)
            return true;
        QStringList list;
        for (const std::string &path : paths)
            list << toQString(path);
        return _watcher->addPaths(list).isEmpty();
    }

    QFileSystemWatcher *_watcher;
};

// The kernel's folder events (Linux): one watch per folder reports the writes to every file in
// it, so ten thousand documents cost a few dozen watches and ending the watch is one close. A
// file reached through a link or with several names gets a watch of its own, since it can be
// changed through a path outside its folder.
class InotifySource final : public ChangeSource
{
public:
    InotifySource(QObject *owner, Guard guard, Changed changed, int refusal)
        : ChangeSource(owner, std::move(guard), std::move(changed)), _inotify(refusal)
    {
        if (!_inotify.isOpen())
            return;
        _reader = new QSocketNotifier(_inotify.descriptor(), QSocketNotifier::Read, owner);
        QObject::connect(_reader, &QSocketNotifier::activated, owner,
            [this] { this->guard([this] { readEvents(); }); });
    }

    ~InotifySource() override { delete _reader; }

    bool isOpen() const { return _inotify.isOpen(); }
    int openError() const { return _inotify.openError(); }

    bool watchFolder(const std::string &folder) override { return add(folder, true); }

    bool watchFiles(const std::vector<std::string> &files) override
    {
        bool allWatched = true;
        for (const std::string &file : files) {
            const FileStatus status = fileStatus(file);
            if (status.kind == FileKind::missing)
                continue; // gone again: its folder's watch tells
            if (status.throughLink || (status.isFile() && status.links > 1))
                allWatched = add(file, false) && allWatched;
        }
        return allWatched;
    }

    void unwatch(const std::string &path) override { _inotify.unwatch(path); }

    void stop() override
    {
        ChangeSource::stop();
        if (_reader)
            _reader->setEnabled(false);
        _inotify.close();
    }

private:
    void watchParent(const std::string &parent) override
    {
        // Only the watched folder's own removal or replacement matters there.
        _inotify.watchEntries(parent);
    }

    bool add(const std::string &path, bool isFolder)
    {
        if (!_inotify.isOpen())
            return true;
        return (isFolder ? _inotify.watchFolder(path) : _inotify.watchFile(path)) >= 0;
    }

    void readEvents()
    {
        const bool known = _inotify.read([this](const InotifyWatches::Event &event) {
            if (event.overflowed()) {
                everythingChanged();
                return;
            }
            // A watch the kernel ended is forgotten: a path that comes back is watched anew. The
            // parent's watch may also stand for a folder of the tree, reached through a link.
            for (const InotifyWatches::Watched &watched : event.paths) {
                if (isParent(watched.path))
                    noteParent();
                else if (!watched.isFolder)
                    noteFile(watched.path);
                else if (event.name.empty() || event.entriesChanged())
                    noteFolder(watched.path);
                else if (event.contentChanged())
                    noteFile(watched.path + "/" + std::string(event.name));
            }
        });
        if (!known)
            everythingChanged();
    }

    // The kernel dropped events: every watched folder and file is looked at again.
    void everythingChanged()
    {
        noteLost();
        noteParent();
        for (const std::string &path : _inotify.watchedPaths()) {
            const InotifyWatches::Watched *watched = _inotify.watched(path);
            if (watched && watched->isFolder)
                noteFolder(path);
            else if (watched)
                noteFile(path);
        }
    }

    InotifyWatches _inotify;
    QSocketNotifier *_reader = nullptr;
};

// Compares the folders that the platform would not watch once a second; idle while there are
// none.
class PollSource
{
public:
    using Due = std::function<void(const std::set<std::string> &folders)>;

    PollSource(QObject *owner, Guard guard, Due due)
        : _timer(new QTimer(owner)), _guard(std::move(guard)), _due(std::move(due))
    {
        _timer->setInterval(pollInterval);
        QObject::connect(_timer, &QTimer::timeout, owner, [this] {
            _guard([this] {
                // A copy: the comparison itself removes the folders that went.
                const std::set<std::string> folders = _folders;
                _due(folders);
                if (_folders.empty())
                    _timer->stop();
            });
        });
    }

    void add(const std::string &folder)
    {
        if (_folders.insert(folder).second && !_timer->isActive())
            _timer->start();
    }

    void remove(const std::string &path) { _folders.erase(path); }

    void stop()
    {
        _timer->stop();
        _folders.clear();
    }

private:
    QTimer *_timer;
    Guard _guard;
    Due _due;
    std::set<std::string> _folders;
};

// Lives on the watch's own thread: owns the snapshot of the tree and the two sources that tell
// it where to look again, and posts what it finds to the subscriber. When the watched folder
// goes, everything is dropped and the folder is looked for once a second; when it is back, it is
// watched and listed anew.
class WatchEngine : public QObject, private FolderSnapshot::Listener
{
public:
    WatchEngine(std::string root, WatchScope scope, std::shared_ptr<Delivery> delivery,
        NativeWatcherOptions options)
        : _root(std::move(root)),
          _scope(std::move(scope)),
          _delivery(std::move(delivery)),
          _options(options)
    { }

    void start()
    {
        guard([this] {
            _poller = std::make_unique<PollSource>(this, sourceGuard(),
                [this](const std::set<std::string> &folders) { refresh(folders, {}); });
            _settle = new QTimer(this);
            _settle->setSingleShot(true);
            _settle->setInterval(removalSettleWindow);
            QObject::connect(
                _settle, &QTimer::timeout, this, [this] { guard([this] { settled(); }); });
            _rootLook = new QTimer(this);
            _rootLook->setInterval(rootLookInterval);
            QObject::connect(
                _rootLook, &QTimer::timeout, this, [this] { guard([this] { lookForRoot(); }); });
            watchRoot();
        });
    }

private:
    Guard sourceGuard()
    {
        return [this](const std::function<void()> &body) { guard(body); };
    }

    // Sets up the platform's notification and takes the first listing, the starting point:
    // nothing in it is a change.
    void watchRoot()
    {
        openNotifier();
        FolderSnapshot::Listener *listener = this;
        _snapshot = std::make_unique<FolderSnapshot>(_root, listener, _scope);
        if (_notifier)
            _notifier->watchParentOf(_root);
        try {
            _snapshot->list();
        } catch (const Error &error) {
            if (isAbsent(_root))
                goGone();
            else
                fail(error.what());
            return;
        }
        if (_delivery->cancelled)
            return;
        if (std::exchange(_gone, false)) {
            post([](Delivery &delivery) {
                if (delivery.handlers.onBack)
                    guarded("watch " + delivery.root + " again", delivery.handlers.onBack);
            });
            return;
        }
        post([](Delivery &delivery) {
            if (delivery.handlers.onReady)
                guarded("start watching " + delivery.root, delivery.handlers.onReady);
        });
    }

    void openNotifier()
    {
        // Not called from a slot of theirs: the sources of an earlier round can go now.
        _retired.clear();
        _notifier.reset();
        _refusal = 0;
        if (_options.pollOnly)
            return;
        const ChangeSource::Changed changed
            = [this](std::set<std::string> folders, std::set<std::string> files) {
                  refresh(folders, files);
              };
        auto inotify = std::make_unique<InotifySource>(
            this, sourceGuard(), changed, _options.inotifyRefusal);
        if (inotify->isOpen()) {
            _notifier = std::move(inotify);
        } else if (inotify->openError() != ENOSYS) {
            // Linux without an inotify instance left: Qt's watcher would poll every folder and
            // file without a word, so the poll here does it for the folders, and says so.
            _refusal = inotify->openError();
            return;
        } else {
            _notifier = std::make_unique<NotifierSource>(this, sourceGuard(), changed);
        }
        _notifier->setLost([this] {
            post([](Delivery &delivery) {
                if (delivery.handlers.onChangesLost)
                    guarded("take in lost changes of " + delivery.root,
                        delivery.handlers.onChangesLost);
            });
        });
    }

    // Called by the sources, inside their guard.
    void refresh(const std::set<std::string> &folders, const std::set<std::string> &files)
    {
        if (_stopped || _gone || !_snapshot)
            return;
        if (!_snapshot->rootUnchanged()) {
            goGone();
            return;
        }
        std::vector<WatchEvent> events = _snapshot->rescan(folders, files);
        if (events.empty())
            return;
        // What was seen on the way is no news once the folder itself is gone.
        if (!_snapshot->rootUnchanged()) {
            goGone();
            return;
        }
        const bool removes = std::any_of(events.begin(), events.end(),
            [](const WatchEvent &event) { return event.kind == WatchEventKind::remove; });
        if (_held.empty() && !removes) {
            deliver(std::move(events));
            return;
        }
        // Whatever follows a held removal waits with it, so that events keep their order.
        const auto now = std::chrono::steady_clock::now();
        if (_held.empty())
            _heldSince = now;
        _held.insert(_held.end(), std::make_move_iterator(events.begin()),
            std::make_move_iterator(events.end()));
        if (now - _heldSince < removalHoldLimit)
            _settle->start();
    }

    void settled()
    {
        if (_stopped || _gone || !_snapshot)
            return;
        if (!_snapshot->rootUnchanged()) {
            goGone();
            return;
        }
        deliver(std::exchange(_held, {}));
    }

    // The folder went (or was replaced, which is looked at as its return): nothing is watched
    // until it is there again.
    void goGone()
    {
        if (_notifier) {
            _notifier->stop();
            _retired.push_back(std::move(_notifier));
        }
        _poller->stop();
        _snapshot.reset();
        _held.clear();
        _settle->stop();
        _rootLook->start();
        if (std::exchange(_gone, true))
            return;
        post([](Delivery &delivery) {
            if (delivery.handlers.onGone)
                guarded("report that " + delivery.root + " is gone", delivery.handlers.onGone);
        });
    }

    void lookForRoot()
    {
        if (_stopped || !isFolder(_root))
            return;
        _rootLook->stop();
        watchRoot();
    }

    void folderEntered(const std::string &folder) override
    {
        if (_stopped)
            return;
        errno = 0;
        if (!_notifier)
            poll(folder, _refusal);
        else if (!_notifier->watchFolder(folder))
            poll(folder, errno);
    }

    void filesEntered(const std::string &folder, const std::vector<std::string> &files) override
    {
        if (files.empty() || _stopped)
            return;
        errno = 0;
        if (!_notifier)
            poll(folder, _refusal);
        else if (!_notifier->watchFiles(files))
            poll(folder, errno);
    }

    // A folder the platform would not watch is compared once a second; the first one is told to
    // the subscriber (with the cause, where the platform gave one), since changes are then seen
    // late and a change undone within the second is not seen at all.
    void poll(const std::string &folder, int cause)
    {
        _poller->add(folder);
        if (_options.pollOnly || std::exchange(_pollingTold, true))
            return;
        std::string reason = "cannot watch " + folder;
        if (cause != 0)
            reason += ": " + refusalText(cause);
        post([reason](Delivery &delivery) {
            if (delivery.handlers.onPolling)
                guarded("report polling of " + delivery.root,
                    [&] { delivery.handlers.onPolling(reason); });
        });
    }

    void ignoredReached(const std::string &path) override
    {
        if (!_ignoredTold.insert(path).second)
            return;
        post([path](Delivery &delivery) {
            if (delivery.handlers.onIgnoredReached)
                guarded("report the ignored " + path,
                    [&] { delivery.handlers.onIgnoredReached(path); });
        });
    }

    void pathLeft(const std::string &path) override
    {
        if (_notifier)
            _notifier->unwatch(path);
        if (_poller)
            _poller->remove(path);
    }

    bool stopRequested() const override { return _delivery->cancelled; }

    void deliver(std::vector<WatchEvent> events)
    {
        if (events.empty())
            return;
        post([events = std::move(events)](Delivery &delivery) {
            for (const WatchEvent &event : events) {
                if (delivery.cancelled)
                    return;
                guarded(
                    std::string("handle ") + watchEventKindName(event.kind) + " of " + event.path,
                    [&] { delivery.handlers.onEvent(event); });
            }
        });
    }

    void fail(const std::string &message)
    {
        _stopped = true;
        if (_notifier)
            _notifier->stop();
        if (_poller)
            _poller->stop();
        if (_rootLook)
            _rootLook->stop();
        if (_settle)
            _settle->stop();
        post([message](Delivery &delivery) {
            delivery.ended = true;
            if (delivery.handlers.onError)
                guarded("handle the end of the watch of " + delivery.root,
                    [&] { delivery.handlers.onError(message); });
        });
    }

    // Code run by a slot of this thread: a failure there leaves the snapshot in doubt, so it
    // ends the watch.
    void guard(const std::function<void()> &code)
    {
        const std::string cause = guarded("watch " + _root, code);
        if (!cause.empty() && !_stopped)
            fail("cannot watch " + _root + ": " + cause);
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
    const WatchScope _scope;
    std::shared_ptr<Delivery> _delivery;
    const NativeWatcherOptions _options;
    std::unique_ptr<FolderSnapshot> _snapshot;
    std::unique_ptr<ChangeSource> _notifier;
    // Sources stopped when the folder went, kept until no slot of theirs can be running.
    std::vector<std::unique_ptr<ChangeSource>> _retired;
    std::unique_ptr<PollSource> _poller;
    QTimer *_rootLook = nullptr;
    // Events held back behind a removal, since the moment the first of them was.
    QTimer *_settle = nullptr;
    std::vector<WatchEvent> _held;
    std::chrono::steady_clock::time_point _heldSince;
    // Why no platform notification runs where one was expected (the kernel's error number).
    int _refusal = 0;
    bool _stopped = false;
    bool _gone = false;
    bool _pollingTold = false;
    std::set<std::string> _ignoredTold;
};

class NativeFolderWatch final : public FolderWatch
{
public:
    NativeFolderWatch(std::string folder, const WatchScope &scope, FolderWatchHandlers handlers,
        NativeWatcherOptions options)
        : _delivery(std::make_shared<Delivery>())
    {
        _delivery->handlers = std::move(handlers);
        _receiver = new QObject;
        _delivery->receiver = _receiver;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        _delivery->root = folder;
        auto *engine = new WatchEngine(std::move(folder), scope, _delivery, options);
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
    const std::string &folder, const WatchScope &scope, FolderWatchHandlers handlers)
{
    return std::make_unique<NativeFolderWatch>(folder, scope, std::move(handlers), _options);
}

} // namespace vyr
