#include "main_dev_loop.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <QPointer>
#include <QTime>

#include "main_async.h"
#include "main_build_queue.h"
#include "main_server_control.h"
#include "platform.h"
#include "platform_watcher.h"
#include "system_builder.h"
#include "system_builder_session.h"

using namespace Qt::Literals::StringLiterals;

namespace vyr {

namespace {

// The merge key of every development build: they all write the dev output folder.
const QString devMergeKey = QStringLiteral("dev");

DevelopmentLoopOptions withDefaults(DevelopmentLoopOptions options)
{
    if (!options.build) {
        options.build
            = [](const std::string &input, const std::string &output, const BuildOptions &options) {
                  return generateAllFiles(input, output, options);
              };
    }
    if (!options.watcher)
        options.watcher = std::make_shared<NativeFolderWatcher>();
    if (!options.monotonicNow)
        options.monotonicNow = [] { return std::chrono::steady_clock::now(); };
    return options;
}

} // namespace

std::optional<std::string> devOutputFolder(std::string_view action)
{
    try {
        return getDevOutputDirectory();
    } catch (...) {
        reportFailure(action, std::current_exception());
        return std::nullopt;
    }
}

// One development build, from its turn in the queue to its end. It reads the input folder chosen
// last, writes the dev output folder, and learns what it replaced there for the server.
class DevelopmentLoop::Build : public std::enable_shared_from_this<Build>
{
public:
    Build(DevelopmentLoop &loop, std::string output) : _loop(loop), _output(std::move(output)) { }

    // On the loop's thread, when the builds before it have ended: the work for a worker, or
    // nothing when there is nothing to build any more.
    std::function<void()> begin(std::stop_token stop);
    // On a worker.
    void run(const BuildFunction &build);
    // On the loop's thread, once the work has ended: no exception on success.
    void finish(std::exception_ptr failure);

private:
    // The log's end line, and the build event for the server's clients.
    void announce(const BuildOutcome &outcome);

    DevelopmentLoop &_loop;
    const std::string _output;
    std::string _input;
    BuildOptions _options;
    std::shared_ptr<ProgressRelay> _progress;
    std::vector<std::string> _changed;
    // The problems of the build before this one, and of this one once it has ended.
    QString _inputBefore;
    Problems _problemsBefore;
    Problems _problems;
};

DevelopmentLoop::DevelopmentLoop(
    WorkerPool &pool, ServerControl &server, DevelopmentLoopOptions options, QObject *parent)
    : QObject(parent),
      _pool(pool),
      _server(server),
      _options(withDefaults(std::move(options))),
      _session(std::make_unique<BuildSession>()),
      _queue(std::make_unique<BuildQueue>(&pool))
{
    connect(this, &DevelopmentLoop::watchReady, this, &DevelopmentLoop::_buildOnceWatched);
    connect(this, &DevelopmentLoop::watchEnded, this, &DevelopmentLoop::_buildOnceWatched);
}

DevelopmentLoop::~DevelopmentLoop() = default;

const DevelopmentLoopOptions &DevelopmentLoop::options() const
{
    return _options;
}

BuildQueue &DevelopmentLoop::queue()
{
    return *_queue;
}

const std::optional<BuildActivity> &DevelopmentLoop::activity() const
{
    return _activity;
}

const std::optional<BuildOutcome> &DevelopmentLoop::lastBuild() const
{
    return _lastBuild;
}

void DevelopmentLoop::_log(const QString &line)
{
    emit logged(line);
}

// 1. The watch: each change tells the session what to read again and asks for a build.

void DevelopmentLoop::watch(const QString &folder, bool buildOnceWatched)
{
    _inputFolder = folder;
    _buildAtStart = buildOnceWatched;
    _watchSubscription.reset();
    // Until the new watch has listed the folder, every build checks every input by itself.
    _session->reportInputChanges(false);
    _log(u"👁️ Watching "_s + folder + u" for changes..."_s);
    // Only what a build reads, and never the builds' own writes, however a link reaches them:
    // anything else would rebuild for nothing, or for ever.
    WatchScope scope;
    scope.files = BuildSession::reportedInputs();
    if (const std::optional<std::string> output = devOutputFolder("watch the input folder"))
        scope.ignored = { *output };
    // Whether this watch reports every change the builds read: not once part of it is polled
    // (its changes come late) or leads into the dev output folder (they do not come at all).
    auto everyChangeReported = std::make_shared<bool>(true);
    FolderWatchHandlers handlers;
    handlers.onEvent = [this](const WatchEvent &event) {
        guarded("handle a change", [&] {
            // The development builds learn of the input's changes here, not from a watch of
            // their own.
            _session->inputChanged(event.path);
            _log(u"📁 Detected "_s + QString::fromUtf8(watchEventKindName(event.kind)) + u" at "_s
                + QString::fromStdString(event.path));
            requestBuild();
        });
    };
    handlers.onError = [this](const std::string &message) {
        _session->reportInputChanges(false);
        _log(u"⚠️ "_s + QString::fromStdString(message)
            + u": changes are no longer watched; choose the folder again to watch it"_s);
        emit watchEnded();
    };
    handlers.onReady = [this, everyChangeReported] {
        _session->reportInputChanges(*everyChangeReported);
        emit watchReady();
    };
    handlers.onGone = [this, folder] {
        _session->reportInputChanges(false);
        // What the output holds is known only for the builds of this run.
        if (_servedInput == folder)
            _log(u"⚠️ Input folder "_s + folder
                + u" is gone: the last build stays served until it is back"_s);
        else
            _log(u"⚠️ Input folder "_s + folder + u" is gone: it is built once it is back"_s);
    };
    // What changed while the folder was away is unknown: the build checks every input.
    handlers.onBack = [this, folder, everyChangeReported] {
        _session->reportInputChanges(*everyChangeReported);
        _log(u"👁️ Input folder "_s + folder + u" is back: watching it again"_s);
        requestBuild();
    };
    handlers.onChangesLost = [this] { _session->inputChangesLost(); };
    handlers.onPolling = [this, everyChangeReported](const std::string &reason) {
        *everyChangeReported = false;
        _session->reportInputChanges(false);
        _log(u"⚠️ "_s + QString::fromStdString(reason)
            + u": looking for changes there once a second instead"_s);
    };
    handlers.onIgnoredReached = [this, everyChangeReported](const std::string &path) {
        *everyChangeReported = false;
        _session->reportInputChanges(false);
        _log(u"⚠️ "_s + QString::fromStdString(path)
            + u" leads into the dev output folder: the builds' writes there are not taken for changes"_s);
    };
    _watchSubscription = _options.watcher->watch(folder.toStdString(), scope, std::move(handlers));
}

void DevelopmentLoop::_buildOnceWatched()
{
    guarded("build the folder found at the start", [this] {
        if (std::exchange(_buildAtStart, false) && !_disposed)
            requestBuild();
    });
}

// 2. The request: one build waits behind the one under way, however many requests arrive.

void DevelopmentLoop::requestBuild(Rebuild rebuild)
{
    if (!_inputFolder) {
        _log(u"⚠️ Input folder not set."_s);
        return;
    }
    const std::optional<std::string> output = devOutputFolder("run a development build");
    if (!output)
        return;
    // Another tool builds there: the folder is built once it is free.
    takeOutputFolder();
    if (!holdsOutputFolder())
        return;
    // A request that joins a waiting one still makes it a full build.
    _fullBuildRequested = _fullBuildRequested || rebuild == Rebuild::full;
    auto build = std::make_shared<Build>(*this, *output);
    BuildJob job;
    job.mergeKey = devMergeKey;
    job.begin = [build, stop = job.stop] { return build->begin(stop.get_token()); };
    job.finish = [build](std::exception_ptr failure) { build->finish(failure); };
    _queue->enqueue(*output, std::move(job));
}

// 3. The build: begun when its turn comes, run on a worker, finished back on this thread, where
// the server hears of it.

std::function<void()> DevelopmentLoop::Build::begin(std::stop_token stop)
{
    if (_loop._disposed)
        return {};
    // The input folder is read when the build starts, so a build waiting behind another
    // builds the folder chosen last.
    if (!_loop._inputFolder) {
        _loop._log(u"⚠️ Input folder not set."_s);
        return {};
    }
    _input = _loop._inputFolder->toStdString();
    if (_loop._lastBuild) {
        _inputBefore = _loop._lastBuild->inputFolder;
        _problemsBefore = _loop._lastBuild->problems;
    }
    if (std::exchange(_loop._fullBuildRequested, false))
        _loop._session->forget();
    _loop._log(u"🛠️ Building systems..."_s);
    _options.stop = stop;
    // The dev output folder holds exactly the last good build.
    _options.ownsOutputFolder = true;
    _options.reuse = _loop._session.get();
    // The build's warnings come from its worker; they reach the log on the loop's thread, in
    // order and ahead of the build's end line, which is queued after them.
    _options.onWarning = [loop = &_loop](const std::string &line) {
        postTo(loop, "log a build warning",
            [loop, text = QString::fromStdString(line)] { loop->_log(text); });
    };
    _loop._activity = beginActivity(false, _loop._options.monotonicNow());
    emit _loop.stateChanged();
    _progress = std::make_shared<ProgressRelay>(
        &_loop, &_loop._activity, [loop = &_loop] { emit loop->stateChanged(); });
    _options.onProgress = ProgressRelay::callback(_progress);
    return [self = shared_from_this(), build = _loop._options.build] { self->run(build); };
}

void DevelopmentLoop::Build::run(const BuildFunction &build)
{
    // What the build put in place; a build that fails or is abandoned changes nothing.
    try {
        BuildSummary summary = build(_input, _output, _options);
        _problems = std::make_shared<const std::vector<Finding>>(std::move(summary.findings));
        _changed = std::move(summary.changed);
    } catch (const BuildAbandoned &) {
        throw;
    } catch (...) {
        // Here on the worker: which files of the warnings before are still there is asked of
        // the disk.
        _problems = problemsAfterFailure(_input, errorText(std::current_exception()).toStdString(),
            _inputBefore.toStdString(), _problemsBefore, [](const std::string &file) {
                std::error_code error;
                return std::filesystem::exists(file, error);
            });
        throw;
    }
}

void DevelopmentLoop::Build::finish(std::exception_ptr failure)
{
    const std::optional<BuildActivity> activity = std::exchange(_loop._activity, {});
    emit _loop.stateChanged();
    // An abandoned build simply does not complete.
    if (failure && isAbandoned(failure))
        return;
    BuildOutcome outcome;
    outcome.succeeded = !failure;
    outcome.finishedAt = QTime::currentTime();
    if (activity) {
        outcome.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
            _loop._options.monotonicNow() - activity->started);
    }
    if (_progress) {
        const BuildProgress latest = _progress->latest();
        outcome.systems = latest.systemsTotal;
        outcome.resources = latest.resourcesTotal;
    }
    if (failure)
        outcome.error = errorText(failure);
    outcome.inputFolder = QString::fromStdString(_input);
    outcome.problems = _problems;
    if (outcome.succeeded)
        _loop._servedInput = outcome.inputFolder;
    _loop._lastBuild = outcome;
    announce(outcome);
    emit _loop.buildFinished();
}

void DevelopmentLoop::Build::announce(const BuildOutcome &outcome)
{
    const int number = ++_loop._finishedBuilds;
    if (outcome.succeeded) {
        _loop._log(u"✅ Build complete."_s);
        _loop._server.buildCompleted(number, std::move(_changed));
        return;
    }
    _loop._log(u"❌ Error during build: "_s + outcome.error);
    _loop._server.buildFailed(number, outcome.error.toStdString(), {});
    if (!_loop._options.consoleShowsLog)
        printConsoleLine("Development build of " + _input + " into " + _output
            + " failed: " + outcome.error.toStdString());
}

// 4. Giving up.

void DevelopmentLoop::abandonBuilds()
{
    _queue->stopRunning(devMergeKey);
}

void DevelopmentLoop::dispose()
{
    if (std::exchange(_disposed, true))
        return;
    // First, so that the builds stop while the watch is torn down.
    _queue->stopRunning();
    stopWatching();
    _outputWait.reset();
}

// 5. The dev output folder's lock, held from the start to the end. Nothing tells a waiting tool
// that the holder has ended, so the wait tries again five times a second (FolderLockWait).

void DevelopmentLoop::holdOutputFolder(FolderLock lock)
{
    _outputWait.reset();
    _outputLock = std::move(lock);
}

void DevelopmentLoop::takeOutputFolder()
{
    if (holdsOutputFolder() || _outputWait || _disposed)
        return;
    const std::optional<std::string> output = devOutputFolder("lock the dev output folder");
    if (!output)
        return;
    try {
        if (std::optional<FolderLock> lock = FolderLock::tryTake(*output)) {
            _outputLock = std::move(*lock);
            return;
        }
    } catch (const Error &error) {
        _log(u"❌ "_s + QString::fromUtf8(error.what()));
        return;
    }
    logOutputFolderInUse();
    QPointer<DevelopmentLoop> self(this);
    _outputWait = std::make_unique<FolderLockWait>(
        *output,
        [self](FolderLock lock) {
            // Dropped with the lock in it, and so released, when the loop has gone meanwhile.
            auto taken = std::make_shared<FolderLock>(std::move(lock));
            postTo(self, "take the dev output folder", [self, taken] {
                if (self)
                    self->_outputFolderTaken(std::move(*taken));
            });
        },
        [self](const std::string &error) {
            postTo(self, "take the dev output folder", [self, text = QString::fromUtf8(error)] {
                if (!self)
                    return;
                self->_outputWait.reset();
                self->_log(u"❌ "_s + text);
            });
        });
}

void DevelopmentLoop::logOutputFolderInUse()
{
    const std::optional<std::string> output = devOutputFolder("lock the dev output folder");
    if (!output)
        return;
    _log(u"❌ "_s
        + QString::fromStdString(folderInUseText("The dev output folder", folderLockHolder(*output),
            "and this window builds there once it is free")));
}

void DevelopmentLoop::_outputFolderTaken(FolderLock lock)
{
    _outputWait.reset();
    if (_disposed)
        return;
    _outputLock = std::move(lock);
    _log(u"✅ The dev output folder is free: this window builds there from now on."_s);
    // What the other tool left there is of no use: the first build is a full one. A folder
    // whose watch is not ready yet is built once it is.
    if (_inputFolder && !_buildAtStart)
        requestBuild(Rebuild::full);
}

void DevelopmentLoop::outputCleared()
{
    _servedInput.reset();
}

void DevelopmentLoop::stopWatching()
{
    _watchSubscription.reset();
}

} // namespace vyr
