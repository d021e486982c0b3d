#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform_error.h"
#include "platform_file.h"

// One tool per output folder: a tool locks the folder itself before it reads or writes anything
// there and holds the lock for as long as it builds there. The lock is the kernel's (flock on the
// folder's descriptor), so it goes with its holder however that ends, a SIGKILL included, and it
// leaves no file in the folder or beside it.
namespace vyr {

// Who holds a folder's lock, as far as the system tells (Linux: /proc/locks and the holder's
// command line; elsewhere nothing).
struct FolderLockHolder
{
    enum class Kind { unknown, devCommand, buildCommand, window, otherProgram };
    Kind kind = Kind::unknown;
    // 0 when the system does not tell.
    std::int64_t pid = 0;

    bool operator==(const FolderLockHolder &) const = default;
};

// Whether this build of the tool can tell who holds a lock (and so names the holder's pid).
bool folderLockHoldersKnown();

// What a process is, told by its command line: "vyrkeep dev …", "vyrkeep build …", the window
// ("vyrkeep-dev-tool") or another program.
FolderLockHolder::Kind holderKindOfCommandLine(const std::vector<std::string> &arguments);

// An exclusive lock on a folder, held until it is released or dropped. Move-only. Its
// descriptor is closed on exec, so that no child (adb, an editor, a browser) keeps it.
class FolderLock
{
public:
    // Holds nothing.
    FolderLock() = default;

    // Takes the lock on the existing folder `folder` without waiting; nothing when another
    // holder has it. Throws Error "cannot lock FOLDER: cause" when the folder cannot be opened
    // or locked.
    static std::optional<FolderLock> tryTake(const std::string &folder);

    bool held() const { return _descriptor.get() >= 0; }
    const std::string &folder() const { return _folder; }
    void release() { _descriptor.reset(); }

private:
    FolderLock(std::string folder, FileDescriptor descriptor)
        : _folder(std::move(folder)), _descriptor(std::move(descriptor))
    { }

    std::string _folder;
    FileDescriptor _descriptor;
};

// Who holds the lock on `folder` now; `Kind::unknown` when nobody does or the system does not
// tell.
FolderLockHolder folderLockHolder(const std::string &folder);

// "The dev output folder is in use by vyrkeep dev (pid 4242): stop it, or close its window,
// then build again": `folderName` is in use by `holder`, what ends that use, and `then`, what
// follows once it has ended ("then build again").
std::string folderInUseText(
    std::string_view folderName, const FolderLockHolder &holder, std::string_view then);

// Another tool holds the folder: its message is folderInUseText's.
class FolderInUse : public Error
{
public:
    FolderInUse(const std::string &text, FolderLockHolder holder) : Error(text), _holder(holder) { }
    const FolderLockHolder &holder() const { return _holder; }

private:
    FolderLockHolder _holder;
};

// Takes the lock on the existing folder `folder`, or throws FolderInUse, whose message says
// that `folderName` is in use, by whom and what to do ("… then build again").
FolderLock lockFolder(const std::string &folder, std::string_view folderName);

// Waits on a thread of its own until the lock on `folder` can be taken and hands it to `taken`,
// on that thread. Nothing tells a waiter that a holder has ended (a blocked flock could not be
// called off), so the lock is tried again five times a second. `failed` hears why the wait
// ended without the lock (the folder can no longer be opened). Dropping the wait stops it at
// once.
class FolderLockWait
{
public:
    FolderLockWait(std::string folder, std::function<void(FolderLock)> taken,
        std::function<void(const std::string &error)> failed);
    ~FolderLockWait();
    FolderLockWait(const FolderLockWait &) = delete;
    FolderLockWait &operator=(const FolderLockWait &) = delete;

private:
    std::jthread _thread;
};

} // namespace vyr
