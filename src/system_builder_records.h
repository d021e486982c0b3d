#pragma once

// What the content build keeps of what it read and wrote: a document's record, an output's, an
// archive's, and a warning line. A development session keeps them from one build to the next;
// the build's steps and the check read them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform_file.h"
#include "system_builder_findings.h"
#include "system_builder_json.h"
#include "system_builder_pack.h"

namespace vyr {

// The members of a resource document that fell back to their "unknown_…" texts, as bits.
enum ResourceFallback : std::uint8_t {
    fallbackId = 1, // "unknown_id": no "id" in "stats"
    fallbackName = 2, // "unknown_name": neither "name" nor "abbreviation" in "stats"
    fallbackResourceId = 4, // "unknown_resource": no "resource_id"
};

// What a warning line is about, for the build's summary.
enum class WarningKind {
    sharedFileName,
    foreignFiles,
    fallback,
    lookAlike,
    duplicateKey,
    byteOrderMark,
    unsafeFileName,
};

struct WarningLine
{
    WarningKind kind;
    std::string line;
    // What the line tells of, one finding per file and place.
    std::vector<ContentWarning> findings = {};
    // What the warning is about, where its text can change while it stands (a count, the names
    // it lists); empty when the line itself says it.
    std::string subject = {};
};

// A document as the build read it: what it made of it.
struct DocumentRecord
{
    FileIdentity input;
    // Changed so shortly before it was read that a later change could have kept the same
    // identity: trusted only while no change names it.
    bool racy = false;
    // Reached through a link or with several names: its changes may come without an event.
    bool verifyAlways = false;
    // Unique within a session; names this packing of this document.
    std::uint64_t packId = 0;
    std::shared_ptr<const std::string> packed;
    // A resource document: its resource file name and entry, the entry without "updated_at" when
    // that comes from the clock. A system document: the members its system entry copies.
    std::string fileName;
    Json entry;
    bool updatedFromClock = false;
    // ResourceFallback bits.
    std::uint8_t fallbacks = 0;
    // What the reader let pass: repeated keys, a byte-order mark.
    std::vector<JsonNote> notes;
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

    // Takes the files in any order; `contents`, when known, in the archive's order.
    explicit ArchiveRecord(
        std::vector<File> listed = {}, std::shared_ptr<const ArchiveContents> contents = {});
    // The file at `path`, or nullptr when the archive did not hold it.
    const File *find(std::string_view path) const;
    size_t size() const { return _files.size(); }
    const std::vector<File> &files() const { return _files; }
    const std::shared_ptr<const ArchiveContents> &contents() const { return _contents; }

private:
    std::vector<File> _files; // by path
    std::shared_ptr<const ArchiveContents> _contents;
};

} // namespace vyr
