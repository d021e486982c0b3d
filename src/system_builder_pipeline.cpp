#include "system_builder_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vyr {

// The calling thread makes items itself while the next result is not ready, so it seldom
// sleeps, and each side wakes the other only when that one waits for exactly this.
void runInOrder(size_t count, int threads, size_t window, const std::function<void(size_t)> &make,
    const std::function<void(size_t)> &consume, const std::stop_token &stop)
{
    window = std::max<size_t>(window, 1);
    if (threads <= 1 || count < 2) {
        for (size_t i = 0; i < count; ++i) {
            throwIfStopRequested(stop);
            make(i);
            throwIfStopRequested(stop);
            consume(i);
        }
        return;
    }
    struct Slot
    {
        std::exception_ptr error;
        bool done = false;
    };
    std::vector<Slot> slots(count);
    std::mutex mutex;
    std::condition_variable spaceFreed; // workers wait here for room in the window
    std::condition_variable resultMade; // the consumer waits here for its next result
    size_t next = 0;
    size_t consumed = 0;
    bool stopped = false;
    bool consumerWaits = false;
    int workersWaiting = 0;

    auto canClaim = [&] { return !stopped && next < count && next < consumed + window; };
    // Makes the next item with `lock` released and files its outcome.
    auto makeNext = [&](std::unique_lock<std::mutex> &lock) {
        const size_t index = next++;
        lock.unlock();
        std::exception_ptr error;
        try {
            throwIfStopRequested(stop);
            make(index);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        slots[index].done = true;
        slots[index].error = error;
        if (error) {
            stopped = true;
            spaceFreed.notify_all();
        }
        if (consumerWaits && (index == consumed || stopped))
            resultMade.notify_one();
    };
    auto work = [&] {
        std::unique_lock lock(mutex);
        while (!stopped && next < count) {
            if (canClaim()) {
                makeNext(lock);
                continue;
            }
            ++workersWaiting;
            spaceFreed.wait(lock);
            --workersWaiting;
        }
    };
    std::vector<std::jthread> workers;
    auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        spaceFreed.notify_all();
        workers.clear();
    };
    for (int i = 1; i < threads; ++i)
        workers.emplace_back(work);
    try {
        for (size_t i = 0; i < count; ++i) {
            std::exception_ptr error;
            {
                std::unique_lock lock(mutex);
                while (!slots[i].done) {
                    if (canClaim()) {
                        makeNext(lock);
                        continue;
                    }
                    consumerWaits = true;
                    resultMade.wait(lock);
                    consumerWaits = false;
                }
                error = slots[i].error;
                consumed = i + 1;
                if (workersWaiting > 0)
                    spaceFreed.notify_one();
            }
            if (error)
                std::rethrow_exception(error);
            throwIfStopRequested(stop);
            consume(i);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

PendingOutput::PendingOutput(PendingFile file, bool targetIsLikelyNew, bool isResource,
    std::shared_ptr<const std::string> packed, std::function<void()> committed, bool inPlace)
    : file(std::move(file)),
      targetIsLikelyNew(targetIsLikelyNew),
      isResource(isResource),
      packed(std::move(packed)),
      committed(std::move(committed)),
      inPlace(inPlace)
{ }

ArchiveJob::ArchiveJob(std::string folder, KnownContents written, const Clock &clock, bool overlap,
    std::stop_token stop, std::unordered_set<std::string> skipped, std::string target)
    : _overlaps(overlap)
{
    if (target.empty())
        target = folder + ".vyr.gzip";
    _result = std::async(_overlaps ? std::launch::async : std::launch::deferred,
        [folder = std::move(folder), target, written = std::move(written), &clock,
            stop = std::move(stop), overlap, skipped = std::move(skipped)]() mutable {
            FolderListing listing;
            PendingFile file = packFolderToVyr(
                folder, target, clock, std::move(written), stop, &listing, overlap, skipped);
            return std::make_pair(std::move(file), std::move(listing));
        });
}

bool ArchiveJob::ready() const
{
    return _result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

PendingFile ArchiveJob::take()
{
    auto [file, listing] = _result.get();
    _listing = std::move(listing);
    return std::move(file);
}

Committer::Committer(const BuildOptions &options, BuildProgress &progress, BuildCommit &commit)
    : _options(options), _progress(progress), _commit(commit)
{ }

void Committer::add(PendingOutput output)
{
    if (_archiveAwaitsTurn) {
        commit(output);
        return;
    }
    if (_archive && _archive->ready())
        commitRemaining();
    if (_archive)
        _held.push_back(std::move(output));
    else
        commit(output);
}

void Committer::addSystemDone()
{
    if (_archive)
        _held.push_back({});
    else
        systemDone();
}

void Committer::startArchive(const std::string &folder, bool targetIsLikelyNew, KnownContents known,
    std::function<void(const std::shared_ptr<FolderListing> &)> committed)
{
    startArchiveAhead(folder, targetIsLikelyNew, std::move(known), std::move(committed));
    archiveTurn();
}

void Committer::startArchiveAhead(const std::string &folder, bool targetIsLikelyNew,
    KnownContents known, std::function<void(const std::shared_ptr<FolderListing> &)> committed,
    bool inPlace, std::unordered_set<std::string> skipped, std::string target, bool settled)
{
    commitRemaining();
    for (auto &[path, bytes] : _written)
        known[path] = std::move(bytes);
    _written.clear();
    _archive.emplace(folder, std::move(known), *_options.clock,
        _options.threads != 1 && usableCoreCount() > 1, _options.stop, std::move(skipped),
        std::move(target));
    _archiveTargetIsLikelyNew = targetIsLikelyNew;
    _archiveCommitted = std::move(committed);
    _archiveFolder = folder;
    _archiveInPlace = inPlace;
    _archiveSettled = settled;
    _archiveAwaitsTurn = true;
}

void Committer::archiveTurn()
{
    _archiveAwaitsTurn = false;
    if (_archive && !_archive->overlaps())
        commitRemaining();
}

void Committer::commitRemaining()
{
    if (_archiveAwaitsTurn) {
        // Something before the archive failed: the archive never gets its turn. Its thread is
        // waited for and its temporary file removed; its own error, if any, is not the build's.
        _archiveAwaitsTurn = false;
        std::optional<ArchiveJob> archive = std::move(_archive);
        _archive.reset();
        _archiveCommitted = {};
        if (archive && archive->overlaps()) {
            try {
                archive->take();
            } catch (...) { }
        }
    }
    if (_archive) {
        std::optional<ArchiveJob> archive = std::move(_archive);
        _archive.reset();
        auto listing = std::make_shared<FolderListing>();
        try {
            PendingFile file = archive->take();
            throwIfStopRequested(_options.stop);
            _progress.bytesWritten += file.size();
            *listing = std::move(archive->listing());
            if (_archiveInPlace) {
                auto deferred = std::make_shared<DeferredArchive>();
                deferred->folder = _archiveFolder;
                deferred->targetIsLikelyNew = _archiveTargetIsLikelyNew;
                deferred->made = std::move(file);
                deferred->listing = listing;
                deferred->settled = _archiveSettled;
                _commit.putArchive(std::move(deferred));
            } else {
                file.commit(_archiveTargetIsLikelyNew);
            }
        } catch (...) {
            _held.clear();
            _archiveFailed = true;
            throw;
        }
        if (_archiveCommitted)
            std::exchange(_archiveCommitted, {})(listing);
        systemDone();
    }
    std::vector<PendingOutput> held = std::move(_held);
    _held.clear();
    for (PendingOutput &output : held)
        commit(output);
}

void Committer::commit(PendingOutput &output)
{
    if (!output.file.pending()) {
        systemDone();
        return;
    }
    throwIfStopRequested(_options.stop);
    _progress.bytesWritten += output.file.size();
    std::string target = output.file.target();
    if (output.inPlace)
        _commit.put(std::move(output.file), output.targetIsLikelyNew);
    else
        output.file.commit(output.targetIsLikelyNew);
    if (output.committed)
        output.committed();
    if (!output.isResource)
        return;
    ++_progress.resourcesDone;
    _written[std::move(target)] = std::move(output.packed);
    if (_options.onProgress)
        _options.onProgress(_progress);
}

void Committer::systemDone()
{
    ++_progress.systemsDone;
    if (_options.onProgress)
        _options.onProgress(_progress);
}

} // namespace vyr
