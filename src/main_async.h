#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <QString>

#include "platform_guard.h"

class QObject;

// The worker pool that the controller's parts share, and the two ways in which work crosses
// threads: run on a worker and hear back on one's own thread, or post to an object's thread from
// any other. What arrives runs inside the one guard of platform_guard.h.
namespace vyr {

// The text of a caught error; "unknown error" for one that is not a std::exception.
QString errorText(std::exception_ptr failure);

// Worker threads made as work comes, up to a limit, and kept until the pool ends. Built on the
// standard library's threads and locks rather than QThreadPool, so that every handoff between a
// worker and its caller is one that the thread sanitizer can see.
class WorkerPool
{
public:
    explicit WorkerPool(int maxThreads);
    // Waits for every task, then ends the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs `task` on a worker as soon as one is free. A task must not throw.
    void run(std::function<void()> task);
    // Waits until no task is queued or running.
    void waitForDone();

private:
    void work();

    const int _maxThreads;
    std::mutex _mutex;
    std::condition_variable _taskQueued;
    std::condition_variable _allDone;
    std::deque<std::function<void()>> _tasks;
    std::vector<std::thread> _threads;
    int _idle = 0;
    int _running = 0;
    bool _ending = false;
};

// Runs `work` later on the thread of `context`, from any thread, guarded as `action`. Qt drops
// it if `context` is destroyed first; posts from one thread arrive in the order they were made.
void postTo(QObject *context, std::string_view action, std::function<void()> work);

// Runs `work` on `pool`; `done` then runs, guarded as `action`, on the thread of `context` with
// what the work threw, or with no exception. Once `context` is destroyed, `done` never runs; the
// context must outlive the work (its owner waits for the pool before it goes).
void runThenCallback(WorkerPool *pool, QObject *context, std::function<void()> work,
    std::function<void(std::exception_ptr)> done, std::string_view action);

} // namespace vyr
