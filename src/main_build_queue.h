#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include <QObject>
#include <QString>

// Serialises the builds that write into one output folder. Requests come in at any rate (one per
// change, per button press); at most one build per folder runs, on a worker thread, and the
// requests that arrive meanwhile wait behind it, those with the same merge key collapsing into
// one. Every request is therefore followed by a complete build that starts after it.
namespace vyr {

class WorkerPool;

struct BuildJob
{
    // Runs on the queue's thread when the job's turn has come; yields the work to run on a worker
    // (which may throw), or an empty function when there is nothing to run after all.
    std::function<std::function<void()>()> begin;
    // Runs on the queue's thread when the work has ended: no exception on success.
    std::function<void(std::exception_ptr)> finish;
    // Waiting jobs with the same non-empty key are one job: a later request joins the waiting one.
    QString mergeKey;
    // Asked to stop by stopRunning() while the job's work runs; the work watches its token.
    std::stop_source stop;
};

class BuildQueue : public QObject
{
    Q_OBJECT

public:
    // Work runs on `pool`, which must outlive every job still running.
    explicit BuildQueue(WorkerPool *pool, QObject *parent = nullptr);

    void enqueue(const std::string &outputFolder, BuildJob job);
    // Asks the work that runs to give up: every one, or only the jobs with `mergeKey`. Jobs
    // still waiting are not touched.
    void stopRunning(const std::optional<QString> &mergeKey = std::nullopt);

    // The key under which two spellings of one folder meet.
    static std::string folderKey(const std::string &folder);

signals:
    // Instrumentation: a job's work was handed to a worker, and it has finished.
    void buildStarted(const QString &folder);
    void buildFinished(const QString &folder);
    // Every queue is empty and nothing runs.
    void idle();

private:
    struct FolderQueue
    {
        bool running = false;
        // The stop and merge key of the job that runs.
        std::stop_source runningStop;
        QString runningKey;
        std::deque<BuildJob> waiting;
    };

    void pump(const std::string &key);

    WorkerPool *_pool;
    std::map<std::string, FolderQueue> _folders;
};

} // namespace vyr
