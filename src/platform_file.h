// Every file-system call of the project goes through here: what a path is and who its file is,
// descriptors, whole-file reads, the one atomic replacement and the one folder reader, so that a
// fault is fixed, and tested, once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The system's file status, kept out of sight: only platform_* files include its header.
struct stat;

namespace vyr {

// Who a file is and what changes whenever its content may have changed: the kernel sets the
// change time on every write, rename and attribute change, and nobody can set it back.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    static FileIdentity of(const struct stat &info);
    // The same file (or folder), whatever happened to its content.
    bool sameNode(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const FileIdentity &) const = default;
};

enum class FileKind { missing, file, folder, other };

// What a path leads to. `missing` also stands for a path that cannot be looked at, such as a
// link that leads nowhere.
struct FileStatus
{
    FileKind kind = FileKind::missing;
    FileIdentity identity;
    std::uint64_t links = 0;
    // The path itself is a symbolic link, which was followed.
    bool throughLink = false;

    bool isFile() const { return kind == FileKind::file; }
    bool isFolder() const { return kind == FileKind::folder; }
};

// The status of `path` with links followed; `throughLink` says whether it was one.
FileStatus fileStatus(const std::string &path);
// The status of an open descriptor.
FileStatus descriptorStatus(int descriptor);
// The identity of the regular file at `path` (links followed), or nothing.
std::optional<FileIdentity> identityAt(const std::string &path);
bool isFile(const std::string &path);
bool isFolder(const std::string &path);
// Nothing at all is at `path`, not even a link that leads nowhere.
bool isMissing(const std::string &path);
// `path` with links resolved as far as it exists, "." and ".." taken out and no trailing "/",
// so that two names of one folder compare equal.
std::string canonicalPath(const std::string &path);
// Whether `path` is `folder` or lies below it, by their texts alone (both spelt alike).
bool isAtOrBelow(const std::string &path, const std::string &folder);
// Removes `path`, with everything below it when it is a folder; a link is removed as a link and
// never followed. Throws Error "cannot delete PATH: cause".
void removeTree(const std::string &path);
// Makes the folder `path` and its missing parents; throws Error naming the folder.
void makeFolder(const std::string &path);
// Removes `path` if it is an empty folder; anything else stays, silently.
void removeEmptyFolder(const std::string &path) noexcept;

// Owns an open file descriptor: closes it when dropped or replaced. Move-only.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : _fd(fd) { }
    FileDescriptor(FileDescriptor &&other) noexcept : _fd(std::exchange(other._fd, -1)) { }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        std::swap(_fd, other._fd);
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor();

    int get() const { return _fd; }
    // Gives up ownership without closing.
    int release() { return std::exchange(_fd, -1); }
    // Closes now.
    void reset() { *this = FileDescriptor(); }

private:
    int _fd = -1;
};

// Opens `path` for reading without blocking on a FIFO or a device; an invalid descriptor with
// errno set when that fails.
FileDescriptor openForReading(const std::string &path);

// Reads a whole file; throws Error naming the path.
std::string readFile(const std::string &path);

// A name for a new file in `path`'s folder: "." + its name + a random suffix + ".tmp", hidden
// and never the same twice in practice.
std::string temporarySiblingOf(const std::string &path);
// Whether a folder entry's name is one that temporarySiblingOf gives: a file or folder that a
// build has not put in place (yet), or that a killed build left. Such entries are never output:
// they are not served, listed or archived, and the next build removes them.
bool isTemporaryName(std::string_view name);

// A file written under a temporary name in its target's folder and put in the target's place by
// commit(). Writing and committing are split so that worker threads can write while one thread
// commits in a fixed order; a file that is never committed is removed, so it never counts as
// output. A reader sees the old or the new target at every moment; a failure leaves the old
// target and no temporary file.
class PendingFile
{
public:
    // Writes `bytes` next to `target`, creating missing parent folders; throws Error naming the
    // target (or the folder that could not be made). With `durable`, the data is flushed to
    // disk before the constructor returns.
    PendingFile(std::string target, std::string_view bytes, bool durable = false);
    // Writes `bytes` under `target`'s own name (creating missing parent folders), for a folder
    // that nothing reads until it is put in place whole, such as a staged one: a temporary name
    // and a rename would only cost the file system a second entry and a second lookup. commit()
    // has nothing left to do; dropped uncommitted, the file is removed. Should `target` exist
    // already (two files of one name), it is written under a temporary name as above: direct()
    // says which.
    static PendingFile underFinalName(std::string target, std::string_view bytes);
    // Holds no file.
    PendingFile() = default;
    PendingFile(PendingFile &&other) noexcept;
    PendingFile &operator=(PendingFile &&other) noexcept;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile();

    // `targetIsLikelyNew` (its folder was made by this build) saves a step when it holds; when
    // it does not, the target is still replaced. Only files are replaced: a folder in the way
    // fails with "Is a directory" and stays.
    void commit(bool targetIsLikelyNew = false);
    const std::string &target() const { return _target; }
    // The name it is written under until it is committed; empty afterwards.
    const std::string &temporary() const { return _temporary; }
    std::uint64_t size() const { return _size; }
    // Written and neither committed nor removed yet.
    bool pending() const { return !_temporary.empty(); }
    // Written under its target's name (see underFinalName).
    bool direct() const { return _direct; }

private:
    friend class PendingFileWriter;
    friend class ReplacementJournal;
    PendingFile(std::string target, std::string temporary, std::uint64_t size)
        : _target(std::move(target)), _temporary(std::move(temporary)), _size(size)
    { }
    void write(std::string_view bytes, bool durable);
    // write() without the error: 0 or the errno of the failure.
    int tryWrite(std::string_view bytes, bool durable);
    void discard() noexcept;

    std::string _target;
    std::string _temporary; // empty once committed or discarded; the target when direct
    std::uint64_t _size = 0;
    bool _direct = false;
};

// A PendingFile whose bytes come in pieces, each at its offset, so that a long file can be
// written while it is still being made. Used from one thread at a time; dropped unfinished, it
// removes its temporary file.
class PendingFileWriter
{
public:
    // The temporary file, and `target`'s missing parent folders, are made at the first write;
    // errors name the target.
    explicit PendingFileWriter(std::string target);
    PendingFileWriter(const PendingFileWriter &) = delete;
    PendingFileWriter &operator=(const PendingFileWriter &) = delete;
    ~PendingFileWriter();

    void writeAt(std::uint64_t offset, std::string_view bytes);
    // Closes the file, which then waits for its commit.
    PendingFile finish();

private:
    void open();

    std::string _target;
    std::string _temporary;
    FileDescriptor _fd;
    std::uint64_t _size = 0;
};

// Puts files in place, removes others, and can undo every step until it is finished: the one
// step that makes a whole build visible. Where the system can swap two names (Linux, macOS), a
// new file is swapped with the old one, which stays under the temporary name until finish()
// unlinks it; elsewhere the old file is first linked to a temporary name, then replaced. Dropped
// unfinished, or after a failed step, everything it did is rolled back, newest first.
class ReplacementJournal
{
public:
    ReplacementJournal() = default;
    ReplacementJournal(const ReplacementJournal &) = delete;
    ReplacementJournal &operator=(const ReplacementJournal &) = delete;
    ~ReplacementJournal();

    // Puts `file` at its target (see PendingFile::commit); throws Error naming the target.
    void put(PendingFile &file, bool targetIsLikelyNew = false);
    // Puts the folder `staged` at `target`, where nothing is; throws Error naming the target.
    void putFolder(const std::string &staged, const std::string &target);
    // Puts the folder `staged` at `target`, whose folder it takes the place of (or where nothing
    // is). The old folder ends up at `staged`, for the caller to remove once this is finished;
    // where folders cannot be swapped it is taken away as remove() does.
    void swapFolder(const std::string &staged, const std::string &target);
    // Takes away `path`: a file, a folder with everything below it, or a link (never followed).
    void remove(const std::string &path);
    // Undoes every step, newest first; what cannot be undone stays as it is.
    void rollBack() noexcept;
    // Keeps every step: deletes what was put aside. Nothing is undone afterwards.
    void finish() noexcept;

private:
    enum class Step { added, replaced, replacedByLink, removed, folderPut, folderSwapped };
    struct Entry
    {
        Step step;
        std::string target;
        std::string aside;
    };
    std::vector<Entry> _entries;
    bool _finished = false;
};

// Replaces `path` with `bytes` in one step, as a PendingFile committed at once.
void writeFileAtomically(const std::string &path, std::string_view bytes, bool durable = false);

// What an entry of a folder leads to, links followed: a link counts as what it leads to, and a
// link that leads nowhere (or that cannot be followed) as `other`, as do FIFOs, sockets and
// devices.
enum class EntryKind { file, folder, other };

struct FolderEntry
{
    std::string name;
    EntryKind kind = EntryKind::other;
    // The entry itself is a symbolic link, which was followed to find its kind.
    bool throughLink = false;
};

// The entries of one folder in the order the file system yields them, "." and ".." left out.
// Errors name the folder: "cannot list /path: reason".
class FolderReader
{
public:
    explicit FolderReader(const std::string &folder);
    ~FolderReader();
    FolderReader(const FolderReader &) = delete;
    FolderReader &operator=(const FolderReader &) = delete;

    // The next entry; nothing after the last one. The entry's own type settles files and
    // folders; only links (and entries the file system gives no type) cost a look at what they
    // lead to.
    std::optional<FolderEntry> next();
    // The open folder's descriptor, for looking at its entries relative to it.
    int descriptor() const;
    // The status of the open folder itself.
    FileStatus status() const;

private:
    struct Handle;
    std::string _folder;
    std::unique_ptr<Handle> _handle;
};

// Whether `folder` lists its entries in an order that their names alone decide (an ext4 folder
// with a hash index), so that a file replaced in place keeps its place; false when unknown.
bool listsInNameOrder(const std::string &folder);
// Whether every folder of the file system that holds `path` (or its nearest existing parent)
// lists its entries in an order that their names alone decide, whatever order they were made
// in: ext4's folders list by their names' hashes from their first block on. False when unknown,
// as on file systems that list a folder in the order its entries were made.
bool foldersListByNamesAlone(const std::string &path);

// Gives the file `file` the further name `link` (a hard link); false when that cannot be (the name
// is taken, the file system has no such links, too many links).
bool addLink(const std::string &file, const std::string &link);

// Every entry of `folder`, as FolderReader yields them.
std::vector<FolderEntry> listFolder(const std::string &folder);
// The same, or none when `folder` cannot be listed: for a look that must never fail a build.
std::vector<FolderEntry> listFolderQuietly(const std::string &folder);

// The names in `folder` (but "." and "..") in its order, each with the position the folder lists
// it at (what telldir gives just before it is read). In folders that list in the order of their
// names (listsInNameOrder), that position is the name's hash, the same in every folder of one
// file system: folders listed apart then merge into the listing one folder of all their names
// would have.
std::vector<std::pair<std::uint64_t, std::string>> listPositions(const std::string &folder);

} // namespace vyr
