#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform_folder_snapshot.h"
#include "platform_watch_event.h"

// Folder watching: which files in scope below a folder appeared, changed or disappeared. Folders
// themselves are never reported: a new folder is one "add" per file in it, a removed one a
// "remove" per file it held. A watch outlives its folder: when the folder goes, it looks for it
// until it is back. Consumers see the small FolderWatcher interface only, so tests can
// substitute their own source of events.
namespace vyr {

// A running watch. Cancelling it (or destroying it) stops every further callback at once.
class FolderWatch
{
public:
    virtual ~FolderWatch() = default;
    virtual void cancel() = 0;
};

// A handler that throws costs a console line "cannot handle ...: cause"; the watch goes on.
struct FolderWatchHandlers
{
    std::function<void(const WatchEvent &)> onEvent;
    // The folder cannot be watched or listed ("cannot watch FOLDER: cause": not a folder, not
    // readable); no callback follows.
    std::function<void(const std::string &message)> onError;
    // The first listing is complete: changes from now on are reported. May be empty.
    std::function<void()> onReady;
    // The folder is not there (deleted, renamed away, or missing from the start): nothing is
    // reported until it is back, and it is looked for once a second. May be empty.
    std::function<void()> onGone;
    // The folder is there again and has been listed anew: changes from now on are reported, but
    // what changed while it was gone is not. May be empty.
    std::function<void()> onBack;
    // The platform dropped notifications: everything was looked at again, but a change that left
    // a file's size and time as they were went unreported. May be empty.
    std::function<void()> onChangesLost;
    // Some folder is compared once a second instead of watched, for `reason` ("cannot watch
    // FOLDER: cause"): its changes come late, and one undone within the second not at all.
    // Told once per watch. May be empty.
    std::function<void(const std::string &reason)> onPolling;
    // A folder or file in scope leads into an ignored folder (through a link), so its changes go
    // unreported. Told once per path and watch. May be empty.
    std::function<void(const std::string &path)> onIgnoredReached;
};

class FolderWatcher
{
public:
    virtual ~FolderWatcher() = default;
    // Starts watching what `scope` covers below `folder`. The handlers run on the calling
    // thread's event loop, never inside watch() itself, and in the order of the changes.
    virtual std::unique_ptr<FolderWatch> watch(
        const std::string &folder, const WatchScope &scope, FolderWatchHandlers handlers)
        = 0;
};

struct NativeWatcherOptions
{
    // Every folder is compared once a second and no platform watch is set up: for file systems
    // that send no notifications (network and FUSE mounts).
    bool pollOnly = false;
    // A seam for tests: opening the kernel's change queue fails with this error number, as it
    // does with EMFILE once the user's inotify instances are used up.
    int inotifyRefusal = 0;
};

// The platform's change notification (the kernel's folder events on Linux, QFileSystemWatcher on
// every folder and file elsewhere), with snapshot diffing to turn notifications into per-file
// events and a once-a-second poll of the folders whose watches the platform refused (of every
// folder, where Linux has no inotify instance left). The listing and diffing run on a thread of
// their own per watch.
class NativeFolderWatcher final : public FolderWatcher
{
public:
    explicit NativeFolderWatcher(NativeWatcherOptions options = {}) : _options(options) { }
    explicit NativeFolderWatcher(bool pollOnly) : _options { pollOnly, 0 } { }

    std::unique_ptr<FolderWatch> watch(
        const std::string &folder, const WatchScope &scope, FolderWatchHandlers handlers) override;

private:
    NativeWatcherOptions _options;
};

} // namespace vyr
