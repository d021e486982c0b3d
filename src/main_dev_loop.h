#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QString>

#include "main_build_activity.h"
#include "main_build_status.h"
#include "platform_folder_lock.h"
#include "system_builder.h"
#include "system_builder_options.h"

// The development loop: the watch of the input folder, the development builds it asks for and
// what they tell the preview server. A saved file becomes a watch event, a request for a build,
// a build on a worker once the one before has ended, and a served build with its changes.
namespace vyr {

class BuildQueue;
class BuildSession;
class FolderWatch;
class FolderWatcher;
class ServerControl;
class WorkerPool;

// The content build: runs on a worker thread; throws Error, or BuildAbandoned once the stop in
// `options` is requested.
using BuildFunction = std::function<BuildSummary(
    const std::string &input, const std::string &output, const BuildOptions &options)>;

struct DevelopmentLoopOptions
{
    // Empty means generateAllFiles.
    BuildFunction build;
    // The source of change events; empty means the platform's own watcher.
    std::shared_ptr<FolderWatcher> watcher;
    // The monotonic clock that times a build; empty means std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> monotonicNow;
    // The log is printed on the console, so a failed build's line is not repeated as a console
    // line.
    bool consoleShowsLog = false;
};

// The dev output folder, created when missing; nothing, after a console line saying why
// `action` cannot go on, when there is none.
std::optional<std::string> devOutputFolder(std::string_view action);

class DevelopmentLoop : public QObject
{
    Q_OBJECT

public:
    // Builds run on `pool` and are announced by `server`; the owner waits for the pool before
    // either goes.
    DevelopmentLoop(WorkerPool &pool, ServerControl &server, DevelopmentLoopOptions options,
        QObject *parent = nullptr);
    ~DevelopmentLoop() override;

    // The options with their defaults filled in.
    const DevelopmentLoopOptions &options() const;
    // The queue of every build that writes a folder, the release's too: two builds never write
    // one folder at once.
    BuildQueue &queue();

    // One tool per output folder: builds write the dev output folder only while this loop holds
    // its lock, and it holds it for as long as it runs. `lock` was taken by the owner (vyrkeep
    // dev takes it before it saves anything).
    void holdOutputFolder(FolderLock lock);
    // Takes the lock; while another tool holds it, logs who (logOutputFolderInUse) and waits on a
    // thread until it is free. Builds asked for meanwhile wait too; once the loop holds the
    // folder, it builds the input folder. A build asked for first takes it on its own.
    void takeOutputFolder();
    bool holdsOutputFolder() const { return _outputLock.held(); }
    // Another tool holds the dev output folder, and this loop waits for it.
    bool waitsForOutputFolder() const { return _outputWait != nullptr; }
    // The line that names the tool that holds the dev output folder, and says that this window
    // builds once it is free; for an action that would write there meanwhile.
    void logOutputFolderInUse();

    // Watches `folder`, the input folder from now on, in place of the one watched before. With
    // `buildOnceWatched`, it is built once its watch has taken its first listing (or has failed
    // to: the build's error then tells what is wrong with it).
    void watch(const QString &folder, bool buildOnceWatched);
    // Development builds reuse the work of earlier ones in this run, except the first one and
    // those asked for in full.
    enum class Rebuild { reusingEarlierWork, full };
    // A development build of the input folder into the dev output folder, after the one under
    // way; requests that arrive meanwhile are one.
    void requestBuild(Rebuild rebuild = Rebuild::reusingEarlierWork);
    // Asks the development build under way to give up: its input folder is no longer chosen.
    void abandonBuilds();
    // Abandons every build under way (releases too) and ends the watch; nothing begins after.
    void dispose();
    // The dev output folder was emptied: no build of this run is served any more.
    void outputCleared();
    // Ends the watch: no change is reported after this.
    void stopWatching();

    // The development build under way; its progress is updated a few times a second.
    const std::optional<BuildActivity> &activity() const;
    // How the last development build that ran to its end went.
    const std::optional<BuildOutcome> &lastBuild() const;

signals:
    void stateChanged();
    void logged(const QString &line);
    // The watch has taken its first listing: changes from now on count.
    void watchReady();
    // The watch has ended with an error, after a "⚠️" line that says so.
    void watchEnded();
    // A development build has ended, with or without success (after its last line); an
    // abandoned one does not count.
    void buildFinished();

private:
    class Build;

    void _buildOnceWatched();
    void _log(const QString &line);
    void _outputFolderTaken(FolderLock lock);

    WorkerPool &_pool;
    ServerControl &_server;
    DevelopmentLoopOptions _options;
    std::optional<QString> _inputFolder;
    std::unique_ptr<FolderWatch> _watchSubscription;
    // Set while a folder watched with buildOnceWatched waits for its watch's first listing.
    bool _buildAtStart = false;
    bool _disposed = false;

    // What the development builds of this run remember, and whether the next one must be full.
    std::unique_ptr<BuildSession> _session;
    bool _fullBuildRequested = false;
    std::unique_ptr<BuildQueue> _queue;

    std::optional<BuildActivity> _activity;
    std::optional<BuildOutcome> _lastBuild;
    // The input folder of the build that the dev output folder holds, when a build of this run
    // put it there.
    std::optional<QString> _servedInput;
    // The development builds finished in this run, for the server's build events.
    int _finishedBuilds = 0;

    FolderLock _outputLock;
    // Set while another tool holds the dev output folder.
    std::unique_ptr<FolderLockWait> _outputWait;
};

} // namespace vyr
