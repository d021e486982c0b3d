#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include <QStandardPaths>
#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyr {

namespace {

class SystemClock final : public Clock
{
public:
    std::chrono::system_clock::time_point now() const override
    {
        return std::chrono::system_clock::now();
    }
};

std::string errnoText(int error)
{
    return std::strerror(error);
}

// Closes a descriptor on every path out of a scope.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : _fd(fd) { }
    ~FileDescriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return _fd; }
    int release()
    {
        int fd = _fd;
        _fd = -1;
        return fd;
    }

private:
    int _fd;
};

void createParentFolders(const std::string &path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty())
        return;
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
        throw Error("cannot create folder " + parent.string() + ": " + error.message());
}

std::string temporarySiblingOf(const std::string &path)
{
    thread_local std::mt19937_64 random { std::random_device {}() };
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
    const std::filesystem::path target(path);
    return (target.parent_path() / ("." + target.filename().string() + suffix)).string();
}

// Puts `temporary` in the place of `target`. Where the target exists, the two are swapped and
// the old content unlinked afterwards: ext4 flushes a file that is renamed over another one
// (its "replace via rename" heuristic), which made rebuilds of many small files several times
// slower. Readers see the old or the new file at every moment, as with a plain rename.
template<typename Fail>
void replaceWith(const std::string &temporary, const std::string &target, Fail fail)
{
#ifdef RENAME_EXCHANGE
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat info
        { };
        // A folder swapped into the temporary name goes back: only files are replaced.
        if (::lstat(temporary.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
            fail(EISDIR);
        }
        ::unlink(temporary.c_str());
        return;
    }
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        fail(errno);
#endif
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        fail(errno);
}

} // namespace

const Clock &systemClock()
{
    static const SystemClock clock;
    return clock;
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

void writeFileAtomically(const std::string &path, std::string_view bytes, bool durable)
{
    createParentFolders(path);
    const std::string temporary = temporarySiblingOf(path);
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        throw Error("cannot write " + path + ": " + errnoText(errno));

    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        throw Error("cannot write " + path + ": " + errnoText(error));
    };
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        written += static_cast<size_t>(count);
    }
    if (durable && ::fsync(fd.get()) != 0)
        fail(errno);
    if (::close(fd.release()) != 0)
        fail(errno);
    replaceWith(temporary, path, fail);
}

FolderReader::FolderReader(const std::string &folder)
    : _folder(folder), _handle(::opendir(folder.c_str()))
{
    if (!_handle)
        throw Error("cannot list " + folder + ": " + errnoText(errno));
}

FolderReader::~FolderReader()
{
    ::closedir(_handle);
}

bool FolderReader::next(std::string &name, unsigned char &type)
{
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(_handle);
        if (!entry) {
            if (errno != 0)
                throw Error("cannot list " + _folder + ": " + errnoText(errno));
            return false;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        name = entry->d_name;
        type = entry->d_type;
        return true;
    }
}

int FolderReader::descriptor() const
{
    return ::dirfd(_handle);
}

std::string joinPath(std::string_view base, std::string_view name)
{
    std::string joined(base);
    if (joined.empty())
        return std::string(name);
    if (joined.back() != '/' && (name.empty() || name.front() != '/'))
        joined += '/';
    else if (joined.back() == '/' && !name.empty() && name.front() == '/')
        name.remove_prefix(1);
    joined += name;
    return joined;
}

void printConsoleLine(std::string_view line)
{
    static std::mutex consoleMutex;
    std::lock_guard lock(consoleMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string applicationSupportDirectory()
{
    // GenericDataLocation is XDG_DATA_HOME (or ~/.local/share) on Linux and
    // ~/Library/Application Support on macOS; the tool's folder lives inside it.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        throw Error("cannot locate the application-support folder: the platform names none");
    return joinPath(base.toStdString(), "vyrkeep-dev-tool");
}

std::string getDevOutputDirectory()
{
    const std::string folder = joinPath(applicationSupportDirectory(), "dev_output");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw Error("cannot create folder " + folder + ": " + error.message());
    return folder;
}

} // namespace vyr
