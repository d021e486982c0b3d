#include "system_builder_pipeline.h"

#include <algorithm>
#include <atomic>

#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

namespace vyr {

void throwIfStopRequested(const std::stop_token &stop)
{
    if (stop.stop_requested())
        throw BuildAbandoned();
}

// oneTBB's pipeline: a serial source of indices, make() in parallel, consume() serially in index
// order, with at most `window` indices in flight. A failing make() is held for its turn, so that
// everything before it is consumed first; from then on, no item after it is made.
void runInOrder(size_t count, int threads, size_t window, const std::function<void(size_t)> &make,
    const std::function<void(size_t)> &consume, const std::stop_token &stop)
{
    window = std::max<size_t>(window, 1);
    if (threads <= 1 || count < 2 || window < 2) {
        for (size_t i = 0; i < count; ++i) {
            throwIfStopRequested(stop);
            make(i);
            throwIfStopRequested(stop);
            consume(i);
        }
        return;
    }
    using namespace oneapi::tbb;
    std::vector<std::exception_ptr> failures(count);
    std::atomic<size_t> firstFailure = count;
    size_t next = 0;
    // A stop request is raised when the next item's turn to be consumed comes.
    const auto source = make_filter<void, size_t>(
        filter_mode::serial_in_order, [&](flow_control &control) -> size_t {
            if (next == count || next > firstFailure.load()) {
                control.stop();
                return 0;
            }
            return next++;
        });
    // Items after a failure, or once a stop was requested, are never consumed: they are not made.
    const auto maker = make_filter<size_t, size_t>(filter_mode::parallel, [&](size_t index) {
        if (index > firstFailure.load() || stop.stop_requested())
            return index;
        try {
            make(index);
        } catch (...) {
            failures[index] = std::current_exception();
            size_t first = firstFailure.load();
            while (index < first && !firstFailure.compare_exchange_weak(first, index)) { }
        }
        return index;
    });
    const auto consumer
        = make_filter<size_t, void>(filter_mode::serial_in_order, [&](size_t index) {
              if (failures[index])
                  std::rethrow_exception(failures[index]);
              throwIfStopRequested(stop);
              consume(index);
          });
    task_arena arena(threads);
    arena.execute([&] { parallel_pipeline(window, source & maker & consumer); });
}

PendingOutput::PendingOutput(PendingFile file, bool targetIsLikelyNew, bool isResource,
    std::shared_ptr<const std::string> packed, std::function<void()> committed)
    : file(std::move(file)),
      targetIsLikelyNew(targetIsLikelyNew),
      isResource(isResource),
      packed(std::move(packed)),
      committed(std::move(committed))
{ }

ArchiveJob::ArchiveJob(std::string folder, KnownContents written, const Clock &clock, bool overlap,
    std::stop_token stop)
    : _overlaps(overlap)
{
    const std::string target = folder + ".vyr.gzip";
    _result = std::async(_overlaps ? std::launch::async : std::launch::deferred,
        [folder = std::move(folder), target, written = std::move(written), &clock,
            stop = std::move(stop)]() mutable {
            FolderListing listing;
            PendingFile file = packFolderToVyr(folder, target, clock, written, stop, &listing);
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

Committer::Committer(const BuildOptions &options, BuildProgress &progress)
    : _options(options), _progress(progress)
{ }

void Committer::add(PendingOutput output)
{
    if (_archive && _archive->ready())
        settle();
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
    std::function<void(FolderListing &)> committed)
{
    settle();
    for (auto &[path, bytes] : _written)
        known[path] = std::move(bytes);
    _written.clear();
    _archive.emplace(folder, std::move(known), *_options.clock,
        _options.threads != 1 && usableCoreCount() > 1, _options.stop);
    _archiveTargetIsLikelyNew = targetIsLikelyNew;
    _archiveCommitted = std::move(committed);
    if (!_archive->overlaps())
        settle();
}

void Committer::settle()
{
    if (_archive) {
        std::optional<ArchiveJob> archive = std::move(_archive);
        _archive.reset();
        try {
            PendingFile file = archive->take();
            throwIfStopRequested(_options.stop);
            file.commit(_archiveTargetIsLikelyNew);
            _progress.bytesWritten += file.size();
        } catch (...) {
            _held.clear();
            _archiveFailed = true;
            throw;
        }
        if (_archiveCommitted)
            std::exchange(_archiveCommitted, {})(archive->listing());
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
    output.file.commit(output.targetIsLikelyNew);
    _progress.bytesWritten += output.file.size();
    if (output.committed)
        output.committed();
    if (!output.isResource)
        return;
    ++_progress.resourcesDone;
    _written[output.file.target()] = std::move(output.packed);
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
