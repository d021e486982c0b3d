// The build's ordered parallel packing (runInOrder: threads started per run, two condition
// variables) side by side with the same contract on oneTBB's parallel_pipeline, on the same work:
// the resource documents of a generated corpus packed on worker threads and taken in listing
// order, one pipeline per system as the build runs them. Prints the median time of each and
// their ratio.
// Usage: vyr_ordered_pipeline [SYSTEMS RESOURCES ROUNDS THREADS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include "bench_support.h"
#include "platform.h"
#include "system_builder_pack.h"
#include "system_builder_pipeline.h"

namespace {

// runInOrder on oneTBB's parallel_pipeline: a serial source of indices, make() in parallel,
// consume() serially in index order, with at most `window` indices in flight. A failing make() is
// held for its turn, so that everything before it is consumed first; from then on, no item after it
// is made.
void tbbRunInOrder(size_t count, int threads, size_t window,
    const std::function<void(size_t)> &make, const std::function<void(size_t)> &consume,
    const std::stop_token &stop)
{
    window = std::max<size_t>(window, 1);
    if (threads <= 1 || count < 2 || window < 2) {
        for (size_t i = 0; i < count; ++i) {
            vyr::throwIfStopRequested(stop);
            make(i);
            vyr::throwIfStopRequested(stop);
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
              vyr::throwIfStopRequested(stop);
              consume(index);
          });
    task_arena arena(threads);
    arena.execute([&] { parallel_pipeline(window, source & maker & consumer); });
}

} // namespace

int main(int argc, char **argv)
{
    const int systems = argc > 1 ? std::atoi(argv[1]) : 20;
    const int resources = argc > 2 ? std::atoi(argv[2]) : 500;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
    const int threads = argc > 4 ? std::atoi(argv[4]) : vyr::usableCoreCount();
    const size_t window = static_cast<size_t>(threads) * 4;
    std::vector<std::string> texts;
    for (int r = 0; r < resources; ++r)
        texts.push_back(vyr::bench::resourceText(r, "2024-01-01"));
    const vyr::Clock &clock = vyr::systemClock();

    // Both check that the documents arrive in order and add up their packed sizes.
    auto ours = [&] {
        size_t total = 0;
        for (int s = 0; s < systems; ++s) {
            size_t expected = 0;
            vyr::runInOrderCollecting<std::pair<size_t, std::string>>(
                texts.size(), threads, window,
                [&](size_t i) {
                    return std::make_pair(i, vyr::packDocument(texts[i], "doc", clock));
                },
                [&](std::pair<size_t, std::string> &&item) {
                    if (item.first != expected++)
                        std::abort();
                    total += item.second.size();
                });
        }
        return total;
    };
    auto onTbb = [&] {
        size_t total = 0;
        for (int s = 0; s < systems; ++s) {
            std::vector<std::optional<std::string>> packed(texts.size());
            size_t expected = 0;
            tbbRunInOrder(
                texts.size(), threads, window,
                [&](size_t i) { packed[i].emplace(vyr::packDocument(texts[i], "doc", clock)); },
                [&](size_t i) {
                    if (i != expected++)
                        std::abort();
                    total += packed[i]->size();
                    packed[i].reset();
                },
                {});
        }
        return total;
    };

    std::vector<double> oursTimes, tbbTimes;
    for (int round = 0; round < rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            const auto start = std::chrono::steady_clock::now();
            const size_t total = which == 0 ? ours() : onTbb();
            const double ms = std::chrono::duration<double, std::milli>(
                std::chrono::steady_clock::now() - start)
                                  .count();
            (which == 0 ? oursTimes : tbbTimes).push_back(ms);
            if (total == 0)
                std::abort();
        }
    }
    std::printf("%d systems x %d documents, %d threads, window %zu, %d rounds\n", systems,
        resources, threads, window, rounds);
    std::printf("runInOrder median %.1f ms; on oneTBB median %.1f ms; "
                "oneTBB / runInOrder %.3f\n",
        vyr::bench::median(oursTimes), vyr::bench::median(tbbTimes),
        vyr::bench::median(tbbTimes) / vyr::bench::median(oursTimes));
}
