#pragma once

// The machinery that makes the content build fast, apart from what the build does: packing in
// parallel while committing in listing order, renaming and archiving each system on a thread of
// its own while the next ones are packed, and giving up promptly when the caller asks the build to
// stop.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "system_builder_commit.h"
#include "system_builder_options.h"
#include "system_builder_pack.h"

namespace vyr {

// Threads kept for a whole build, so that each system's packing does not start and join threads
// of its own. Started at the first run; joined when the team goes.
class WorkerTeam
{
public:
    WorkerTeam() = default;
    ~WorkerTeam();
    WorkerTeam(const WorkerTeam &) = delete;
    WorkerTeam &operator=(const WorkerTeam &) = delete;

    // Runs `work` on `count` threads of the team, started as needed; wait() returns once every
    // one of them has returned. One run at a time.
    void start(int count, std::function<void()> work);
    void wait();

private:
    void serve(size_t index);

    std::mutex _mutex;
    std::condition_variable _started;
    std::condition_variable _returned;
    std::function<void()> _work;
    // Bumped at each run; a thread runs `_work` once per run it is among.
    std::uint64_t _run = 0;
    size_t _count = 0;
    size_t _running = 0;
    bool _ending = false;
    std::vector<std::jthread> _threads;
};

// Batches of items made on a team of threads in the order they were queued, each item taken once,
// in order, by one thread (the build's), which makes items itself while the one it takes is not
// ready. The workers run on from the batch being taken into the batches queued after it, so that
// a system queued ahead is packed while the one before is still being committed, and the workers
// never wait for the build's thread between systems. Besides the item being taken, at most
// `window` items of the batch being taken and `ahead` items of the others are made or being made
// and not taken, which bounds the memory held. A stop request is checked before each item is made
// and raises BuildAbandoned when that item is taken.
class BatchQueue
{
public:
    struct Batch;
    // `threads` counts the taking thread; with one, every item is made as it is taken.
    BatchQueue(int threads, size_t window, size_t ahead, std::stop_token stop = {});
    // halt(), then the workers end.
    ~BatchQueue();
    BatchQueue(const BatchQueue &) = delete;
    BatchQueue &operator=(const BatchQueue &) = delete;

    int threads() const { return _threads; }
    // Queues make(0), ..., make(count - 1) after everything queued before; the workers start at
    // the first batch of two or more items. make() must not throw.
    std::shared_ptr<Batch> queue(size_t count, std::function<void(size_t)> make);
    // Waits until item `index` of `batch` is made (items are taken in order) and raises its
    // failure; making items meanwhile.
    void take(Batch &batch, size_t index);
    // The items of `batch` not taken are no longer wanted: those not begun are never made; waits
    // for those being made. Nothing happens to a batch taken whole.
    void drop(Batch &batch);
    // Nothing more is made; waits for the items being made.
    void halt();

private:
    Batch *claimable();
    void makeOne(Batch &batch, std::unique_lock<std::mutex> &lock);
    void retire(Batch &batch);
    void work();

    const int _threads;
    const size_t _window;
    const size_t _ahead;
    const std::stop_token _stop;
    std::mutex _mutex;
    std::condition_variable _claimable; // workers wait here for an item they may make
    std::condition_variable _made; // the taking thread waits here, and a drop
    std::deque<std::shared_ptr<Batch>> _batches;
    Batch *_current = nullptr;
    Batch *_awaited = nullptr;
    size_t _awaitedIndex = 0;
    int _workersWaiting = 0;
    bool _halted = false;
    bool _started = false;
    WorkerTeam _team;
};

// Runs make(i) for every i below `count` on `threads` threads, the calling one among them, and
// consume(i) on the calling thread strictly in index order, each once make(i) has returned.
// Besides the item being consumed, at most `window` items are made or being made, which bounds
// the memory held. The first failure stops the workers; a failure of make(i) is raised once
// consume(0..i-1) have run, and nothing after it is consumed. A stop request is checked before
// each item is made or consumed and raises BuildAbandoned. Every item that was made but not
// consumed is left to the caller (see runInOrderCollecting). With `team`, its threads are the
// workers.
void runInOrder(size_t count, int threads, size_t window, const std::function<void(size_t)> &make,
    const std::function<void(size_t)> &consume, const std::stop_token &stop = {},
    WorkerTeam *team = nullptr);

// runInOrder over results: each made Result is handed to `consume` by value; the results that
// never get their turn are destroyed before this returns.
template<typename Result, typename Make, typename Consume>
void runInOrderCollecting(size_t count, int threads, size_t window, Make make, Consume consume,
    const std::stop_token &stop = {}, WorkerTeam *team = nullptr)
{
    std::vector<std::optional<Result>> results(count);
    runInOrder(
        count, threads, window, [&](size_t i) { results[i].emplace(make(i)); },
        [&](size_t i) {
            Result result = std::move(*results[i]);
            results[i].reset();
            consume(std::move(result));
        },
        stop, team);
}

// A file of the output tree waiting for its turn. Resource documents keep their packed bytes for
// the system's archive. A file in a staged folder is written under its own name, or takes its
// name there in its turn; one beside its target (`inPlace`) is handed to the build's final step.
// A `superseded` one has its turn but is dropped: a later file of its name is in place already.
struct PendingOutput
{
    PendingOutput() = default;
    PendingOutput(PendingFile file, bool targetIsLikelyNew, bool isResource = false,
        std::shared_ptr<const std::string> packed = {}, std::function<void()> committed = {},
        bool inPlace = false, bool superseded = false);

    PendingFile file;
    bool targetIsLikelyNew = false;
    bool isResource = false;
    std::shared_ptr<const std::string> packed;
    // Runs on the committing thread when the file has its turn; may be empty.
    std::function<void()> committed;
    bool inPlace = false;
    bool superseded = false;
    // When set, `file` is empty: it is made by the flight of its staged folder, in its turn.
    std::function<PendingFile()> make = {};
};

// The resource archive of a system whose files are all committed, made on a thread of its own
// when `overlap` holds, otherwise when it is collected.
class ArchiveJob
{
public:
    // The archive is written beside `target`, by default the folder's own ".vyr.gzip".
    ArchiveJob(std::string folder, KnownContents written, const Clock &clock, bool overlap,
        std::stop_token stop, std::unordered_set<std::string> skipped = {}, std::string target = {},
        std::function<std::unordered_set<std::string>()> skippedLater = {});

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

// One system's files on their way into a staged folder, and its archive, on a thread of its
// own: the files under temporary names take their names in the order given, the archive lists the
// folder once the files before it are in, and the files after it follow. The build's thread only
// queues them, so it goes on packing the next system meanwhile, and several systems' renames and
// archives run side by side, each in its own folder; files are handed over in batches. Without a
// thread of its own (one core), each step runs at once. The first failure skips what follows
// (dropped files remove their temporaries) and is raised by wait().
class SystemFlight
{
public:
    explicit SystemFlight(bool onThread);
    // Waits for the step under way; whatever is still queued is dropped.
    ~SystemFlight();
    SystemFlight(const SystemFlight &) = delete;
    SystemFlight &operator=(const SystemFlight &) = delete;

    void commit(PendingFile file, bool targetIsLikelyNew);
    // The same for the file that make() writes, made on the flight's thread in its turn.
    void commitMade(std::function<PendingFile()> make, bool targetIsLikelyNew);
    // Archives `folder` into `target` once the files queued before are in place (see
    // packFolderToVyr, which leaves out `skipped`); at most one archive per flight.
    // `skippedLater`, when given, works out more paths to leave out, on the flight's thread.
    // `keepContents`: the listing keeps the archive's contents (FolderListing).
    void archive(std::string folder, std::string target, KnownContents known, const Clock &clock,
        std::stop_token stop, bool separateDeflate, std::unordered_set<std::string> skipped,
        std::function<std::unordered_set<std::string>()> skippedLater = {},
        bool keepContents = false);
    // The same, made from `contents` in their order before the folder holds them (see
    // packContentsToVyr): the archive waits for what `feed` awaits.
    void archiveContents(std::string folder, std::string target,
        std::shared_ptr<const ArchiveContents> contents, std::shared_ptr<ArchiveFeed> feed,
        const Clock &clock, std::stop_token stop, bool keepContents = true);
    // The archive takes its name now. Its failure is the flight's only from here on.
    void commitArchive(bool targetIsLikelyNew);
    // The archive is not wanted: it is removed, and its failure is no one's.
    void dropArchive();
    // Nothing more is queued.
    void close();
    bool done() const;
    // Waits until everything queued has run; raises the first failure.
    void wait();
    // After wait(): the archive not committed here (an existing folder's, for the final step),
    // its size, and what it was made from.
    PendingFile takeArchive();
    std::uint64_t archiveSize() const { return _archiveSize; }
    // After wait(): the size of the files made by commitMade().
    std::uint64_t madeBytes() const { return _madeBytes; }
    FolderListing &listing() { return _listing; }

private:
    enum class Step { commit, archive, commitArchive, dropArchive };
    struct Task
    {
        Step step;
        PendingFile file;
        bool targetIsLikelyNew = false;
        std::function<PendingFile()> make = {};
    };
    void queue(Task task);
    // Hands the files gathered so far to the flight's thread. With `last` and no thread started
    // yet (a few files and no archive), they are committed on the calling thread instead: a
    // thread would cost more, and a process that has started a child may not start threads
    // under the thread sanitizer.
    void flush(bool last = false);
    void run(Task &task);
    void work();

    const bool _onThread;
    mutable std::mutex _mutex;
    std::condition_variable _queued;
    std::condition_variable _finished;
    std::deque<Task> _tasks;
    // Files gathered on the caller's thread and handed over together: one wake-up per batch
    // instead of one per file.
    std::vector<Task> _batch;
    bool _closed = false;
    bool _idle = true;
    std::exception_ptr _failure;
    // Set before the archive step is queued, read by the step.
    std::string _archiveFolder;
    std::string _archiveTarget;
    std::unordered_set<std::string> _skipped;
    std::function<std::unordered_set<std::string>()> _skippedLater;
    KnownContents _known;
    std::shared_ptr<const ArchiveContents> _contents;
    std::shared_ptr<ArchiveFeed> _feed;
    const Clock *_clock = nullptr;
    std::stop_token _stop;
    bool _separateDeflate = false;
    // Made by the archive step.
    PendingFile _archive;
    std::exception_ptr _archiveFailure;
    std::uint64_t _archiveSize = 0;
    std::uint64_t _madeBytes = 0;
    FolderListing _listing;
    std::jthread _thread;
};

// Takes the files of a build in order: a file in a staged folder goes to its system's flight
// (SystemFlight), which gives it its name there in its turn; a file beside its target goes to the
// final step (`commit`). Each system's archive is made by its flight while the next systems are
// packed; a few systems are in flight at once, and they are collected in build order, so that the
// failure of an earlier one is the build's error. Every public call that fails waits for what is
// in flight first.
class Committer
{
public:
    Committer(const BuildOptions &options, BuildProgress &progress, BuildCommit &commit);
    ~Committer();

    void add(PendingOutput output);
    // Counts a system as done once everything added before is committed.
    void addSystemDone();
    // Archives `folder` once every file added so far is committed. `known` holds packed bytes
    // of files in the folder that need not be read back; the files committed since the last
    // archive are added to it.
    void startArchive(const std::string &folder, bool targetIsLikelyNew, KnownContents known = {},
        std::function<void(const std::shared_ptr<FolderListing> &)> committed = {});
    // The same, but the archive's turn comes only at archiveTurn(): the files added until then
    // come before it (they must lie outside `folder`). Should the build fail before the
    // archive's turn, commitRemaining() drops the archive, as a build that had made the archive
    // in its turn would not have written it. `inPlace`: the folder is an existing output folder,
    // whose archive goes to the final step. `committed` is told, at the archive's turn, the
    // listing the archive will have been made from (filled in once it is collected; the final
    // step may make it anew); it may only keep it for later. The paths in `skipped` are left
    // out: the final step removes them, and so the ones `skippedLater` works out on the archive's
    // thread. `target` is where the archive goes (by default beside `folder`); `settled`:
    // `folder` is put in place whole, so its listing holds.
    void startArchiveAhead(const std::string &folder, bool targetIsLikelyNew,
        KnownContents known = {},
        std::function<void(const std::shared_ptr<FolderListing> &)> committed = {},
        bool inPlace = false, std::unordered_set<std::string> skipped = {}, std::string target = {},
        bool settled = false, std::function<std::unordered_set<std::string>()> skippedLater = {});
    void archiveTurn();
    // An archive of the existing output folder `folder`, started before its files are known:
    // made from the files its last archive held (`contents`, in its order), every file in
    // `changing` (names in the folder) waiting for the bytes that this build makes of it, on a
    // flight of its own. Only while nothing is in flight for the system being built.
    void startArchiveEarly(const std::string &folder,
        std::shared_ptr<const ArchiveContents> contents, std::unordered_set<std::string> changing);
    // An archive of the staged folder `folder` started while its files are still being written,
    // once every name is there: made from the folder's listing `names` (in its order), every
    // file waiting for the bytes given to the feed returned (null when none was started). Its
    // turn is taken by takeArchiveEarly. `target` as for startArchiveAhead; the archive goes to
    // the final step when it is given.
    std::shared_ptr<ArchiveFeed> startArchiveListed(
        const std::string &folder, const std::vector<std::string> &names, std::string target);
    bool archivesEarly(const std::string &folder) const;
    // What the early archive of `folder` waits for, if there is one: a document's bytes may be
    // given as soon as they are packed (takeArchiveEarly checks them).
    std::shared_ptr<ArchiveFeed> earlyFeed(const std::string &folder) const;
    // What startArchiveAhead(folder, …, inPlace) would start, when the early archive holds
    // exactly the files of `known` (every one of them from memory) and the folder nothing else:
    // the archive then takes its awaited bytes from `known` and goes on as one started ahead.
    // Otherwise it is dropped, and false returned. `known` gets the files committed since the
    // last archive, as with startArchiveAhead.
    // `current`: the contents of the folder's archive record as the archive's turn finds it
    // (not looked at for startArchiveListed's archive, whose folder must list as it did).
    bool takeArchiveEarly(const std::string &folder, const ArchiveContents *current,
        bool targetIsLikelyNew, KnownContents &known,
        std::function<void(const std::shared_ptr<FolderListing> &)> committed);
    // An early archive that was not taken is given up.
    void dropArchiveEarly() noexcept;
    bool archiveFailed() const { return _archiveFailed; }
    // Waits for everything in flight and commits it, in order.
    void commitRemaining();

private:
    struct Flight
    {
        std::unique_ptr<SystemFlight> flight;
        bool archives = false;
        bool archiveInPlace = false;
        bool archiveSettled = false;
        bool targetIsLikelyNew = false;
        std::string folder;
        std::shared_ptr<FolderListing> listing;
        // Systems counted as done once this flight is collected.
        int systemsDone = 0;
    };
    template<typename Step> void failingWaits(Step &&step);
    void commit(PendingOutput &output);
    SystemFlight &current();
    void closeCurrent();
    // Collects flights from the oldest: all of them with `all`, else the ready ones, waiting
    // while more than `keep` are left.
    void collect(bool all, size_t keep = std::numeric_limits<size_t>::max());
    void collectFront();
    void abandon() noexcept;
    void systemDone();

    const BuildOptions &_options;
    BuildProgress &_progress;
    BuildCommit &_commit;
    const bool _overlap;
    const size_t _maxInFlight;
    // The flight being filled, and the closed ones waiting to be collected, oldest first.
    Flight _current;
    std::deque<Flight> _flights;
    std::function<void(const std::shared_ptr<FolderListing> &)> _archiveCommitted;
    bool _archiveFailed = false;
    // Started, but the files before its turn are still being added.
    bool _archiveAwaitsTurn = false;
    KnownContents _written;
    // The archive started early, until it is taken or dropped.
    struct Early
    {
        std::unique_ptr<SystemFlight> flight;
        std::string folder;
        std::shared_ptr<const ArchiveContents> contents;
        std::shared_ptr<ArchiveFeed> feed;
        // Started by startArchiveListed: the archive goes to the final step only with a target
        // of its own, and its folder is put in place whole.
        bool listed = false;
        bool inPlace = true;
    };
    Early _early;
};

} // namespace vyr
