#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform.h"

// The two compressed forms of the output tree: a packed document (re-indented JSON in one gzip
// member) and a resource archive (a tar archive of a folder in one gzip member). Both are made
// whole in memory and written with one atomic replacement of the target (PendingFile, in
// platform_file.h).
namespace vyr {

// Whole seconds since the Unix epoch, as gzip and tar store them.
std::uint32_t unixSeconds(const Clock &clock);

// One gzip member: header 1F 8B 08 00, `modificationTime`, 00, FF; a raw deflate stream made
// in one pass at level 6 (window 15, memory level 8, default strategy); CRC-32 and length.
std::string gzipMember(std::string_view data, std::uint32_t modificationTime);

// A tar archive held in memory. Names are stored one byte per UTF-16 code unit (the unit's low
// eight bits) with every backslash turned into "/"; adding a name that is already present
// replaces the earlier entry at its place.
class TarArchive
{
public:
    void add(std::string_view name, std::string data, std::uint32_t modificationTime);
    // The same for bytes held elsewhere, which the archive shares instead of copying.
    void add(std::string_view name, std::shared_ptr<const std::string> data,
        std::uint32_t modificationTime);
    // Headers, data and zero fill per entry, a long-name entry ahead of names longer than 100
    // characters, then two zero blocks; no fill up to a record.
    std::string bytes() const;
    // gzipMember(bytes(), modificationTime) without holding bytes() whole. A stop request is
    // checked between entries and raises BuildAbandoned. With `separateDeflate`, the calling
    // thread does nothing but deflate while a second one lays out the tar stream for it.
    std::string gzipped(std::uint32_t modificationTime, const std::stop_token &stop = {},
        bool separateDeflate = false) const;

private:
    std::string gzippedOnTwoThreads(
        std::uint32_t modificationTime, const std::stop_token &stop) const;
    template<typename Sink> void write(Sink &&sink) const;

    struct Entry
    {
        std::string storedName;
        std::shared_ptr<const std::string> data;
        std::uint32_t modificationTime;
    };
    std::vector<Entry> _entries;
    std::unordered_map<std::u16string, size_t> _index;
};

// What this process has written, by path, so that an archive need not read it back.
using KnownContents = std::unordered_map<std::string, std::shared_ptr<const std::string>>;

// Parses `text` (read from `sourcePath`, which names it in errors), writes it in the indented
// layout and returns its packed document.
std::string packDocument(std::string_view text, const std::string &sourcePath, const Clock &clock);

// Packs the JSON file `source` into `target`. The target is only touched once the source has been
// read and parsed. Returns the number of bytes written.
std::uint64_t compressToVyr(
    const std::string &source, const std::string &target, const Clock &clock = systemClock());

// Archives every file below `folder` (links followed, depth first, in the file system's order;
// temporaries left out), named by its path relative to the folder's parent, into `target`. Returns
// the bytes written.
std::uint64_t compressFolderToVyr(
    const std::string &folder, const std::string &target, const Clock &clock = systemClock());

// A name that the tar stores unchanged and that no other listed name can replace: ASCII
// without a backslash (paths of one listing differ, so such names differ as stored).
bool storedAsListed(std::string_view name);

// A file of an archive of a flat folder, by its name in the folder, with the bytes the archive
// took from memory (null when it read the file).
struct ArchivedFile
{
    std::string name;
    std::shared_ptr<const std::string> bytes;
};
// The files of such an archive in the archive's order.
using ArchiveContents = std::vector<ArchivedFile>;

// What an archive was made from: each file with the identity it had before it was read, or
// nothing when it was taken from the known contents, sorted by path; `flat` is false when the
// folder held a sub-folder or a link.
struct FolderListing
{
    std::vector<std::pair<std::string, std::optional<FileIdentity>>> files;
    bool flat = true;
    // Temporaries found in the folder (see isTemporaryName), which no archive holds.
    std::vector<std::string> temporaries;
    // The archived paths in the archive's order, as one hash (archiveOrderOf).
    std::uint64_t order = 0;
    // The files in the archive's order, kept when `keepContents` is set beforehand, the folder
    // is flat and every name is stored as listed: what an archive made before the folder is
    // listed again can follow. They hold the bytes taken from memory until they are let go.
    std::shared_ptr<const ArchiveContents> contents;
    bool keepContents = false;
};

// The bytes that an archive made ahead of the files it holds (packContentsToVyr) still waits for:
// given one by one by the build as it makes them, then confirmed once the build has checked that
// every other file is as the archive assumed. Dropped, the archive gives up at its next file.
class ArchiveFeed
{
public:
    explicit ArchiveFeed(std::unordered_set<std::string> awaited);

    bool awaits(const std::string &name) const { return _awaited.count(name) != 0; }
    // Gives the bytes of `name` (any thread), unless others were given first: returns whether
    // `name` has these bytes.
    bool give(const std::string &name, const std::shared_ptr<const std::string> &bytes);
    void confirm();
    void drop();
    bool dropped() const;

    // On the archive's thread: the bytes of `name` once given; raises BuildAbandoned once dropped.
    std::shared_ptr<const std::string> await(const std::string &name);
    // Returns once confirmed; raises BuildAbandoned once dropped.
    void awaitConfirmation();

private:
    const std::unordered_set<std::string> _awaited;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> _given;
    bool _confirmed = false;
    std::atomic<bool> _dropped = false;
};

// The order in which an archive of `folder` made now would hold its files, as FolderListing's
// `order`; 0 when the folder cannot be listed.
std::uint64_t archiveOrderOf(const std::string &folder);

// The archive of compressFolderToVyr, written as a pending `target`. Each listed file found in
// `known` (by its path: `folder` + "/" + relative path) is taken from there instead of being
// read back; `known` is let go as soon as the last entry is laid out. A stop request is checked
// between entries and raises BuildAbandoned; nothing is written then. `separateDeflate` as for
// TarArchive::gzipped. The paths in `skipped` are left out, as files the build removes.
PendingFile packFolderToVyr(const std::string &folder, const std::string &target,
    const Clock &clock, KnownContents known, const std::stop_token &stop = {},
    FolderListing *listing = nullptr, bool separateDeflate = false,
    const std::unordered_set<std::string> &skipped = {});

// The archive of packFolderToVyr of the flat folder `folder`, made from `contents` in their
// order instead of a listing of the folder, so that it can start before the folder is as the
// archive holds it: the files `feed` awaits take the bytes it is given, and the archive ends only
// once the feed is confirmed. The other files take the bytes in `contents`, or are read. Fills
// `listing` as packFolderToVyr does (no temporaries: the folder is not listed).
PendingFile packContentsToVyr(const std::string &folder, const std::string &target,
    const Clock &clock, std::shared_ptr<const ArchiveContents> contents, ArchiveFeed &feed,
    const std::stop_token &stop = {}, FolderListing *listing = nullptr);

} // namespace vyr
