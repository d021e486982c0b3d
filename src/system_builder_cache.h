#pragma once

// What one development build remembers for the next one in the same run, so that a document
// whose input has not changed is neither read nor packed nor written again. A record is trusted
// only while both its input and the output it wrote are exactly as recorded; anything else (an
// event the session cannot explain, a lost watch, an overflow) means "build it again".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "system_builder_json.h"

namespace vyr {

// What changes whenever a file's content may have changed: the kernel sets the change time on
// every write, rename and attribute change, and nobody can set it back.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    static FileIdentity of(const struct stat &info);
    bool operator==(const FileIdentity &) const = default;
};

// The identity of the file at `path` (links followed), or nothing when it is missing.
std::optional<FileIdentity> identityAt(const std::string &path);

// A document as it was last read: what the build made of it.
struct DocumentRecord
{
    FileIdentity input;
    // Changed so shortly before it was read that a later change could have kept the same
    // identity: trusted only while no event names it.
    bool racy = false;
    // Reached through a link or with several names: its changes may come without an event here.
    bool verifyAlways = false;
    // Unique within a session; names this packing of this document.
    std::uint64_t packId = 0;
    std::shared_ptr<const std::string> packed;
    // A resource document: its resource file name and entry, the entry without "updated_at" when
    // that comes from the clock. A system document: the members its system entry copies.
    std::string fileName;
    Json entry;
    bool updatedFromClock = false;
    // The entry as the catalogue writes it, once it has been written (not when "updated_at"
    // comes from the clock). Only the build that holds the record touches it.
    mutable std::optional<std::string> entryText;
    bool isObject = true;
};

// A file the build wrote, and which packing (or which catalogue key) it holds.
struct OutputRecord
{
    FileIdentity identity;
    std::string stamp;
    // The bytes of a packed resource document, for the archive.
    std::shared_ptr<const std::string> bytes;
};

// What an archive was made from: every file listed in its folder, with the identity of those
// that the build did not write itself.
struct ArchiveRecord
{
    using File = std::pair<std::string, std::optional<FileIdentity>>;

    // Takes the files in any order.
    explicit ArchiveRecord(std::vector<File> listed = {});
    // The file at `path`, or nullptr when the archive did not hold it.
    const File *find(std::string_view path) const;
    size_t size() const { return _files.size(); }
    const std::vector<File> &files() const { return _files; }

private:
    std::vector<File> _files; // by path
};

// The records of one output folder within one run, and the watches that keep them honest. A
// session belongs to one build at a time (the build queue sees to that). On Linux it watches the
// folders the build reads and writes with inotify and, at each build, checks only what events
// name; elsewhere, or when in doubt, it checks every record by its identity.
class BuildSession
{
public:
    // Without `watchChanges`, every record is checked by its identity at every build, as where
    // the platform offers no change events.
    explicit BuildSession(bool watchChanges = true);
    ~BuildSession();
    BuildSession(const BuildSession &) = delete;
    BuildSession &operator=(const BuildSession &) = delete;

    // Whether change events say what to check (Linux); without them every record is checked by
    // its identity, and inputs changed in the last moments before a build are read again.
    bool watchesChanges() const;

    // Forgets everything, so that the next build is a full one.
    void forget();

    // Called at the start of a build: a build of another input or form forgets everything,
    // then the records are checked against what changed since the last build.
    void begin(const std::string &inputFolder, const std::string &outputFolder, bool isDev);
    // Checks the records against what changed meanwhile; the build calls it at its end, so
    // that the next one finds its own writes explained.
    void settle();
    // Takes in the events that arrived meanwhile, so that the kernel's queue does not overflow
    // during a long build.
    void collect();

    // Watches `folder` before the build reads or writes in it; a new watch re-checks the
    // records below the folder.
    void watch(const std::string &folder);

    std::shared_ptr<const DocumentRecord> document(const std::string &path) const;
    // Records a document read this build, its identity taken before reading; `links` is the
    // input's link count, `throughLink` whether the listing reached it through a link.
    std::shared_ptr<const DocumentRecord> remember(
        const std::string &path, DocumentRecord record, std::uint64_t links, bool throughLink);

    // True when the file at `path` is known to hold what `stamp` names.
    bool holds(const std::string &path, const std::string &stamp) const;
    const OutputRecord *output(const std::string &path) const;
    // Records a file this build has just put in place, written first under `temporary` (when
    // known): the events of that write and of the rename say nothing new about either name.
    void wrote(const std::string &path, std::string stamp,
        std::shared_ptr<const std::string> bytes = {}, const std::string &temporary = {});
    // Whether nothing recorded in `folders` has changed since completed() was called with the
    // same key, and the listing is the same: then every decision the build made there holds.
    bool unchangedSince(const std::string &key, const std::vector<std::string> &listing,
        const std::vector<std::string> &folders) const;
    void completed(const std::string &key, std::vector<std::string> listing,
        const std::vector<std::string> &folders);

    bool archiveCurrent(const std::string &folder) const;
    // Something is about to be written into `folder`: its archive will be stale.
    void archiveStale(const std::string &folder);
    void archived(const std::string &folder, ArchiveRecord record);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace vyr
