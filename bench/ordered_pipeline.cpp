// The build's ordered parallel packing (runInOrder, on oneTBB's parallel_pipeline) side by side
// with the hand-made pipeline it replaced, on the same work: the resource documents of a
// generated corpus packed on worker threads and taken in listing order, one pipeline per system
// as the build runs them. Prints the median time of each and their ratio.
// Usage: vyr_ordered_pipeline [SYSTEMS RESOURCES ROUNDS THREADS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "bench_support.h"
#include "platform.h"
#include "system_builder_pack.h"
#include "system_builder_pipeline.h"

namespace {

// The hand-made ordered pipeline the build used before oneTBB: threads started per run and two
// condition variables. The calling thread makes items itself while the next result is not
// ready, and each side wakes the other only when that one waits for exactly this.
void handMadeRunInOrder(size_t count, int threads, size_t window,
    const std::function<void(size_t)> &make, const std::function<void(size_t)> &consume,
    const std::stop_token &stop)
{
    window = std::max<size_t>(window, 1);
    if (threads <= 1 || count < 2) {
        for (size_t i = 0; i < count; ++i) {
            vyr::throwIfStopRequested(stop);
            make(i);
            vyr::throwIfStopRequested(stop);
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
            vyr::throwIfStopRequested(stop);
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
            vyr::throwIfStopRequested(stop);
            consume(i);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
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
    auto handMade = [&] {
        size_t total = 0;
        for (int s = 0; s < systems; ++s) {
            std::vector<std::optional<std::string>> packed(texts.size());
            size_t expected = 0;
            handMadeRunInOrder(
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

    std::vector<double> oursTimes, handMadeTimes;
    for (int round = 0; round < rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            const auto start = std::chrono::steady_clock::now();
            const size_t total = which == 0 ? ours() : handMade();
            const double ms = std::chrono::duration<double, std::milli>(
                std::chrono::steady_clock::now() - start)
                                  .count();
            (which == 0 ? oursTimes : handMadeTimes).push_back(ms);
            if (total == 0)
                std::abort();
        }
    }
    std::printf("%d systems x %d documents, %d threads, window %zu, %d rounds\n", systems,
        resources, threads, window, rounds);
    std::printf("runInOrder (oneTBB) median %.1f ms; hand-made pipeline median %.1f ms; "
                "oneTBB / hand-made %.3f\n",
        vyr::bench::median(oursTimes), vyr::bench::median(handMadeTimes),
        vyr::bench::median(oursTimes) / vyr::bench::median(handMadeTimes));
}
