#include "platform_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_error.h"
#include "platform_linux.h"

#if VYR_LINUX_CALLS
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

// The renames that swap two names or refuse to replace one are Linux's renameat2 and macOS's
// renamex_np. VYR_PORTABLE_POSIX builds the plain-rename path that every other system takes, so
// that it is compiled and tested on Linux too.
#if defined(VYR_PORTABLE_POSIX)
#define VYR_RENAME_PLAIN 1
#elif defined(__APPLE__)
#define VYR_RENAME_APPLE 1
#elif VYR_LINUX_CALLS && defined(RENAME_EXCHANGE) && defined(RENAME_NOREPLACE)
#define VYR_RENAME_LINUX 1
#else
#define VYR_RENAME_PLAIN 1
#endif

namespace vyr {

namespace {

std::string errnoText(int error)
{
    return std::strerror(error);
}

// Each rename returns 0 or the errno of its failure; ENOTSUP where the system has no such call.

// Exchanges the two names, both of which must exist.
int renameSwapping(const std::string &from, const std::string &to)
{
#if defined(VYR_RENAME_LINUX)
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0 ? 0
                                                                                           : errno;
#elif defined(VYR_RENAME_APPLE)
    return ::renamex_np(from.c_str(), to.c_str(), RENAME_SWAP) == 0 ? 0 : errno;
#else
    (void)from;
    (void)to;
    return ENOTSUP;
#endif
}

// Renames `from` to `to` only where `to` does not exist (EEXIST otherwise).
int renameWithoutReplacing(const std::string &from, const std::string &to)
{
#if defined(VYR_RENAME_LINUX)
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                            : errno;
#elif defined(VYR_RENAME_APPLE)
    return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0 ? 0 : errno;
#else
    (void)from;
    (void)to;
    return ENOTSUP;
#endif
}

int renamePlainly(const std::string &from, const std::string &to)
{
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A folder itself, not a link to one.
bool isRealFolder(const std::string &path)
{
    struct stat info
    { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::int64_t nanoseconds(const struct timespec &time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileStatus statusOf(const struct stat &info)
{
    FileStatus status;
    status.kind = S_ISREG(info.st_mode) ? FileKind::file
        : S_ISDIR(info.st_mode)         ? FileKind::folder
                                        : FileKind::other;
    status.identity = FileIdentity::of(info);
    status.links = static_cast<std::uint64_t>(info.st_nlink);
    return status;
}

// Writes all of `bytes` to a new file at `path`; returns 0 or the errno of the failure, with
// the file removed.
int writeNewFile(const std::string &path, std::string_view bytes, bool durable)
{
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return errno;
    auto failed = [&](int error) {
        fd.reset();
        ::unlink(path.c_str());
        return error;
    };
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return failed(errno);
        }
        written += static_cast<size_t>(count);
    }
    if (durable && ::fsync(fd.get()) != 0)
        return failed(errno);
    // A full disk may show only when the data leaves the cache, which close reports.
    if (::close(fd.release()) != 0)
        return failed(errno);
    return 0;
}

} // namespace

FileDescriptor::~FileDescriptor()
{
    if (_fd >= 0)
        ::close(_fd);
}

std::string readFile(const std::string &path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw Error("cannot read " + path + ": " + errnoText(errno));
    struct stat info
    { };
    if (::fstat(fd.get(), &info) != 0)
        throw Error("cannot read " + path + ": " + errnoText(errno));
    if (S_ISDIR(info.st_mode))
        throw Error("cannot read " + path + ": " + errnoText(EISDIR));
    // One byte more than the length the file had, so that the end shows without a second
    // buffer; a file that grows meanwhile is read on in larger steps.
    std::string content;
    size_t capacity = static_cast<size_t>(std::max<off_t>(info.st_size, 0)) + 1;
    size_t filled = 0;
    for (;;) {
        content.resize(capacity);
        const ssize_t count = ::read(fd.get(), content.data() + filled, capacity - filled);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw Error("cannot read " + path + ": " + errnoText(errno));
        }
        if (count == 0)
            break;
        const bool shortRead = static_cast<size_t>(count) < capacity - filled;
        filled += static_cast<size_t>(count);
        // A regular file's short read is its end: no second call needed to learn it.
        if (shortRead && S_ISREG(info.st_mode))
            break;
        if (filled == capacity)
            capacity *= 2;
    }
    content.resize(filled);
    return content;
}

std::string temporarySiblingOf(const std::string &path)
{
    thread_local std::mt19937_64 random { std::random_device {}() };
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + suffix;
}

bool isTemporaryName(std::string_view name)
{
    // "." NAME "." 16 hex digits ".tmp", NAME not empty.
    constexpr std::string_view suffix = ".tmp";
    constexpr size_t digits = 16;
    if (name.size() < 2 + 1 + digits + suffix.size() || name.front() != '.'
        || !name.ends_with(suffix))
        return false;
    const std::string_view tail = name.substr(name.size() - suffix.size() - digits - 1, digits + 1);
    if (tail.front() != '.')
        return false;
    return std::all_of(tail.begin() + 1, tail.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

PendingFile::PendingFile(std::string target, std::string_view bytes, bool durable)
    : _target(std::move(target)), _temporary(temporarySiblingOf(_target)), _size(bytes.size())
{
    write(bytes, durable);
}

PendingFile PendingFile::underFinalName(std::string target, std::string_view bytes)
{
    PendingFile file;
    file._target = std::move(target);
    file._temporary = file._target;
    file._size = bytes.size();
    file._direct = true;
    const int error = file.tryWrite(bytes, false);
    if (error == EEXIST) {
        // Taken by another file of the same name: this one waits under a temporary name.
        file._direct = false;
        file._temporary = temporarySiblingOf(file._target);
        file.write(bytes, false);
    } else if (error != 0) {
        file._temporary.clear();
        throw Error("cannot write " + file._target + ": " + errnoText(error));
    }
    return file;
}

int PendingFile::tryWrite(std::string_view bytes, bool durable)
{
    // The parent usually exists: try first, make folders only when the write says they are
    // missing (ENOENT) or that a file stands where one should be (ENOTDIR), which
    // create_directories then names.
    const int error = writeNewFile(_temporary, bytes, durable);
    if (error != ENOENT && error != ENOTDIR)
        return error;
    try {
        makeFolder(std::filesystem::path(_target).parent_path().string());
    } catch (...) {
        _temporary.clear();
        throw;
    }
    return writeNewFile(_temporary, bytes, durable);
}

void PendingFile::write(std::string_view bytes, bool durable)
{
    if (const int error = tryWrite(bytes, durable); error != 0) {
        _temporary.clear();
        throw Error("cannot write " + _target + ": " + errnoText(error));
    }
}

PendingFileWriter::PendingFileWriter(std::string target) : _target(std::move(target)) { }

void PendingFileWriter::open()
{
    _temporary = temporarySiblingOf(_target);
    auto create = [&] {
        _fd = FileDescriptor(
            ::open(_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        return _fd.get() >= 0 ? 0 : errno;
    };
    int error = create();
    if (error == ENOENT || error == ENOTDIR) {
        makeFolder(std::filesystem::path(_target).parent_path().string());
        error = create();
    }
    if (error != 0) {
        _temporary.clear();
        throw Error("cannot write " + _target + ": " + errnoText(error));
    }
}

PendingFileWriter::~PendingFileWriter()
{
    if (_temporary.empty())
        return;
    _fd.reset();
    ::unlink(_temporary.c_str());
}

void PendingFileWriter::writeAt(std::uint64_t offset, std::string_view bytes)
{
    if (_temporary.empty())
        open();
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::pwrite(_fd.get(), bytes.data() + written, bytes.size() - written,
            static_cast<off_t>(offset + written));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw Error("cannot write " + _target + ": " + errnoText(errno));
        }
        written += static_cast<size_t>(count);
    }
    _size = std::max<std::uint64_t>(_size, offset + bytes.size());
}

PendingFile PendingFileWriter::finish()
{
    if (_temporary.empty())
        open();
    // A full disk may show only when the data leaves the cache, which close reports.
    if (::close(_fd.release()) != 0)
        throw Error("cannot write " + _target + ": " + errnoText(errno));
    return PendingFile(_target, std::exchange(_temporary, {}), _size);
}

PendingFile::PendingFile(PendingFile &&other) noexcept
    : _target(std::move(other._target)),
      _temporary(std::exchange(other._temporary, {})),
      _size(other._size),
      _direct(other._direct)
{ }

PendingFile &PendingFile::operator=(PendingFile &&other) noexcept
{
    if (this != &other) {
        discard();
        _target = std::move(other._target);
        _temporary = std::exchange(other._temporary, {});
        _size = other._size;
        _direct = other._direct;
    }
    return *this;
}

PendingFile::~PendingFile()
{
    discard();
}

void PendingFile::discard() noexcept
{
    if (!_temporary.empty())
        ::unlink(_temporary.c_str());
    _temporary.clear();
}

// Where the target exists, the two are swapped and the old content unlinked: ext4 flushes a file
// renamed over another one (its "replace via rename" heuristic), which made rebuilds of many
// small files several times slower. Readers see the old or the new file at every moment, as with
// a plain rename. Where the system cannot swap, a plain rename does the same, flush included.
void PendingFile::commit(bool targetIsLikelyNew)
{
    if (_direct) {
        _temporary.clear();
        return;
    }
    auto fail = [&](int error) {
        discard();
        throw Error("cannot write " + _target + ": " + errnoText(error));
    };
    if (targetIsLikelyNew && renameWithoutReplacing(_temporary, _target) == 0) {
        _temporary.clear();
        return;
    }
    const int swapError = renameSwapping(_temporary, _target);
    if (swapError == 0) {
        // The old target now has the temporary name. A folder (which unlink refuses: EISDIR on
        // Linux, EPERM on macOS) goes back: only files are replaced.
        if (::unlink(_temporary.c_str()) != 0 && isRealFolder(_temporary)) {
            renameSwapping(_temporary, _target);
            fail(EISDIR);
        }
        _temporary.clear();
        return;
    }
    // No target to swap with, or a file system or system that cannot swap.
    if (swapError != ENOENT && swapError != EINVAL && swapError != ENOSYS && swapError != ENOTSUP)
        fail(swapError);
    if (const int error = renamePlainly(_temporary, _target); error != 0)
        fail(error);
    _temporary.clear();
}

ReplacementJournal::~ReplacementJournal()
{
    if (!_finished)
        rollBack();
}

void ReplacementJournal::put(PendingFile &file, bool targetIsLikelyNew)
{
    const std::string &target = file._target;
    const std::string &temporary = file._temporary;
    auto fail = [&](int error) {
        file.discard();
        throw Error("cannot write " + target + ": " + errnoText(error));
    };
    auto done = [&](Step step, std::string aside) {
        _entries.push_back({ step, target, std::move(aside) });
        file._temporary.clear();
    };
    if (file._direct)
        return done(Step::added, {});
    if (targetIsLikelyNew && renameWithoutReplacing(temporary, target) == 0)
        return done(Step::added, {});
    const int swapError = renameSwapping(temporary, target);
    if (swapError == 0) {
        // The old target now has the temporary name, until finish() unlinks it. Only files are
        // replaced: a folder goes back.
        if (isRealFolder(temporary)) {
            renameSwapping(temporary, target);
            fail(EISDIR);
        }
        return done(Step::replaced, temporary);
    }
    if (swapError == ENOENT) {
        if (const int error = renamePlainly(temporary, target); error != 0)
            fail(error);
        return done(Step::added, {});
    }
    if (swapError != EINVAL && swapError != ENOSYS && swapError != ENOTSUP)
        fail(swapError);
    // No swap here: the old file keeps a second name, which the rename leaves behind.
    const std::string backup = temporarySiblingOf(target);
    if (::link(target.c_str(), backup.c_str()) == 0) {
        if (const int error = renamePlainly(temporary, target); error != 0) {
            ::unlink(backup.c_str());
            fail(error);
        }
        return done(Step::replacedByLink, backup);
    }
    const int linkError = errno;
    if (linkError == ENOENT) {
        if (const int error = renamePlainly(temporary, target); error != 0)
            fail(error);
        return done(Step::added, {});
    }
    if (isRealFolder(target))
        fail(EISDIR);
    // A file system without hard links: the old file is renamed aside first.
    if (const int error = renamePlainly(target, backup); error != 0)
        fail(error);
    if (const int error = renamePlainly(temporary, target); error != 0) {
        renamePlainly(backup, target);
        fail(error);
    }
    done(Step::replacedByLink, backup);
}

void ReplacementJournal::putFolder(const std::string &staged, const std::string &target)
{
    int error = renameWithoutReplacing(staged, target);
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP)
        error = isMissing(target) ? renamePlainly(staged, target) : EEXIST;
    if (error != 0)
        throw Error("cannot write " + target + ": " + errnoText(error));
    _entries.push_back({ Step::folderPut, target, staged });
}

void ReplacementJournal::swapFolder(const std::string &staged, const std::string &target)
{
    const int error = renameSwapping(staged, target);
    if (error == 0) {
        _entries.push_back({ Step::folderSwapped, target, staged });
        return;
    }
    if (error != ENOENT && error != EINVAL && error != ENOSYS && error != ENOTSUP)
        throw Error("cannot write " + target + ": " + errnoText(error));
    if (error != ENOENT)
        remove(target);
    putFolder(staged, target);
}

void ReplacementJournal::remove(const std::string &path)
{
    const std::string aside = temporarySiblingOf(path);
    const int error = renamePlainly(path, aside);
    if (error == ENOENT)
        return;
    if (error != 0)
        throw Error("cannot delete " + path + ": " + errnoText(error));
    _entries.push_back({ Step::removed, path, aside });
}

void ReplacementJournal::rollBack() noexcept
{
    for (auto entry = _entries.rbegin(); entry != _entries.rend(); ++entry) {
        switch (entry->step) {
        case Step::added:
            ::unlink(entry->target.c_str());
            break;
        case Step::replaced:
        case Step::replacedByLink:
        case Step::removed:
            renamePlainly(entry->aside, entry->target);
            break;
        case Step::folderPut:
            renamePlainly(entry->target, entry->aside);
            break;
        case Step::folderSwapped:
            renameSwapping(entry->aside, entry->target);
            break;
        }
    }
    _entries.clear();
    _finished = true;
}

namespace {

// Unlinking a large file costs the freeing of its blocks, milliseconds for tens of megabytes,
// while the name it frees is all that anyone waits for. A file that is still open loses its name
// at the unlink and its blocks only at the last close: a large one's close is left to a thread of
// its own.
void unlinkAside(const std::string &path) noexcept
{
    constexpr off_t largeFile = 8 * 1024 * 1024;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info
    { };
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= largeFile
        && ::unlink(path.c_str()) == 0) {
        try {
            std::thread([fd] { ::close(fd); }).detach();
        } catch (const std::system_error &) {
            ::close(fd);
        }
        return;
    }
    if (fd >= 0)
        ::close(fd);
    ::unlink(path.c_str());
}

} // namespace

void ReplacementJournal::finish() noexcept
{
    for (const Entry &entry : _entries) {
        if (entry.step == Step::replaced || entry.step == Step::replacedByLink) {
            unlinkAside(entry.aside);
        } else if (entry.step == Step::removed) {
            if (::unlink(entry.aside.c_str()) != 0 && isRealFolder(entry.aside)) {
                std::error_code ignored;
                std::filesystem::remove_all(entry.aside, ignored);
            }
        }
    }
    _entries.clear();
    _finished = true;
}

void writeFileAtomically(const std::string &path, std::string_view bytes, bool durable)
{
    PendingFile(path, bytes, durable).commit();
}

FileIdentity FileIdentity::of(const struct stat &info)
{
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::int64_t>(info.st_size);
#ifdef __APPLE__
    identity.modifiedNs = nanoseconds(info.st_mtimespec);
    identity.changedNs = nanoseconds(info.st_ctimespec);
#else
    identity.modifiedNs = nanoseconds(info.st_mtim);
    identity.changedNs = nanoseconds(info.st_ctim);
#endif
    return identity;
}

FileStatus fileStatus(const std::string &path)
{
    struct stat info
    { };
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    if (!S_ISLNK(info.st_mode))
        return statusOf(info);
    if (::stat(path.c_str(), &info) != 0)
        return {};
    FileStatus status = statusOf(info);
    status.throughLink = true;
    return status;
}

FileStatus descriptorStatus(int descriptor)
{
    struct stat info
    { };
    if (::fstat(descriptor, &info) != 0)
        return {};
    return statusOf(info);
}

std::optional<FileIdentity> identityAt(const std::string &path)
{
    struct stat info
    { };
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileIdentity::of(info);
}

bool isFile(const std::string &path)
{
    struct stat info
    { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const std::string &path)
{
    struct stat info
    { };
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isMissing(const std::string &path)
{
    struct stat info
    { };
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool isAtOrBelow(const std::string &path, const std::string &folder)
{
    return path.starts_with(folder)
        && (path.size() == folder.size() || path[folder.size()] == '/' || folder == "/");
}

std::string canonicalPath(const std::string &path)
{
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    std::string result
        = error ? std::filesystem::path(path).lexically_normal().string() : canonical.string();
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

void removeTree(const std::string &path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        throw Error("cannot delete " + path + ": " + error.message());
}

void makeFolder(const std::string &path)
{
    std::error_code error;
    if (!path.empty())
        std::filesystem::create_directories(path, error);
    if (error)
        throw Error("cannot create folder " + path + ": " + error.message());
}

void removeEmptyFolder(const std::string &path) noexcept
{
    ::rmdir(path.c_str());
}

FileDescriptor openForReading(const std::string &path)
{
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

namespace {

EntryKind kindOf(const struct stat &info)
{
    return S_ISREG(info.st_mode) ? EntryKind::file
        : S_ISDIR(info.st_mode)  ? EntryKind::folder
                                 : EntryKind::other;
}

} // namespace

struct FolderReader::Handle
{
    DIR *folder;
};

FolderReader::FolderReader(const std::string &folder) : _folder(folder)
{
    DIR *handle = ::opendir(folder.c_str());
    if (!handle)
        throw Error("cannot list " + folder + ": " + errnoText(errno));
    _handle = std::make_unique<Handle>(Handle { handle });
}

FolderReader::~FolderReader()
{
    ::closedir(_handle->folder);
}

std::optional<FolderEntry> FolderReader::next()
{
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(_handle->folder);
        if (!entry) {
            if (errno != 0)
                throw Error("cannot list " + _folder + ": " + errnoText(errno));
            return std::nullopt;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        FolderEntry result { entry->d_name };
        unsigned char type = entry->d_type;
        struct stat info
        { };
        // Some file systems give no type: the entry itself is looked at first.
        if (type == DT_UNKNOWN
            && ::fstatat(descriptor(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode))
                type = DT_LNK;
            else
                result.kind = kindOf(info);
        }
        if (type == DT_REG) {
            result.kind = EntryKind::file;
        } else if (type == DT_DIR) {
            result.kind = EntryKind::folder;
        } else if (type == DT_LNK) {
            result.throughLink = true;
            if (::fstatat(descriptor(), entry->d_name, &info, 0) == 0)
                result.kind = kindOf(info);
        }
        return result;
    }
}

int FolderReader::descriptor() const
{
    return ::dirfd(_handle->folder);
}

FileStatus FolderReader::status() const
{
    return descriptorStatus(descriptor());
}

bool listsInNameOrder(const std::string &folder)
{
#if VYR_LINUX_CALLS
    // An ext4 folder lists in the order of its names' hashes once it has an index, which it
    // keeps from then on.
    constexpr long ext4Magic = 0xEF53;
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statfs system
    { };
    int flags = 0;
    return fd.get() >= 0 && ::fstatfs(fd.get(), &system) == 0
        && static_cast<long>(system.f_type) == ext4Magic
        && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_INDEX_FL) != 0;
#else
    (void)folder;
    return false;
#endif
}

bool foldersListByNamesAlone(const std::string &path)
{
#if VYR_LINUX_CALLS
    constexpr long ext4Magic = 0xEF53;
    std::filesystem::path existing = path.empty() ? "." : path;
    struct statfs system
    { };
    while (::statfs(existing.c_str(), &system) != 0) {
        if (errno != ENOENT || !existing.has_relative_path())
            return false;
        existing = existing.has_parent_path() ? existing.parent_path() : ".";
    }
    return static_cast<long>(system.f_type) == ext4Magic;
#else
    (void)path;
    return false;
#endif
}

std::vector<FolderEntry> listFolder(const std::string &folder)
{
    FolderReader reader(folder);
    std::vector<FolderEntry> entries;
    while (std::optional<FolderEntry> entry = reader.next())
        entries.push_back(std::move(*entry));
    return entries;
}

std::vector<FolderEntry> listFolderQuietly(const std::string &folder)
{
    try {
        return listFolder(folder);
    } catch (const Error &) {
        return {};
    }
}

bool addLink(const std::string &file, const std::string &link)
{
    return ::link(file.c_str(), link.c_str()) == 0;
}

std::vector<std::pair<std::uint64_t, std::string>> listPositions(const std::string &folder)
{
    DIR *handle = ::opendir(folder.c_str());
    if (!handle)
        throw Error("cannot list " + folder + ": " + errnoText(errno));
    const std::unique_ptr<DIR, int (*)(DIR *)> closing(handle, ::closedir);
    std::vector<std::pair<std::uint64_t, std::string>> entries;
    for (;;) {
        const long position = ::telldir(handle);
        errno = 0;
        const dirent *entry = ::readdir(handle);
        if (!entry) {
            if (errno != 0)
                throw Error("cannot list " + folder + ": " + errnoText(errno));
            return entries;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.emplace_back(static_cast<std::uint64_t>(position), entry->d_name);
    }
}

} // namespace vyr
