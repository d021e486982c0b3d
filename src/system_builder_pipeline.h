#pragma once

// The machinery that makes the content build fast, apart from what the build does: packing in
// parallel while committing in listing order, holding files back while an archive is made on a
// thread of its own, and giving up promptly when the caller asks the build to stop.

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "system_builder_commit.h"
#include "system_builder_options.h"
#include "system_builder_pack.h"

namespace vyr {

// Runs make(i) for every i below `count` on `threads` threads, the calling one among them, and
// consume(i) on the calling thread strictly in index order, each once make(i) has returned.
// Besides the item being consumed, at most `window` items are made or being made, which bounds
// the memory held. The first failure stops the workers; a failure of make(i) is raised once
// consume(0..i-1) have run, and nothing after it is consumed. A stop request is checked before
// each item is made or consumed and raises BuildAbandoned. Every item that was made but not
// consumed is left to the caller (see runInOrderCollecting).
void runInOrder(size_t count, int threads, size_t window, const std::function<void(size_t)> &make,
    const std::function<void(size_t)> &consume, const std::stop_token &stop = {});

// runInOrder over results: each made Result is handed to `consume` by value; the results that
// never get their turn are destroyed before this returns.
template<typename Result, typename Make, typename Consume>
void runInOrderCollecting(size_t count, int threads, size_t window, Make make, Consume consume,
    const std::stop_token &stop = {})
{
    std::vector<std::optional<Result>> results(count);
    runInOrder(
        count, threads, window, [&](size_t i) { results[i].emplace(make(i)); },
        [&](size_t i) {
            Result result = std::move(*results[i]);
            results[i].reset();
            consume(std::move(result));
        },
        stop);
}

// A file of the output tree written under a temporary name, waiting for its turn. Resource
// documents keep their packed bytes for the system's archive. A file in a staged folder takes
// its name there in its turn; one beside its target (`inPlace`) is handed to the build's final
// step.
struct PendingOutput
{
    PendingOutput() = default;
    PendingOutput(PendingFile file, bool targetIsLikelyNew, bool isResource = false,
        std::shared_ptr<const std::string> packed = {}, std::function<void()> committed = {},
        bool inPlace = false);

    PendingFile file;
    bool targetIsLikelyNew = false;
    bool isResource = false;
    std::shared_ptr<const std::string> packed;
    // Runs on the committing thread when the file has its turn; may be empty.
    std::function<void()> committed;
    bool inPlace = false;
};

// The resource archive of a system whose files are all committed, made on a thread of its own
// when `overlap` holds, otherwise when it is collected.
class ArchiveJob
{
public:
    // The archive is written beside `target`, by default the folder's own ".vyr.gzip".
    ArchiveJob(std::string folder, KnownContents written, const Clock &clock, bool overlap,
        std::stop_token stop, std::unordered_set<std::string> skipped = {},
        std::string target = {});

    bool overlaps() const { return _overlaps; }
    bool ready() const;
    // The archive under its temporary name, or the error of making it.
    PendingFile take();
    // What the archive taken was made from.
    FolderListing &listing() { return _listing; }

private:
    bool _overlaps;
    std::future<std::pair<PendingFile, FolderListing>> _result;
    FolderListing _listing;
};

// Takes the files of a build strictly in order on the calling thread: a file in a staged folder
// takes its name there, a file beside its target goes to the final step (`commit`). While a
// system's archive is being made, the files that follow it are held (written under temporary
// names) until the archive is taken, so the next system is prepared meanwhile and a failing
// archive still ends the build before anything later is taken. Held files that never get their
// turn are removed.
class Committer
{
public:
    Committer(const BuildOptions &options, BuildProgress &progress, BuildCommit &commit);

    void add(PendingOutput output);
    // Counts a system as done once everything added before is committed.
    void addSystemDone();
    // Archives `folder` once every file added so far is committed. `known` holds packed bytes
    // of files in the folder that need not be read back; the files committed since the last
    // archive are added to it.
    void startArchive(const std::string &folder, bool targetIsLikelyNew, KnownContents known = {},
        std::function<void(const std::shared_ptr<FolderListing> &)> committed = {});
    // The same, but the archive's turn comes only at archiveTurn(): the files added until then
    // come before it and are committed at once, while the archive is being made (they must lie
    // outside `folder`). Should the build fail before the archive's turn, commitRemaining() drops
    // the archive, as a build that had made the archive in its turn would not have written it.
    // `inPlace`: the folder is an existing output folder, whose archive goes to the final step
    // (`committed` is then told its listing, which the final step may make anew). The paths in
    // `skipped` are left out: the final step removes them. `target` is where the archive goes
    // (by default beside `folder`); `settled`: `folder` is put in place whole, so its listing
    // holds.
    void startArchiveAhead(const std::string &folder, bool targetIsLikelyNew,
        KnownContents known = {},
        std::function<void(const std::shared_ptr<FolderListing> &)> committed = {},
        bool inPlace = false, std::unordered_set<std::string> skipped = {}, std::string target = {},
        bool settled = false);
    void archiveTurn();
    bool archiveFailed() const { return _archiveFailed; }
    // Waits for the archive, commits it and then the held files.
    void commitRemaining();

private:
    void commit(PendingOutput &output);
    void systemDone();

    const BuildOptions &_options;
    BuildProgress &_progress;
    BuildCommit &_commit;
    std::optional<ArchiveJob> _archive;
    bool _archiveTargetIsLikelyNew = false;
    std::function<void(const std::shared_ptr<FolderListing> &)> _archiveCommitted;
    std::string _archiveFolder;
    bool _archiveInPlace = false;
    bool _archiveSettled = false;
    bool _archiveFailed = false;
    // Started, but the files before it are still being added.
    bool _archiveAwaitsTurn = false;
    std::vector<PendingOutput> _held;
    KnownContents _written;
};

} // namespace vyr
