/*
 * Gives each output folder its own line of builds, so that different folders can build side by
 * side. enqueue() adds a job or drops it in favour of a waiting one; pump() begins a job, hands
 * its work to the pool and is called again once that work has ended. The folder map has no lock,
 * so these methods must be called on the queue's own thread.
 */
#include "main_build_queue.h"

#include "main_async.h"
#include "platform_file.h"

namespace vyr {

BuildQueue::BuildQueue(WorkerPool *pool, QObject *parent) : QObject(parent), _pool(pool) { }

std::string BuildQueue::folderKey(const std::string &folder)
{
    return canonicalPath(folder);
}

void BuildQueue::enqueue(const std::string &outputFolder, BuildJob job)
{
    const std::string key = folderKey(outputFolder);
    FolderQueue &queue = _folders[key];
    if (!job.mergeKey.isEmpty()) {
        // Only waiting jobs are compared: a running one may have read its input already, so a
        // request with its key still queues.
        for (const BuildJob &waiting : queue.waiting) {
            if (waiting.mergeKey == job.mergeKey)
                return;
        }
    }
    queue.waiting.push_back(std::move(job));
    pump(key);
}

void BuildQueue::stopRunning(const std::optional<QString> &mergeKey)
{
    for (auto &[name, queue] : _folders) {
        if (queue.running && (!mergeKey || queue.runningKey == *mergeKey))
            queue.runningStop.request_stop();
    }
}

void BuildQueue::pump(const std::string &key)
{
    FolderQueue &queue = _folders[key];
    while (!queue.running && !queue.waiting.empty()) {
        BuildJob job = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        std::function<void()> work;
        try {
            work = job.begin();
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            guarded("finish a build", [&] { job.finish(failure); });
            continue;
        }
        // Such a job ends without its finish being called, and the loop tries the next one.
        if (!work)
            continue;
        queue.running = true;
        // Copies of a stop_source share one state, so stopRunning() reaches the tokens taken from
        // the job's own.
        queue.runningStop = job.stop;
        queue.runningKey = job.mergeKey;
        const QString folder = QString::fromStdString(key);
        emit buildStarted(folder);
        runThenCallback(
            _pool, this, std::move(work),
            [this, key, folder, finish = std::move(job.finish)](std::exception_ptr failure) {
                _folders[key].running = false;
                emit buildFinished(folder);
                // A failing finish must not stop the queue: the next job still gets its turn.
                if (finish)
                    guarded("finish a build", [&] { finish(failure); });
                pump(key);
                for (const auto &[name, other] : _folders) {
                    if (other.running || !other.waiting.empty())
                        return;
                }
                emit idle();
            },
            "schedule a build");
    }
}

} // namespace vyr
