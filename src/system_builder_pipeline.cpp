/*
 * Runs the parallel work of a build and puts the results in place in a fixed order. WorkerTeam
 * keeps threads that BatchQueue and, if given a team, runInOrder() borrow; both make items
 * concurrently and hand them out by index, within a window. Finished files go to Committer, which
 * passes those it neither places itself nor leaves to BuildCommit to the current SystemFlight, a
 * queue of steps run one after another. An archive joins its system's flight, gets its turn in
 * archiveTurn(), and closed flights are collected oldest first, where their failures surface.
 * commitRemaining() has to end the sequence, because destroying the Committer abandons what is
 * left.
 */
#include "system_builder_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace vyr {

// Clearing the threads joins them, so `_ending` has to be set and announced first or the idle ones
// would sleep on. A thread inside `work` finishes that call before it sees the flag.
WorkerTeam::~WorkerTeam()
{
    {
        std::lock_guard lock(_mutex);
        _ending = true;
    }
    _started.notify_all();
    _threads.clear();
}

// The previous run must have been waited for: serve() calls `_work` through a reference without
// the lock, so replacing it mid-run would pull the function from under a thread. Threads are added
// but not removed here: after a run of 5, a run of 2 wakes all five, threads 0 and 1 work, and 2
// to 4 go back to sleep.
void WorkerTeam::start(int count, std::function<void()> work)
{
    {
        std::lock_guard lock(_mutex);
        _work = std::move(work);
        _count = static_cast<size_t>(std::max(count, 0));
        _running = _count;
        ++_run;
    }
    while (_threads.size() < _count) {
        const size_t index = _threads.size();
        _threads.emplace_back([this, index] { serve(index); });
    }
    _started.notify_all();
}

// Clearing `_work` lets go of whatever the function captured. That is possible only at zero
// running, when no thread still uses the reference it took in serve().
void WorkerTeam::wait()
{
    std::unique_lock lock(_mutex);
    _returned.wait(lock, [&] { return _running == 0; });
    _work = {};
}

// `done` is the number of the last run this thread took part in, so it serves a run once however
// often it is woken. A thread that sat out several smaller runs joins the current one only. `work`
// must not throw, as nothing here catches and an exception leaving a thread ends the process.
void WorkerTeam::serve(size_t index)
{
    std::uint64_t done = 0;
    std::unique_lock lock(_mutex);
    for (;;) {
        _started.wait(lock, [&] { return _ending || (_run != done && index < _count); });
        if (_ending)
            return;
        done = _run;
        const std::function<void()> &work = _work;
        lock.unlock();
        work();
        lock.lock();
        if (--_running == 0)
            _returned.notify_one();
    }
}

struct BatchQueue::Batch
{
    struct Slot
    {
        std::exception_ptr error;
        bool done = false;
    };
    std::function<void(size_t)> make;
    std::vector<Slot> slots;
    // Items are claimed in ascending order and 0 <= taken <= claimed <= count() holds. With 7
    // claimed and 4 taken, held() is 3, whether those three are finished or still being made.
    size_t claimed = 0;
    size_t taken = 0;
    size_t making = 0;
    bool dropped = false;

    size_t count() const { return slots.size(); }
    // Made or being made, and not taken.
    size_t held() const { return claimed - taken; }
    bool unclaimed() const { return !dropped && claimed < count(); }
};

BatchQueue::BatchQueue(int threads, size_t window, size_t ahead, std::stop_token stop)
    : _threads(std::max(threads, 1)),
      _window(std::max<size_t>(window, 1)),
      _ahead(ahead),
      _stop(std::move(stop))
{ }

// The order matters: the workers leave work() only once the queue is halted, so waiting for the
// team first would not end.
BatchQueue::~BatchQueue()
{
    halt();
    _team.wait();
}

// The team starts at most once, with the first batch of two or more items, and with one thread
// fewer than allowed because the thread in take() makes items too. `_started` is set under the
// lock so that two callers cannot both start it. After halt() the batch is returned without being
// queued, and take() on it raises BuildAbandoned.
std::shared_ptr<BatchQueue::Batch> BatchQueue::queue(size_t count, std::function<void(size_t)> make)
{
    auto batch = std::make_shared<Batch>();
    batch->make = std::move(make);
    batch->slots.resize(count);
    bool start = false;
    {
        std::lock_guard lock(_mutex);
        if (count > 0 && !_halted)
            _batches.push_back(batch);
        start = !_started && _threads > 1 && count > 1 && !_halted;
        _started = _started || start;
    }
    if (start)
        _team.start(_threads - 1, [this] { work(); });
    else
        _claimable.notify_all();
    return batch;
}

// Of the batches with an item to make (the one being taken within its window, the others as long
// as what they hold ahead stays within `ahead`), the one with the fewest items being made, the
// earliest among equals: the workers spread over the batches, so that each writes into a folder
// few others write into, and the batch being taken comes first.
BatchQueue::Batch *BatchQueue::claimable()
{
    if (_halted)
        return nullptr;
    Batch *best = nullptr;
    // With a window of 4 and 2 items taken, claims go on while `claimed` is below 6, so items up
    // to index 5 may be made.
    if (_current && _current->unclaimed() && _current->claimed < _current->taken + _window)
        best = _current;
    size_t held = 0;
    for (const auto &batch : _batches) {
        if (batch.get() != _current)
            held += batch->held();
    }
    // The limit is on the sum over all batches but the current one, and items still being made
    // count. The current batch is exempt, so a full allowance cannot hold up the results being
    // taken.
    if (held >= _ahead)
        return best;
    for (const auto &batch : _batches) {
        if (batch.get() == _current || !batch->unclaimed())
            continue;
        // The strict comparison keeps the earlier batch on a tie. With 3 items being made in the
        // current batch, 1 in the next and 0 in the third, the choice moves from current to next
        // to third, and the search ends there.
        if (!best || batch->making < best->making)
            best = batch.get();
        // Later batches are only made ahead of earlier ones that have workers already.
        if (batch->making == 0)
            break;
    }
    return best;
}

// Called with `lock` held and returns with it held; only the making itself runs unlocked. `slots`
// keeps the size set in queue(), so its entries stay put meanwhile. A failure or stop request is
// stored in the slot, which keeps it off the worker's thread and lets take() raise it when that
// item's turn comes.
void BatchQueue::makeOne(Batch &batch, std::unique_lock<std::mutex> &lock)
{
    const size_t index = batch.claimed++;
    ++batch.making;
    lock.unlock();
    std::exception_ptr error;
    try {
        throwIfStopRequested(_stop);
        batch.make(index);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    batch.slots[index].done = true;
    batch.slots[index].error = error;
    --batch.making;
    // Threads sleep on `_made` for two reasons: take() for one particular item, drop() and halt()
    // for the last item under way. Other completions wake nobody. All waiters are notified because
    // both kinds share the condition.
    if ((_awaited == &batch && _awaitedIndex == index)
        || ((batch.dropped || _halted) && batch.making == 0))
        _made.notify_all();
}

// A batch taken whole or dropped leaves the queue.
void BatchQueue::retire(Batch &batch)
{
    if (_current == &batch)
        _current = nullptr;
    std::erase_if(_batches, [&](const auto &queued) { return queued.get() == &batch; });
    // Its departure can make room under `ahead` or change which batch is preferred, so every
    // sleeping worker looks again.
    if (_workersWaiting > 0)
        _claimable.notify_all();
}

void BatchQueue::work()
{
    std::unique_lock lock(_mutex);
    while (!_halted) {
        if (Batch *batch = claimable()) {
            makeOne(*batch, lock);
            continue;
        }
        ++_workersWaiting;
        // No predicate is needed: the loop asks claimable() again after each wake-up, including a
        // spurious one. The counter lets take() and retire() skip notifying when nobody sleeps.
        _claimable.wait(lock);
        --_workersWaiting;
    }
}

// Items of a batch are to be taken in ascending order, since `taken` becomes index + 1 and the
// window is measured from it. Until the wanted item is done, the caller makes it itself if
// unclaimed, otherwise makes whatever claimable() offers, and sleeps only when there is nothing to
// make.
void BatchQueue::take(Batch &batch, size_t index)
{
    std::exception_ptr error;
    {
        std::unique_lock lock(_mutex);
        if (_current != &batch) {
            // What was made of it ahead counts against its window now, no longer against
            // `ahead`.
            _current = &batch;
            if (_workersWaiting > 0)
                _claimable.notify_all();
        }
        while (!batch.slots[index].done) {
            if (batch.dropped || _halted)
                throw BuildAbandoned();
            if (batch.claimed <= index) {
                // Its turn has come: made here, whatever the windows say.
                makeOne(batch, lock);
                continue;
            }
            if (Batch *other = claimable()) {
                makeOne(*other, lock);
                continue;
            }
            _awaited = &batch;
            _awaitedIndex = index;
            _made.wait(lock);
            _awaited = nullptr;
        }
        error = batch.slots[index].error;
        // An item that failed counts as taken as well, so the window moves on and the batch can
        // still retire. One item taken frees one place, hence a single worker is woken. The error
        // is raised only after the lock is released.
        batch.taken = index + 1;
        if (batch.taken == batch.count())
            retire(batch);
        else if (_workersWaiting > 0)
            _claimable.notify_one();
    }
    if (error)
        std::rethrow_exception(error);
}

// Marking the batch dropped stops further claims, and the wait lets items under way finish. After
// the return no thread is inside the batch's `make`, so the caller may let go of what that
// function refers to. A batch already taken whole returns at once.
void BatchQueue::drop(Batch &batch)
{
    std::unique_lock lock(_mutex);
    if (batch.taken == batch.count())
        return;
    batch.dropped = true;
    _made.wait(lock, [&] { return batch.making == 0; });
    retire(batch);
}

// Does not interrupt items being made; it waits for them. Workers asleep are woken to leave their
// loop, and a later take() of an unfinished item raises BuildAbandoned.
void BatchQueue::halt()
{
    std::unique_lock lock(_mutex);
    _halted = true;
    _claimable.notify_all();
    _made.wait(lock, [&] {
        return std::all_of(
            _batches.begin(), _batches.end(), [](const auto &batch) { return batch->making == 0; });
    });
}

// The calling thread makes items itself while the next result is not ready, so it seldom
// sleeps, and each side wakes the other only when that one waits for exactly this.
void runInOrder(size_t count, int threads, size_t window, const std::function<void(size_t)> &make,
    const std::function<void(size_t)> &consume, const std::stop_token &stop, WorkerTeam *team)
{
    window = std::max<size_t>(window, 1);
    // Without helpers each item is consumed before the next is made, so the window plays no part
    // and a failure in make(i) reaches the caller directly.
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

    // With a window of 3 and 5 items consumed, `next` may be claimed while it is below 8, so items
    // 5, 6 and 7 can be under way or waiting. Read and call this with `mutex` held.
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
        // A failure ends claiming but not consuming. Claims ascend, so if item 7 fails, items 0 to
        // 6 are claimed already and will complete; the consumer still gets them in order and meets
        // the error at 7.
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
    // Has to run on every way out once the workers exist: they use the locals above by reference.
    // Setting `stopped` also releases workers asleep for room after a successful run, which would
    // otherwise never be joined.
    auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        spaceFreed.notify_all();
        if (team)
            team->wait();
        workers.clear();
    };
    if (team) {
        team->start(threads - 1, work);
    } else {
        for (int i = 1; i < threads; ++i)
            workers.emplace_back(work);
    }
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
                // Counted as consumed before consume(i) runs, so a worker can already fill the
                // freed place while the caller is busy consuming.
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
    std::shared_ptr<const std::string> packed, std::function<void()> committed, bool inPlace,
    bool superseded)
    : file(std::move(file)),
      targetIsLikelyNew(targetIsLikelyNew),
      isResource(isResource),
      packed(std::move(packed)),
      committed(std::move(committed)),
      inPlace(inPlace),
      superseded(superseded)
{ }

// Without overlap the work is deferred: nothing happens until take(), which then runs it on the
// calling thread. `clock` is captured by reference and must outlive the job. `skippedLater` runs
// as part of the job, so its answer may still be open when the job is created.
ArchiveJob::ArchiveJob(std::string folder, KnownContents written, const Clock &clock, bool overlap,
    std::stop_token stop, std::unordered_set<std::string> skipped, std::string target,
    std::function<std::unordered_set<std::string>()> skippedLater)
    : _overlaps(overlap)
{
    if (target.empty())
        target = folder + ".vyr.gzip";
    _result = std::async(_overlaps ? std::launch::async : std::launch::deferred,
        [folder = std::move(folder), target, written = std::move(written), &clock,
            stop = std::move(stop), overlap, skipped = std::move(skipped),
            skippedLater = std::move(skippedLater)]() mutable {
            if (skippedLater)
                skipped.merge(skippedLater());
            FolderListing listing;
            PendingFile file = packFolderToVyr(
                folder, target, clock, std::move(written), stop, &listing, overlap, skipped);
            return std::make_pair(std::move(file), std::move(listing));
        });
}

// A deferred job reports std::future_status::deferred, so this stays false for one that does not
// overlap. Ask before take(), which uses up the future.
bool ArchiveJob::ready() const
{
    return _result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

PendingFile ArchiveJob::take()
{
    auto [file, listing] = _result.get();
    _listing = std::move(listing);
    // `file` is a structured binding, not a local variable, so it is not moved implicitly on
    // return and the move has to be written out.
    return std::move(file);
}

SystemFlight::SystemFlight(bool onThread) : _onThread(onThread) { }

// Steps not yet begun are discarded, and their temporaries with them; the one being run is
// completed before the join returns. An archive waiting for a feed therefore needs the feed
// dropped or confirmed first, as dropArchiveEarly() does.
SystemFlight::~SystemFlight()
{
    {
        std::lock_guard lock(_mutex);
        _closed = true;
        if (!_failure)
            _failure = std::make_exception_ptr(BuildAbandoned());
        _tasks.clear();
    }
    _queued.notify_one();
    if (_thread.joinable())
        _thread.join();
}

void SystemFlight::commit(PendingFile file, bool targetIsLikelyNew)
{
    if (!_onThread) {
        queue({ Step::commit, std::move(file), targetIsLikelyNew });
        return;
    }
    // Handing files over in groups takes the lock and wakes the thread once per 64 files instead
    // of once per file. `_batch` belongs to the calling thread and needs no lock.
    constexpr size_t batchSize = 64;
    _batch.push_back({ Step::commit, std::move(file), targetIsLikelyNew });
    if (_batch.size() >= batchSize)
        flush();
}

// On a threaded flight the task just joins the batch, without checking its size. It goes out with
// the next commit() that finds 64 tasks, or when an archive step, close() or wait() flushes.
void SystemFlight::commitMade(std::function<PendingFile()> make, bool targetIsLikelyNew)
{
    Task task { Step::commit, {}, targetIsLikelyNew };
    task.make = std::move(make);
    if (!_onThread) {
        queue(std::move(task));
        return;
    }
    _batch.push_back(std::move(task));
}

void SystemFlight::flush(bool last)
{
    if (_batch.empty())
        return;
    // With nothing more to come and no thread started, the remaining steps run right here, which
    // spares a small flight the cost of a thread.
    if (last && !_thread.joinable()) {
        for (Task &task : _batch) {
            if (!_failure)
                run(task);
        }
        _batch.clear();
        return;
    }
    {
        std::lock_guard lock(_mutex);
        if (!_failure) {
            for (Task &task : _batch)
                _tasks.push_back(std::move(task));
            // Set at the handover, not when the thread wakes; otherwise wait() or done() could
            // take the flight for finished while its new tasks had not been started.
            _idle = false;
        }
    }
    // Dropped after a failure: their temporaries go with them.
    _batch.clear();
    if (!_thread.joinable())
        _thread = std::jthread([this] { work(); });
    else
        _queued.notify_one();
}

void SystemFlight::archive(std::string folder, std::string target, KnownContents known,
    const Clock &clock, std::stop_token stop, bool separateDeflate,
    std::unordered_set<std::string> skipped,
    std::function<std::unordered_set<std::string>()> skippedLater, bool keepContents)
{
    {
        std::lock_guard lock(_mutex);
        _skippedLater = std::move(skippedLater);
        _archiveFolder = std::move(folder);
        // Reads `_archiveFolder`, since `folder` has been moved from by now. For the folder
        // "out/a" the default target is "out/a.vyr.gzip".
        _archiveTarget = target.empty() ? _archiveFolder + ".vyr.gzip" : std::move(target);
        _skipped = std::move(skipped);
        _known = std::move(known);
        _clock = &clock;
        _stop = std::move(stop);
        _separateDeflate = separateDeflate;
        _listing.keepContents = keepContents;
    }
    queue({ Step::archive, {}, false });
}

// A flight has one set of archive fields, so it makes one archive at most. Setting `_feed` is what
// turns the archive step in run() to packContentsToVyr().
void SystemFlight::archiveContents(std::string folder, std::string target,
    std::shared_ptr<const ArchiveContents> contents, std::shared_ptr<ArchiveFeed> feed,
    const Clock &clock, std::stop_token stop, bool keepContents)
{
    {
        std::lock_guard lock(_mutex);
        _archiveFolder = std::move(folder);
        _archiveTarget = target.empty() ? _archiveFolder + ".vyr.gzip" : std::move(target);
        _contents = std::move(contents);
        _feed = std::move(feed);
        _listing.keepContents = keepContents;
        _clock = &clock;
        _stop = std::move(stop);
    }
    queue({ Step::archive, {}, false });
}

void SystemFlight::commitArchive(bool targetIsLikelyNew)
{
    queue({ Step::commitArchive, {}, targetIsLikelyNew });
}

void SystemFlight::dropArchive()
{
    queue({ Step::dropArchive, {}, false });
}

void SystemFlight::queue(Task task)
{
    // Without a thread the step is finished when the call returns and its failure is raised at
    // once. A failed archive is the exception: run() keeps that error aside until the archive is
    // committed or taken.
    if (!_onThread) {
        run(task);
        if (_failure)
            std::rethrow_exception(_failure);
        return;
    }
    _batch.push_back(std::move(task));
    flush();
}

// Runs on the flight's thread, or on the caller's without one; the fields it touches are the
// flight thread's until wait() has returned.
void SystemFlight::run(Task &task)
{
    try {
        switch (task.step) {
        case Step::commit:
            if (task.make) {
                task.file = task.make();
                _madeBytes += task.file.size();
            }
            task.file.commit(task.targetIsLikelyNew);
            break;
        case Step::archive:
            try {
                if (_feed) {
                    _archive = packContentsToVyr(_archiveFolder, _archiveTarget, *_clock,
                        std::exchange(_contents, {}), *_feed, _stop, &_listing);
                    _archiveSize = _archive.size();
                    break;
                }
                if (_skippedLater)
                    _skipped.merge(std::exchange(_skippedLater, {})());
                _archive = packFolderToVyr(_archiveFolder, _archiveTarget, *_clock,
                    std::move(_known), _stop, &_listing, _separateDeflate, _skipped);
                _archiveSize = _archive.size();
            } catch (...) {
                // Kept apart from `_failure` so that files queued behind the archive are still
                // committed. Step::commitArchive turns it into the flight's failure, while
                // Step::dropArchive forgets it.
                _archiveFailure = std::current_exception();
            }
            break;
        case Step::commitArchive:
            if (_archiveFailure)
                std::rethrow_exception(_archiveFailure);
            _archive.commit(task.targetIsLikelyNew);
            break;
        case Step::dropArchive:
            _archive = PendingFile();
            _archiveFailure = nullptr;
            break;
        }
    } catch (...) {
        std::lock_guard lock(_mutex);
        if (!_failure)
            _failure = std::current_exception();
    }
}

void SystemFlight::work()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        // `_closed` is looked at only when no task is left, so a closed flight still works through
        // its queue. A failed flight empties it too, by discarding, and so becomes idle rather
        // than stuck.
        if (_tasks.empty()) {
            _idle = true;
            _finished.notify_all();
            if (_closed)
                return;
            _queued.wait(lock, [&] { return !_tasks.empty() || _closed; });
            continue;
        }
        Task task = std::move(_tasks.front());
        _tasks.pop_front();
        if (_failure)
            continue; // dropped after a failure: its temporary goes with it
        lock.unlock();
        run(task);
        // Releases the task's file and closure while the lock is free, so their cleanup does not
        // hold up the thread that queues.
        task = {};
        lock.lock();
    }
}

// Returns without waiting for a started thread and raises nothing; failures stay stored until
// wait().
void SystemFlight::close()
{
    flush(true);
    {
        std::lock_guard lock(_mutex);
        _closed = true;
    }
    _queued.notify_one();
}

// True for a failed flight as well, once its queue is empty. Call it from the thread that queues,
// since that thread owns `_batch`.
bool SystemFlight::done() const
{
    std::lock_guard lock(_mutex);
    return _batch.empty() && _idle && _tasks.empty();
}

void SystemFlight::wait()
{
    flush(true);
    std::unique_lock lock(_mutex);
    _finished.wait(lock, [&] { return _idle && _tasks.empty(); });
    if (_failure)
        std::rethrow_exception(_failure);
}

// Only after wait() has returned, as the archive fields belong to the flight's thread until then.
// An archive error that was never committed surfaces here, once.
PendingFile SystemFlight::takeArchive()
{
    if (_archiveFailure)
        std::rethrow_exception(std::exchange(_archiveFailure, nullptr));
    return std::move(_archive);
}

Committer::Committer(const BuildOptions &options, BuildProgress &progress, BuildCommit &commit)
    : _options(options),
      _progress(progress),
      _commit(commit),
      _overlap(options.threads != 1 && usableCoreCount() > 1),
      // Each flight holds its known contents until its archive is laid out: a few at a time.
      _maxInFlight(static_cast<size_t>(std::max(2, usableCoreCount() / 3)))
{ }

Committer::~Committer()
{
    abandon();
}

// Whatever `step` throws, the flights' threads are joined before the exception reaches the caller,
// so none is still changing the output while the failure is handled.
template<typename Step> void Committer::failingWaits(Step &&step)
{
    try {
        step();
    } catch (...) {
        abandon();
        throw;
    }
}

void Committer::abandon() noexcept
{
    dropArchiveEarly();
    // The flights' threads stop before the temporaries and staged folders they fill are removed.
    _current = {};
    _flights.clear();
    _archiveAwaitsTurn = false;
    _archiveCommitted = {};
}

SystemFlight &Committer::current()
{
    if (!_current.flight)
        _current.flight = std::make_unique<SystemFlight>(_overlap);
    return *_current.flight;
}

void Committer::closeCurrent()
{
    if (!_current.flight)
        return;
    _current.flight->close();
    _flights.push_back(std::move(_current));
    _current = {};
}

void Committer::add(PendingOutput output)
{
    failingWaits([&] {
        commit(output);
        if (!_archiveAwaitsTurn)
            collect(false);
    });
}

// Credits the system to the newest flight, so it is reported only when that flight is collected,
// after everything queued before it. With no flight open there is nothing to wait for and it
// counts immediately.
void Committer::addSystemDone()
{
    if (_current.flight)
        ++_current.systemsDone;
    else if (!_flights.empty())
        ++_flights.back().systemsDone;
    else
        systemDone();
}

void Committer::startArchive(const std::string &folder, bool targetIsLikelyNew, KnownContents known,
    std::function<void(const std::shared_ptr<FolderListing> &)> committed)
{
    startArchiveAhead(folder, targetIsLikelyNew, std::move(known), std::move(committed));
    archiveTurn();
}

// Starts making the archive but does not put it in place; that takes archiveTurn(). Files added in
// between go into the same flight and are handled after the archive step. Without overlap the
// archive is made before this returns.
void Committer::startArchiveAhead(const std::string &folder, bool targetIsLikelyNew,
    KnownContents known, std::function<void(const std::shared_ptr<FolderListing> &)> committed,
    bool inPlace, std::unordered_set<std::string> skipped, std::string target, bool settled,
    std::function<std::unordered_set<std::string>()> skippedLater)
{
    failingWaits([&] {
        // Bytes from `_written` replace an entry the caller passed for the same path, being the
        // more recent. `_written` is emptied so that they do not reach the next archive too.
        for (auto &[path, bytes] : _written)
            known[path] = std::move(bytes);
        _written.clear();
        SystemFlight &flight = current();
        _current.archives = true;
        _current.archiveInPlace = inPlace;
        _current.archiveSettled = settled;
        _current.targetIsLikelyNew = targetIsLikelyNew;
        _current.folder = folder;
        _current.listing = std::make_shared<FolderListing>();
        _archiveCommitted = std::move(committed);
        _archiveAwaitsTurn = true;
        // Only a build that remembers can start its next archive from this one's contents.
        flight.archive(folder, std::move(target), std::move(known), *_options.clock, _options.stop,
            _overlap, std::move(skipped), std::move(skippedLater), _options.reuse != nullptr);
    });
}

// A gamble that is simply not taken when a flight is open, an archive is waiting or overlap is
// off. The archive runs in a separate flight, so takeArchiveEarly() can adopt it whole or
// dropArchiveEarly() can discard it without touching other files.
void Committer::startArchiveEarly(const std::string &folder,
    std::shared_ptr<const ArchiveContents> contents, std::unordered_set<std::string> changing)
{
    if (!_overlap || _current.flight || _archiveAwaitsTurn || _early.flight || !contents)
        return;
    _early.folder = folder;
    _early.contents = contents;
    _early.feed = std::make_shared<ArchiveFeed>(std::move(changing));
    _early.flight = std::make_unique<SystemFlight>(true);
    _early.flight->archiveContents(
        folder, {}, std::move(contents), _early.feed, *_options.clock, _options.stop);
}

// Every name is awaited and none has bytes yet, so the archive advances only as the caller gives
// bytes to the returned feed. A null result means nothing was started. A non-empty `target` marks
// the archive as one to hand to BuildCommit.
std::shared_ptr<ArchiveFeed> Committer::startArchiveListed(
    const std::string &folder, const std::vector<std::string> &names, std::string target)
{
    if (!_overlap || _current.flight || _archiveAwaitsTurn || _early.flight)
        return nullptr;
    auto contents = std::make_shared<ArchiveContents>();
    contents->reserve(names.size());
    for (const std::string &name : names)
        contents->push_back({ name, nullptr });
    _early.folder = folder;
    _early.contents = contents;
    _early.feed = std::make_shared<ArchiveFeed>(
        std::unordered_set<std::string>(names.begin(), names.end()));
    _early.listed = true;
    _early.inPlace = !target.empty();
    _early.flight = std::make_unique<SystemFlight>(true);
    // Only a build that remembers can start its next archive from this one's contents.
    _early.flight->archiveContents(folder, std::move(target), std::move(contents), _early.feed,
        *_options.clock, _options.stop, _options.reuse != nullptr);
    return _early.feed;
}

namespace {

// Whether `folder` lists exactly `contents`' names, in their order.
bool listsAs(const std::string &folder, const ArchiveContents &contents)
{
    size_t i = 0;
    try {
        FolderReader reader(folder);
        while (std::optional<FolderEntry> entry = reader.next()) {
            // With contents a, b, a folder listing a, b, c fails at c because `i` is already 2;
            // one listing only a ends with `i` at 1 and fails the final comparison.
            if (i == contents.size() || entry->name != contents[i].name)
                return false;
            ++i;
        }
    } catch (const Error &) {
        return false;
    }
    return i == contents.size();
}

} // namespace

bool Committer::archivesEarly(const std::string &folder) const
{
    return _early.flight && _early.folder == folder;
}

std::shared_ptr<ArchiveFeed> Committer::earlyFeed(const std::string &folder) const
{
    return archivesEarly(folder) ? _early.feed : nullptr;
}

// On true the early archive has become the current flight's and awaits archiveTurn(). On false the
// caller must archive the folder the usual way; `known` may by then have received what `_written`
// held, so the same map should be passed on.
bool Committer::takeArchiveEarly(const std::string &folder, const ArchiveContents *current,
    bool targetIsLikelyNew, KnownContents &known,
    std::function<void(const std::shared_ptr<FolderListing> &)> committed)
{
    if (!archivesEarly(folder))
        return false;
    // Compares addresses, not contents: the early archive counts only if it was built from the
    // very object that is current now. One started from a listing is checked against the folder
    // further down instead.
    if (!_early.listed && current != _early.contents.get()) {
        dropArchiveEarly();
        return false;
    }
    for (auto &[path, bytes] : _written)
        known[path] = std::move(bytes);
    _written.clear();
    // Every file the folder holds is one of `known`, and nothing else is there (an archive of
    // the folder is current, so it holds what the last archive held): no file goes, none is
    // read, and each file that does not change holds the bytes the early archive takes.
    const ArchiveContents &contents = *_early.contents;
    // Equal sizes plus every archived name found in `known` mean neither side has an extra file.
    // For files the feed does not await, the shared pointers are compared, so equal bytes in
    // another buffer are refused.
    bool holds = !_current.flight && !_archiveAwaitsTurn && known.size() == contents.size();
    std::vector<std::pair<const std::string *, const std::shared_ptr<const std::string> *>> given;
    std::string path = folder + "/";
    const size_t folderSize = path.size();
    for (size_t i = 0; holds && i < contents.size(); ++i) {
        path.resize(folderSize);
        path += contents[i].name;
        const auto it = known.find(path);
        if (it == known.end() || !it->second)
            holds = false;
        else if (_early.feed->awaits(contents[i].name))
            given.emplace_back(&contents[i].name, &it->second);
        else
            holds = it->second == contents[i].bytes;
    }
    // Bytes given as their documents were packed must be the ones the folder gets.
    for (const auto &[name, bytes] : given)
        holds = holds && _early.feed->give(*name, *bytes);
    // A folder listed before its files were written must list the same now: the archive
    // follows that listing.
    if (holds && _early.listed)
        holds = listsAs(folder, contents);
    if (!holds) {
        dropArchiveEarly();
        return false;
    }
    failingWaits([&] {
        // Confirmation comes after every check, because it lets the archive finish. The fields of
        // `_early` are copied before it is reset, and the flight is moved out first so that the
        // reset does not destroy it.
        _early.feed->confirm();
        _current.flight = std::move(_early.flight);
        _current.archives = true;
        _current.archiveInPlace = _early.inPlace;
        _current.archiveSettled = _early.listed;
        _early = {};
        _current.targetIsLikelyNew = targetIsLikelyNew;
        _current.folder = folder;
        _current.listing = std::make_shared<FolderListing>();
        _archiveCommitted = std::move(committed);
        _archiveAwaitsTurn = true;
    });
    return true;
}

// The feed is dropped before the flight is destroyed; the other way round, the join would wait for
// a thread that is itself waiting for bytes.
void Committer::dropArchiveEarly() noexcept
{
    if (!_early.flight)
        return;
    // Its thread gives up at its next file; the flight waits for it as it goes.
    _early.feed->drop();
    _early = {};
}

// Closes the system's flight, and with it the chance to add files to it. An in-place archive gets
// no commit step here; collectFront() hands it to BuildCommit instead.
void Committer::archiveTurn()
{
    failingWaits([&] {
        _archiveAwaitsTurn = false;
        if (!_current.flight)
            return;
        if (!_current.archiveInPlace)
            _current.flight->commitArchive(_current.targetIsLikelyNew);
        // The listing passed on is still empty: collectFront() fills the shared object once the
        // flight has finished, so the callback may keep the pointer but not read from it yet.
        if (_archiveCommitted)
            std::exchange(_archiveCommitted, {})(_current.listing);
        closeCurrent();
        // With a limit of 4, the fourth flight makes this wait for the oldest, leaving at most 3
        // before the next system begins.
        collect(false, _maxInFlight - 1);
    });
}

void Committer::commitRemaining()
{
    dropArchiveEarly();
    failingWaits([&] {
        if (_archiveAwaitsTurn) {
            // Something before the archive failed: the archive never gets its turn. Its own
            // error, if any, is not the build's; the files before it still get theirs.
            _archiveAwaitsTurn = false;
            _archiveCommitted = {};
            // Makes collectFront() treat the flight as plain files: no listing is published, no
            // archive is handed over and no system is counted for it.
            _current.archives = false;
            if (_current.flight)
                _current.flight->dropArchive();
        }
        closeCurrent();
        collect(true);
    });
}

// Goes strictly from the front, so a finished flight behind an unfinished one waits. It blocks on
// an unfinished front only when `all` is set or more than `keep` flights remain.
void Committer::collect(bool all, size_t keep)
{
    while (!_flights.empty()) {
        if (!all && _flights.size() <= keep && !_flights.front().flight->done())
            return;
        collectFront();
    }
}

// wait() comes first, since byte counts, listing and archive belong to the flight's thread until
// then. The flight is off the queue before anything can throw, so a failed one is not collected
// twice. An archiving flight with `systemsDone` at 2 reports three systems: its own, then those
// two.
void Committer::collectFront()
{
    Flight flight = std::move(_flights.front());
    _flights.pop_front();
    try {
        flight.flight->wait();
        _progress.bytesWritten += flight.flight->madeBytes();
        if (flight.archives) {
            throwIfStopRequested(_options.stop);
            *flight.listing = std::move(flight.flight->listing());
            if (flight.archiveInPlace) {
                PendingFile file = flight.flight->takeArchive();
                _progress.bytesWritten += file.size();
                auto deferred = std::make_shared<DeferredArchive>();
                deferred->folder = flight.folder;
                deferred->targetIsLikelyNew = flight.targetIsLikelyNew;
                deferred->made = std::move(file);
                deferred->listing = flight.listing;
                deferred->settled = flight.archiveSettled;
                _commit.putArchive(std::move(deferred));
            } else {
                _progress.bytesWritten += flight.flight->archiveSize();
            }
        }
    } catch (...) {
        _archiveFailed = _archiveFailed || flight.archives;
        throw;
    }
    if (flight.archives)
        systemDone();
    for (int i = 0; i < flight.systemsDone; ++i)
        systemDone();
}

// An output with neither a pending file nor a `make` function only counts a system as done. A file
// made later has no size yet, so its bytes are added from madeBytes() when its flight is
// collected.
void Committer::commit(PendingOutput &output)
{
    if (!output.file.pending() && !output.make) {
        addSystemDone();
        return;
    }
    throwIfStopRequested(_options.stop);
    std::string target;
    if (output.make) {
        current().commitMade(std::move(output.make), output.targetIsLikelyNew);
    } else {
        _progress.bytesWritten += output.file.size();
        // Read before the file is moved away below, because the path is the key under which the
        // bytes are remembered.
        target = output.file.target();
        // A file written under its own name is in place already: nothing is handed over for it.
        if (output.superseded)
            output.file = PendingFile();
        else if (output.file.direct())
            output.file.commit();
        else if (output.inPlace)
            _commit.put(std::move(output.file), output.targetIsLikelyNew);
        else
            current().commit(std::move(output.file), output.targetIsLikelyNew);
    }
    // Called once the output has been handed on, which for a threaded flight can be before the
    // file is actually in place.
    if (output.committed)
        output.committed();
    if (!output.isResource)
        return;
    ++_progress.resourcesDone;
    // Kept for the next archive, which takes these bytes from memory instead of reading the file
    // back.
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
