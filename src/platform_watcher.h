#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform_watch_event.h"

// Recursive folder watching: which files below a folder appeared, changed or disappeared. Folders
// themselves are never reported: a new folder is one "add" per file in it, a removed one a
// "remove" per file it held. Consumers see the small FolderWatcher interface only, so tests can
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
    // The folder cannot be watched or listed (e.g. it vanished); no callback follows.
    std::function<void(const std::string &message)> onError;
    // The first listing is complete: changes from now on are reported. May be empty.
    std::function<void()> onReady;
    // The platform dropped notifications: everything was looked at again, but a change that left
    // a file's size and time as they were went unreported. May be empty.
    std::function<void()> onChangesLost;
    // Some folder is compared once a second instead of watched, for `reason` ("cannot watch
    // FOLDER: cause"): its changes come late, and one undone within the second not at all.
    // Told once per watch. May be empty.
    std::function<void(const std::string &reason)> onPolling;
};

class FolderWatcher
{
public:
    virtual ~FolderWatcher() = default;
    // Starts watching `folder`. The handlers run on the calling thread's event loop, never inside
    // watch() itself, and in the order of the changes.
    virtual std::unique_ptr<FolderWatch> watch(
        const std::string &folder, FolderWatchHandlers handlers)
        = 0;
};

// The platform's change notification (the kernel's folder events on Linux, QFileSystemWatcher on
// every folder and file elsewhere), with snapshot diffing to turn notifications into per-file
// events and a once-a-second poll of the folders whose watches the platform refused. The listing
// and diffing run on a thread of their own per watch.
class NativeFolderWatcher final : public FolderWatcher
{
public:
    // With `pollOnly`, every folder is compared once a second and no platform watch is set up:
    // for file systems that send no notifications (network and FUSE mounts).
    explicit NativeFolderWatcher(bool pollOnly = false) : _pollOnly(pollOnly) { }

    std::unique_ptr<FolderWatch> watch(
        const std::string &folder, FolderWatchHandlers handlers) override;

private:
    bool _pollOnly;
};

} // namespace vyr
