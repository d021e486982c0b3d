/*
 * Guards a folder with an exclusive flock on the folder itself and, when the lock is taken
 * already, looks up who holds it. FolderLock::tryTake is the one place that locks: it gives the
 * lock, nothing when somebody else has it, or an Error for other failures. lockFolder turns a
 * refusal into a FolderInUse that names the holder, while FolderLockWait keeps trying on a thread
 * of its own. The holder comes from /proc/locks and that process's command line, so it is a
 * snapshot that may be outdated when it is used; flock alone decides who gets the lock.
 */
#include "platform_folder_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_linux.h"

#if VYR_LINUX_CALLS
#include <sys/sysmacros.h>
#endif

namespace vyr {

namespace {

#if VYR_LINUX_CALLS

// A file under /proc, read whole; empty when it cannot be read (the process has ended).
std::string readProcFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // Copies to the end of the stream instead of asking for a size first, since files under /proc
    // report a size of 0.
    text << file.rdbuf();
    return text.str();
}

FolderLockHolder::Kind kindOfProcess(std::int64_t pid)
{
    const std::string commandLine = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    // Each argument ends with a NUL: "vyrkeep\0dev\0" gives [0, 7) and [8, 11), then start is 12,
    // the size, and the loop ends. The min covers a last argument without its NUL.
    for (std::size_t start = 0; start < commandLine.size();) {
        const std::size_t end = std::min(commandLine.find('\0', start), commandLine.size());
        arguments.push_back(commandLine.substr(start, end - start));
        start = end + 1;
    }
    return holderKindOfCommandLine(arguments);
}

// The pid that /proc/locks gives for the flock on the file `device`:`inode`, or 0. Its lines
// read "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953553 0 EOF", the device's major and minor
// number in hex; a waiter's line has "->" after its number and holds nothing.
std::int64_t flockHolderPid(std::uint64_t device, std::uint64_t inode)
{
    std::istringstream locks(readProcFile("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, type, mode, access, file;
        std::int64_t pid = 0;
        // On a waiter's line the second field is "->", so the comparison below drops it along with
        // the other lock types.
        fields >> number >> type;
        if (type != "FLOCK")
            continue;
        if (!(fields >> mode >> access >> pid >> file))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long node = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &node) != 3)
            continue;
        // The inode number is unique only within one file system, so the device must match too:
        // "fe:00" is put together as makedev(254, 0) before it is compared.
        if (makedev(major, minor) == device && node == inode && pid > 0)
            return pid;
    }
    return 0;
}

#endif

} // namespace

bool folderLockHoldersKnown()
{
    return VYR_LINUX_CALLS != 0;
}

FolderLockHolder::Kind holderKindOfCommandLine(const std::vector<std::string> &arguments)
{
    using Kind = FolderLockHolder::Kind;
    if (arguments.empty())
        return Kind::otherProgram;
    // Without a "/" rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    const std::string program = arguments[0].substr(arguments[0].rfind('/') + 1);
    if (program == "vyrkeep-dev-tool")
        return Kind::window;
    if (program != "vyrkeep")
        return Kind::otherProgram;
    // The subcommand is always the first argument.
    if (arguments.size() > 1 && arguments[1] == "dev")
        return Kind::devCommand;
    if (arguments.size() > 1 && arguments[1] == "build")
        return Kind::buildCommand;
    return Kind::otherProgram;
}

std::optional<FolderLock> FolderLock::tryTake(const std::string &folder)
{
    // Reads errno when called, so it must be called straight after the call that failed.
    const auto failure
        = [&] { return Error("cannot lock " + folder + ": " + std::strerror(errno)); };
    for (;;) {
        // Opened afresh on each round, because the name may lead to another folder by then. A
        // flock belongs to the open file, so a second open conflicts even within one process;
        // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and prolonging
        // the lock.
        FileDescriptor descriptor(
            ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        if (descriptor.get() < 0)
            throw failure();
        int result;
        do
            result = ::flock(descriptor.get(), LOCK_EX | LOCK_NB);
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            if (errno == EWOULDBLOCK)
                return std::nullopt;
            throw failure();
        }
        // The holder before may have removed or replaced the folder between the open and the
        // lock (a waiter's open comes first, then the holder's rm -r and release): a lock on a
        // folder that is gone guards nothing.
        struct stat locked;
        struct stat named;
        if (::fstat(descriptor.get(), &locked) != 0 || ::stat(folder.c_str(), &named) != 0)
            throw failure();
        // On a mismatch the descriptor closes at the end of this round, which drops the useless
        // lock, and the next round opens the folder now at that name.
        if (locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
            return FolderLock(folder, std::move(descriptor));
    }
}

FolderLockHolder folderLockHolder(const std::string &folder)
{
#if VYR_LINUX_CALLS
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0)
        return {};
    const std::int64_t pid = flockHolderPid(info.st_dev, info.st_ino);
    if (pid == 0)
        return {};
    return { kindOfProcess(pid), pid };
#else
    (void)folder;
    return {};
#endif
}

std::string folderInUseText(
    std::string_view folderName, const FolderLockHolder &holder, std::string_view then)
{
    using Kind = FolderLockHolder::Kind;
    const std::string pid = " (pid " + std::to_string(holder.pid) + ")";
    std::string who;
    std::string_view stop;
    switch (holder.kind) {
    case Kind::devCommand:
        who = "vyrkeep dev" + pid;
        stop = "stop it, or close its window";
        break;
    case Kind::buildCommand:
        who = "vyrkeep build" + pid;
        stop = "let it end, or stop it";
        break;
    case Kind::window:
        who = "the Vyrkeep Dev Tool window" + pid;
        stop = "close that window";
        break;
    case Kind::otherProgram:
        who = "another program" + pid;
        stop = "stop it";
        break;
    case Kind::unknown:
        who = "another vyrkeep or Vyrkeep Dev Tool window";
        stop = "stop it, or close its window";
        break;
    }
    return std::string(folderName) + " is in use by " + who + ": " + std::string(stop) + ", "
        + std::string(then);
}

FolderLock lockFolder(const std::string &folder, std::string_view folderName)
{
    // A holder that ends between the attempt and the look at who holds it leaves the folder
    // free: try again rather than name nobody.
    for (int attempt = 0;; ++attempt) {
        if (std::optional<FolderLock> lock = FolderLock::tryTake(folder))
            return std::move(*lock);
        const FolderLockHolder holder = folderLockHolder(folder);
        // At most three attempts, without a pause between them; where holders can never be known,
        // the first refusal throws.
        if (holder.kind != FolderLockHolder::Kind::unknown || !folderLockHoldersKnown()
            || attempt == 2)
            throw FolderInUse(folderInUseText(folderName, holder, "then build again"), holder);
    }
}

FolderLockWait::FolderLockWait(std::string folder, std::function<void(FolderLock)> taken,
    std::function<void(const std::string &)> failed)
    : _thread([folder = std::move(folder), taken = std::move(taken), failed = std::move(failed)](
                  std::stop_token stop) {
          // Guards no shared data: it is here only because the condition variable needs a lock to
          // wait with.
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock guard(mutex);
          while (!stop.stop_requested()) {
              try {
                  if (std::optional<FolderLock> lock = FolderLock::tryTake(folder)) {
                      taken(std::move(*lock));
                      return;
                  }
              } catch (const Error &error) {
                  failed(error.what());
                  return;
              }
              // The predicate is never true, so the wait ends after 200 ms or as soon as a stop is
              // requested. Polling keeps the thread stoppable, which a blocking flock would not.
              wake.wait_for(guard, stop, std::chrono::milliseconds(200), [] { return false; });
          }
      })
{ }

FolderLockWait::~FolderLockWait() = default;

} // namespace vyr
