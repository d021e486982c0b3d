/*
 * Tasks wait in one queue under a mutex, and workers take them in order; a thread is added only
 * when the queue outgrows the idle workers. runThenCallback() wraps work into such a task, catches
 * what it throws on the worker and hands it through postTo() to the context's thread.
 */
#include "main_async.h"

#include <string>
#include <utility>

#include <QMetaObject>
#include <QObject>

#include "platform.h"

namespace vyr {

QString errorText(std::exception_ptr failure)
{
    return QString::fromStdString(failureText(failure));
}

// A limit of zero or less becomes 1, since a pool without threads would never run a task.
WorkerPool::WorkerPool(int maxThreads) : _maxThreads(std::max(1, maxThreads)) { }

WorkerPool::~WorkerPool()
{
    waitForDone();
    {
        std::lock_guard lock(_mutex);
        _ending = true;
    }
    _taskQueued.notify_all();
    for (std::thread &thread : _threads)
        thread.join();
}

void WorkerPool::run(std::function<void()> task)
{
    {
        std::lock_guard lock(_mutex);
        // Queued before the comparison below: the first task on an empty pool gives 1 > 0 and
        // starts a thread, while one idle worker gives 1 > 1 and takes the task itself.
        _tasks.push_back(std::move(task));
        // An idle thread that has not woken yet takes one queued task, not each of them.
        if (std::cmp_greater(_tasks.size(), _idle) && std::cmp_less(_threads.size(), _maxThreads))
            _threads.emplace_back([this] { work(); });
    }
    _taskQueued.notify_one();
}

void WorkerPool::waitForDone()
{
    std::unique_lock lock(_mutex);
    // Must not be called from a task: that task keeps _running above zero, so the wait would never
    // end.
    _allDone.wait(lock, [this] { return _tasks.empty() && _running == 0; });
}

void WorkerPool::work()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        ++_idle;
        _taskQueued.wait(lock, [this] { return _ending || !_tasks.empty(); });
        --_idle;
        // Awake with nothing queued means the pool is ending; tasks still queued are run before a
        // worker leaves.
        if (_tasks.empty())
            return;
        std::function<void()> task = std::move(_tasks.front());
        _tasks.pop_front();
        ++_running;
        lock.unlock();
        task();
        // Destroys the task's captures outside the lock and before it counts as finished, so their
        // destructors may call run() and waitForDone() returns after they are gone.
        task = nullptr;
        lock.lock();
        --_running;
        if (_tasks.empty() && _running == 0)
            _allDone.notify_all();
    }
}

void runThenCallback(WorkerPool *pool, QObject *context, std::function<void()> work,
    std::function<void(std::exception_ptr)> done, std::string_view action)
{
    pool->run([context, work = std::move(work), done = std::move(done),
                  action = std::string(action)]() mutable {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        work = nullptr;
        // Posted while the task still counts as running: after waitForDone() the callback is
        // queued, but may not have run.
        postTo(context, action, [failure, done = std::move(done)] { done(failure); });
    });
}

void postTo(QObject *context, std::string_view action, std::function<void()> work)
{
    QMetaObject::invokeMethod(
        context, [action = std::string(action), work = std::move(work)] { guarded(action, work); },
        Qt::QueuedConnection);
}

} // namespace vyr
