#include "main_controller.h"

#include <mutex>

#include <QPointer>
#include <QThread>

#include "config.h"
#include "local_server.h"
#include "main_async.h"
#include "main_build_queue.h"
#include "platform.h"
#include "platform_watcher.h"
#include "system_builder.h"
#include "system_builder_cache.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace vyr {

namespace {

// The merge key of every development build: they all write the dev output folder.
const QString devMergeKey = QStringLiteral("dev");

QString previewAddress(int port)
{
    return u"http://localhost:"_s + QString::number(port);
}

// Empties `folder` entry by entry, in listing order, stopping at the first failure. A link is
// removed as a link, never followed, also below a removed folder.
void deleteEntriesOf(const std::string &folder)
{
    FolderReader reader(folder);
    while (const std::optional<FolderEntry> entry = reader.next())
        removeTree(joinPath(folder, entry->name));
}

bool isAbandoned(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BuildAbandoned &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// A build's progress on its way from the worker to this object's thread: the latest report, and
// whether one is already on its way.
struct DevToolHomePageState::ProgressReports
{
    std::mutex mutex;
    BuildProgress latest;
    bool posted = false;
    std::chrono::steady_clock::time_point lastPosted;
};

DevToolHomePageState::DevToolHomePageState(
    ControllerView &view, ControllerOptions options, QObject *parent)
    : QObject(parent),
      _view(view),
      _options(std::move(options)),
      _server(_options.serverPort),
      _devSession(std::make_unique<BuildSession>()),
      // A server start may wait long for an administrator password; builds must not queue
      // behind it.
      _pool(std::max(4, QThread::idealThreadCount()))
{
    if (!_options.build) {
        _options.build
            = [](const std::string &input, const std::string &output, const BuildOptions &options) {
                  generateAllFiles(input, output, options);
              };
    }
    if (!_options.watcher)
        _options.watcher = std::make_shared<NativeFolderWatcher>();
    if (!_options.monotonicNow)
        _options.monotonicNow = [] { return std::chrono::steady_clock::now(); };
    _server.setDeviceReversalEnabled(_options.deviceReversal);
    _server.setDeviceTrackerTiming(_options.deviceTiming);
    _outputChanges = std::make_shared<ServedFolderChanges>();
    // Whether the latest build was fetched comes from the server's thread, like the devices.
    _server.setFetchStateSink([this](const FetchState &state) {
        QMetaObject::invokeMethod(
            this,
            [this, state] {
                _fetchState = state;
                emit stateChanged();
            },
            Qt::QueuedConnection);
    });
    _queue = std::make_unique<BuildQueue>(&_pool);
    // Whether the first listing succeeds or the folder cannot be watched, the folder found at
    // the start is built once: a build's error then tells what is wrong with it.
    connect(
        this, &DevToolHomePageState::watchReady, this, &DevToolHomePageState::_buildOnceWatched);
    connect(
        this, &DevToolHomePageState::watchEnded, this, &DevToolHomePageState::_buildOnceWatched);
}

DevToolHomePageState::~DevToolHomePageState()
{
    _watchSubscription.reset();
    _pool.waitForDone();
    // A start that completed after a dispose, or an owner that never disposed: the reversals
    // still go.
    _stopListeningServer();
}

void DevToolHomePageState::_stopListeningServer()
{
    if (!_serverListening.exchange(false))
        return;
    try {
        _server.stopServer();
    } catch (...) {
        reportFailure("stop the server", std::current_exception());
    }
}

void DevToolHomePageState::start()
{
    _loadConfig(std::nullopt);
}

void DevToolHomePageState::start(const QString &inputFolder)
{
    _loadConfig(inputFolder);
}

void DevToolHomePageState::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    // First, so that the builds stop while the watch is torn down.
    _abandonBuilds(Abandon::allBuilds);
    _watchSubscription.reset();
    // The window is closing: the preview ends with it, and the phone must not keep a reversal
    // to a port that nothing serves. A start under way is waited for, then stopped too.
    _pool.waitForDone();
    _stopListeningServer();
}

void DevToolHomePageState::_abandonBuilds(Abandon which)
{
    _queue->stopRunning(
        which == Abandon::developmentBuilds ? std::optional<QString>(devMergeKey) : std::nullopt);
}

bool DevToolHomePageState::isLoading() const
{
    return _isLoading;
}

std::optional<QString> DevToolHomePageState::inputFolder() const
{
    // The settings own the input folder; there is none before they are loaded.
    if (!_config || !_config->inputFolder)
        return std::nullopt;
    return QString::fromStdString(*_config->inputFolder);
}

std::optional<QString> DevToolHomePageState::outputFolder() const
{
    return _outputFolder;
}

bool DevToolHomePageState::isServerRunning() const
{
    return _isServerRunning;
}

bool DevToolHomePageState::followsDevices() const
{
    return _options.deviceReversal;
}

const std::vector<DeviceStatus> &DevToolHomePageState::devices() const
{
    return _devices;
}

FetchState DevToolHomePageState::fetchState() const
{
    return _fetchState;
}

const QStringList &DevToolHomePageState::logs() const
{
    return _logs;
}

ServerTransition DevToolHomePageState::serverTransition() const
{
    return _serverTransition;
}

const std::optional<BuildActivity> &DevToolHomePageState::developmentBuild() const
{
    return _developmentBuild;
}

const std::optional<BuildActivity> &DevToolHomePageState::releaseBuild() const
{
    return _releaseBuild;
}

const std::optional<BuildOutcome> &DevToolHomePageState::lastBuild() const
{
    return _lastBuild;
}

void DevToolHomePageState::createRelease()
{
    guarded("create a release", [this] { _handleCreateRelease(); });
}

void DevToolHomePageState::selectInputFolder()
{
    guarded("select the input folder", [this] { _pickInputFolder(); });
}

void DevToolHomePageState::buildNow()
{
    guarded("build now", [this] {
        _log(u"Build triggered manually"_s);
        _triggerBuild(Rebuild::full);
    });
}

void DevToolHomePageState::toggleServer()
{
    guarded("toggle the server", [this] { _toggleServer(); });
}

void DevToolHomePageState::openInBrowser()
{
    guarded("open the browser", [this] {
        _log(u"Opening browser..."_s);
        _openInBrowser();
    });
}

void DevToolHomePageState::clearOutput()
{
    guarded("clear the output folder", [this] { _clearOutputFolder(); });
}

void DevToolHomePageState::triggerBuild()
{
    guarded("run a development build", [this] { _triggerBuild(); });
}

void DevToolHomePageState::openLocation(const QString &locationText)
{
    guarded("open a file from the log", [&] {
        const std::optional<FileLocation> location = parseFileLocation(locationText);
        if (!location || !_config)
            return;
        const std::optional<QString> folder = inputFolder();
        if (!folder || !isFileInsideFolder(location->path, *folder)) {
            _log(u"⚠️ Not opening "_s + location->path
                + u": only files inside the input folder open from the log"_s);
            return;
        }
        const std::optional<EditorCommand> command
            = editorCommand(chosenEditor(_config->editor), *location, terminalForEditors());
        if (const std::optional<QString> failure = _view.openInEditor(*location, command))
            _log(u"❌ Could not open "_s + location->text() + u": "_s + *failure);
    });
}

void DevToolHomePageState::_runInBackground(std::function<void()> work,
    std::function<void(std::exception_ptr)> done, std::string_view action)
{
    runThenCallback(&_pool, this, std::move(work), std::move(done), action);
}

void DevToolHomePageState::_log(const QString &line)
{
    // The view keeps its end in view only while the author has not scrolled away from it.
    _logs.append(line);
    emit stateChanged();
    emit logAppended(line);
}

void DevToolHomePageState::_loadConfig(std::optional<QString> chosenInputFolder)
{
    auto config = std::make_shared<DevConfig>();
    _runInBackground([config] { *config = DevConfig::load(); },
        [this, config, chosenInputFolder](std::exception_ptr failure) {
            // Without an application-support folder there are no settings to restore; the
            // tool still starts, with empty ones.
            if (failure)
                reportFailure("load the settings", failure);
            if (chosenInputFolder)
                config->inputFolder = chosenInputFolder->toStdString();
            _config = *config;
            _isLoading = false;
            emit stateChanged();
            if (const std::optional<QString> folder = inputFolder()) {
                // A folder chosen before the start was not restored: it is logged as the
                // picker logs a choice.
                if (chosenInputFolder)
                    _log(u"Input folder set to: "_s + *folder);
                else
                    _log(u"📂 Restored input folder: "_s + *folder);
                // Edits made while the tool was closed are built before anything is served.
                _buildAtStart = true;
                _startWatchingInputFolder();
            }
            emit loaded();
        },
        "load the settings");
}

void DevToolHomePageState::_buildOnceWatched()
{
    guarded("build the folder found at the start", [this] {
        if (std::exchange(_buildAtStart, false) && !_disposed)
            _triggerBuild();
    });
}

std::optional<std::string> DevToolHomePageState::_devOutputDirectory(std::string_view action)
{
    try {
        return getDevOutputDirectory();
    } catch (...) {
        reportFailure(action, std::current_exception());
        return std::nullopt;
    }
}

void DevToolHomePageState::_triggerBuild(Rebuild rebuild)
{
    if (!inputFolder()) {
        _log(u"⚠️ Input folder not set."_s);
        return;
    }
    const std::optional<std::string> output = _devOutputDirectory("run a development build");
    if (!output)
        return;
    // A request that joins a waiting one still makes it a full build.
    _fullBuildRequested = _fullBuildRequested || rebuild == Rebuild::full;
    auto input = std::make_shared<std::string>();
    auto reports = std::make_shared<ProgressReports>();
    auto changed = std::make_shared<std::vector<std::string>>();
    BuildJob job;
    job.mergeKey = devMergeKey;
    job.begin = [this, input, reports, changed, output = *output,
                    stop = job.stop]() -> std::function<void()> {
        if (_disposed)
            return {};
        // The input folder is read when the build starts, so a build waiting behind another
        // builds the folder chosen last.
        const std::optional<QString> folder = inputFolder();
        if (!folder) {
            _log(u"⚠️ Input folder not set."_s);
            return {};
        }
        *input = folder->toStdString();
        if (std::exchange(_fullBuildRequested, false))
            _devSession->forget();
        _log(u"🛠️ Building systems..."_s);
        BuildOptions options;
        options.stop = stop.get_token();
        options.reuse = _devSession.get();
        options.onWarning = _warningSink();
        _beginActivity(&DevToolHomePageState::_developmentBuild, false);
        options.onProgress = _progressSink(&DevToolHomePageState::_developmentBuild, reports);
        return [build = _options.build, input, output, options, changes = _outputChanges, changed] {
            // What the build replaced in the output, also when it failed; an abandoned build's
            // changes count with the next one.
            try {
                build(*input, output, options);
            } catch (const BuildAbandoned &) {
                throw;
            } catch (...) {
                *changed = changes->update(output);
                throw;
            }
            *changed = changes->update(output);
        };
    };
    job.finish = [this, input, reports, changed, output = *output](std::exception_ptr failure) {
        const std::optional<BuildActivity> activity = std::exchange(_developmentBuild, {});
        emit stateChanged();
        // An abandoned build simply does not complete.
        if (failure && isAbandoned(failure))
            return;
        BuildOutcome outcome;
        outcome.succeeded = !failure;
        outcome.finishedAt = QTime::currentTime();
        if (activity) {
            outcome.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                _options.monotonicNow() - activity->started);
        }
        {
            std::lock_guard lock(reports->mutex);
            outcome.systems = reports->latest.systemsTotal;
            outcome.resources = reports->latest.resourcesTotal;
        }
        if (failure)
            outcome.error = errorText(failure);
        _lastBuild = outcome;
        if (!failure) {
            _log(u"✅ Build complete."_s);
            _server.buildCompleted(++_devBuilds, std::move(*changed));
        } else {
            _log(u"❌ Error during build: "_s + outcome.error);
            _server.buildFailed(++_devBuilds, outcome.error.toStdString(), std::move(*changed));
            if (!_options.consoleShowsLog)
                printConsoleLine("Development build of " + *input + " into " + output
                    + " failed: " + outcome.error.toStdString());
        }
        emit buildFinished();
    };
    _queue->enqueue(*output, std::move(job));
}

void DevToolHomePageState::_beginActivity(
    std::optional<BuildActivity> DevToolHomePageState::*activity, bool release)
{
    BuildActivity begun;
    begun.release = release;
    begun.started = _options.monotonicNow();
    begun.id = ++_activities;
    this->*activity = begun;
    emit stateChanged();
}

std::function<void(const BuildProgress &)> DevToolHomePageState::_progressSink(
    std::optional<BuildActivity> DevToolHomePageState::*activity,
    std::shared_ptr<ProgressReports> reports)
{
    // Called for every document, from the build's thread: only the latest report travels, and
    // at most ten times a second, so that a large build does not flood this thread.
    return [self = QPointer<DevToolHomePageState>(this), activity, reports,
               id = (this->*activity)->id](const BuildProgress &progress) {
        std::lock_guard lock(reports->mutex);
        reports->latest = progress;
        const auto now = std::chrono::steady_clock::now();
        if (reports->posted || now - reports->lastPosted < 100ms)
            return;
        reports->posted = true;
        reports->lastPosted = now;
        QMetaObject::invokeMethod(
            self,
            [self, activity, reports, id] {
                BuildProgress latest;
                {
                    std::lock_guard lock(reports->mutex);
                    latest = reports->latest;
                    reports->posted = false;
                }
                if (!self)
                    return;
                std::optional<BuildActivity> &shown = self.data()->*activity;
                if (!shown || shown->id != id)
                    return;
                shown->progress = latest;
                emit self->stateChanged();
            },
            Qt::QueuedConnection);
    };
}

std::function<void(const std::string &)> DevToolHomePageState::_warningSink()
{
    // A build's warnings come from its worker; they reach the log on this object's thread, in
    // order and ahead of the build's end line, which is queued after them.
    return [self = QPointer<DevToolHomePageState>(this)](const std::string &line) {
        QMetaObject::invokeMethod(
            self,
            [self, text = QString::fromStdString(line)] {
                guarded("log a build warning", [&] {
                    if (self)
                        self->_log(text);
                });
            },
            Qt::QueuedConnection);
    };
}

void DevToolHomePageState::_startWatchingInputFolder()
{
    if (!inputFolder())
        return;
    _watchSubscription.reset();
    // Until the new watch has listed the folder, every build checks every input by itself.
    _devSession->reportInputChanges(false);
    const QString folder = *inputFolder();
    _log(u"👁️ Watching "_s + folder + u" for changes..."_s);
    // Only what a build reads, and never the builds' own writes, however a link reaches them:
    // anything else would rebuild for nothing, or for ever.
    WatchScope scope;
    scope.files = BuildSession::reportedInputs();
    if (const std::optional<std::string> output = _devOutputDirectory("watch the input folder"))
        scope.ignored = { *output };
    // Whether this watch reports every change the builds read: not once part of it is polled
    // (its changes come late) or leads into the dev output folder (they do not come at all).
    auto everyChangeReported = std::make_shared<bool>(true);
    FolderWatchHandlers handlers;
    handlers.onEvent = [this](const WatchEvent &event) {
        guarded("handle a change", [&] {
            // The development builds learn of the input's changes here, not from a watch of
            // their own.
            _devSession->inputChanged(event.path);
            _log(u"📁 Detected "_s + QString::fromUtf8(watchEventKindName(event.kind)) + u" at "_s
                + QString::fromStdString(event.path));
            _triggerBuild();
        });
    };
    handlers.onError = [this](const std::string &message) {
        _devSession->reportInputChanges(false);
        _log(u"⚠️ "_s + QString::fromStdString(message)
            + u": changes are no longer watched; choose the folder again to watch it"_s);
        emit watchEnded();
    };
    handlers.onReady = [this, everyChangeReported] {
        _devSession->reportInputChanges(*everyChangeReported);
        emit watchReady();
    };
    handlers.onGone = [this, folder] {
        _devSession->reportInputChanges(false);
        _log(u"⚠️ Input folder "_s + folder
            + u" is gone: the last build stays served until it is back"_s);
    };
    // What changed while the folder was away is unknown: the build checks every input.
    handlers.onBack = [this, folder, everyChangeReported] {
        _devSession->reportInputChanges(*everyChangeReported);
        _log(u"👁️ Input folder "_s + folder + u" is back: watching it again"_s);
        _triggerBuild();
    };
    handlers.onChangesLost = [this] { _devSession->inputChangesLost(); };
    handlers.onPolling = [this, everyChangeReported](const std::string &reason) {
        *everyChangeReported = false;
        _devSession->reportInputChanges(false);
        _log(u"⚠️ "_s + QString::fromStdString(reason)
            + u": looking for changes there once a second instead"_s);
    };
    handlers.onIgnoredReached = [this, everyChangeReported](const std::string &path) {
        *everyChangeReported = false;
        _devSession->reportInputChanges(false);
        _log(u"⚠️ "_s + QString::fromStdString(path)
            + u" leads into the dev output folder: the builds' writes there are not taken for changes"_s);
    };
    _watchSubscription = _options.watcher->watch(folder.toStdString(), scope, std::move(handlers));
}

void DevToolHomePageState::_pickFolder(std::optional<std::string> DevConfig::*field,
    FolderPickerRequest request, std::string_view action,
    std::function<void(const QString &)> chosen, std::function<void()> cancelled)
{
    QPointer<DevToolHomePageState> self(this);
    _view.pickFolder(request,
        [self, field, action = std::string(action), chosen = std::move(chosen),
            cancelled = std::move(cancelled)](std::optional<QString> path) {
            guarded(action, [&] {
                if (!self || !self->_config)
                    return;
                if (!path) {
                    if (cancelled)
                        cancelled();
                    return;
                }
                DevToolHomePageState *state = self.data();
                // The settings take the folder once it is saved: a save that fails changes
                // nothing.
                DevConfig config = *state->_config;
                config.*field = path->toStdString();
                state->_runInBackground([config] { config.save(); },
                    [state, field, path = *path, chosen, action](std::exception_ptr failure) {
                        if (failure) {
                            reportFailure(action, failure);
                            return;
                        }
                        (*state->_config).*field = path.toStdString();
                        chosen(path);
                    },
                    action);
            });
        });
}

void DevToolHomePageState::_pickInputFolder()
{
    _pickFolder(&DevConfig::inputFolder, { u"Choose the input folder"_s, inputFolder() },
        "save the input folder",
        [this](const QString &path) {
            emit stateChanged();
            // A build of the folder chosen before is of no use any more, and the new folder
            // gets its own build below.
            _abandonBuilds(Abandon::developmentBuilds);
            _buildAtStart = false;
            _log(u"Input folder set to: "_s + path);
            _startWatchingInputFolder();
            _triggerBuild();
        },
        {});
}

void DevToolHomePageState::_pickOutputFolder(std::function<void(std::optional<QString>)> then)
{
    // The picker opens where the last release went; the saved folder serves only for that, so
    // that a release never goes to a folder that was not chosen for it in this run.
    std::optional<QString> start = _outputFolder;
    if (!start && _config && _config->outputFolder)
        start = QString::fromStdString(*_config->outputFolder);
    _pickFolder(
        &DevConfig::outputFolder, { u"Choose the release folder"_s, start },
        "save the release folder",
        [this, then](const QString &path) {
            _outputFolder = path;
            emit stateChanged();
            then(path);
        },
        [then] { then(std::nullopt); });
}

void DevToolHomePageState::_handleCreateRelease()
{
    const std::optional<QString> input = inputFolder();
    if (!input) {
        _log(u"Please select an input directory first."_s);
        return;
    }
    _pickOutputFolder([this, input = *input](std::optional<QString> chosen) {
        if (!chosen) {
            _log(u"Release packaging cancelled."_s);
            return;
        }
        const QString output = *chosen;
        const auto started = _options.monotonicNow();
        _log(u"Generating release package..."_s);
        auto reports = std::make_shared<ProgressReports>();
        BuildJob job;
        job.begin = [this, reports, build = _options.build, input = input.toStdString(),
                        output = output.toStdString(), stop = job.stop]() -> std::function<void()> {
            if (_disposed)
                return {};
            BuildOptions options;
            options.isDev = false;
            options.stop = stop.get_token();
            options.onWarning = _warningSink();
            _beginActivity(&DevToolHomePageState::_releaseBuild, true);
            options.onProgress = _progressSink(&DevToolHomePageState::_releaseBuild, reports);
            return [build, input, output, options] { build(input, output, options); };
        };
        job.finish = [this, output, started](std::exception_ptr failure) {
            _releaseBuild.reset();
            emit stateChanged();
            if (failure && isAbandoned(failure))
                return;
            // A release that fails says so in the log; ending silently after "Generating
            // release package..." would leave the author thinking it still runs.
            if (failure) {
                _log(u"❌ Error during release: "_s + errorText(failure));
                if (!_options.consoleShowsLog)
                    reportFailure("build the release", failure);
                return;
            }
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                _options.monotonicNow() - started);
            _log(u"✅ Release package created in "_s + output + u" ("_s
                + QString::number(seconds.count()) + u"s)"_s);
        };
        _queue->enqueue(output.toStdString(), std::move(job));
    });
}

void DevToolHomePageState::_stopServer(std::function<void()> then)
{
    LocalServer *server = &_server;
    std::atomic<bool> *listening = &_serverListening;
    _serverTransition = ServerTransition::stopping;
    emit stateChanged();
    _runInBackground(
        [server, listening] {
            server->stopServer();
            *listening = false;
        },
        [this, then = std::move(then)](std::exception_ptr failure) {
            _serverTransition = ServerTransition::none;
            if (failure) {
                emit stateChanged();
                reportFailure("stop the server", failure);
                return;
            }
            _isServerRunning = false;
            ++_serverStarts;
            _devices.clear();
            emit stateChanged();
            then();
        },
        "stop the server");
}

void DevToolHomePageState::_toggleServer()
{
    // The button says that it waits while a start or stop is under way; a press that reaches
    // here anyway changes nothing.
    if (_serverTransition != ServerTransition::none || _disposed)
        return;
    const std::optional<std::string> folder = _devOutputDirectory("toggle the server");
    if (!folder)
        return;
    if (_isServerRunning) {
        _stopServer([this] {
            // The command line's console already has the server's own line.
            if (!_options.consoleShowsLog)
                _log(u"🛑 Server stopped."_s);
        });
        return;
    }
    // The server reports from its own threads; its lines join the log in order, on this
    // thread, ahead of the line that the finished start writes.
    LogSink sink = [this](const std::string &line) {
        QMetaObject::invokeMethod(
            this,
            [this, text = QString::fromStdString(line)] {
                guarded("log a line of the server", [&] { _log(text); });
            },
            Qt::QueuedConnection);
    };
    // The device list comes from the tracker's thread, like the lines.
    const unsigned start = ++_serverStarts;
    _devices.clear();
    _server.setDeviceListSink([this, start](const std::vector<DeviceStatus> &devices) {
        QMetaObject::invokeMethod(
            this,
            [this, start, devices] {
                if (start != _serverStarts)
                    return;
                _devices = devices;
                emit stateChanged();
            },
            Qt::QueuedConnection);
    });
    LocalServer *server = &_server;
    std::atomic<bool> *listening = &_serverListening;
    _serverTransition = ServerTransition::starting;
    emit stateChanged();
    _runInBackground(
        [server, listening, folder = *folder, sink] {
            server->startServer(folder, sink);
            *listening = true;
        },
        [this](std::exception_ptr failure) {
            _serverTransition = ServerTransition::none;
            if (failure) {
                emit stateChanged();
                const QString message = errorText(failure);
                _log(u"❌ Failed to start server: "_s + message);
                emit serverStartFailed(message);
                return;
            }
            _isServerRunning = true;
            emit stateChanged();
            if (!_options.consoleShowsLog)
                _log(u"🚀 Server started at "_s + previewAddress(_server.port()));
        },
        "start the server");
}

void DevToolHomePageState::_openInBrowser()
{
    const QString address = previewAddress(_server.port());
    if (!_isServerRunning) {
        _log(u"⚠️ The server is not running: press \"Start Server\" first."_s);
        return;
    }
    const QString failed
        = u"❌ Could not launch browser. Open "_s + address + u" in a browser yourself."_s;
    const QUrl url(address);
    if (!_view.canOpenUrl(url)) {
        _log(failed);
        return;
    }
    _view.openUrl(url, [self = QPointer<DevToolHomePageState>(this), failed](bool opened) {
        guarded("open the browser", [&] {
            if (self && !opened)
                self->_log(failed);
        });
    });
}

void DevToolHomePageState::_clearOutputFolder()
{
    const std::optional<std::string> folder = _devOutputDirectory("clear the output folder");
    if (!folder)
        return;
    if (!isFolder(*folder)) {
        _log(u"⚠️ Output folder does not exist."_s);
        return;
    }

    auto confirmAndDelete = [this, folder = *folder] {
        if (_disposed)
            return;
        QPointer<DevToolHomePageState> self(this);
        _view.confirmClearOutput(
            QString::fromStdString(folder), [self, folder](std::optional<bool> answer) {
                guarded("clear the output folder", [&] {
                    if (!self || answer != true)
                        return;
                    DevToolHomePageState *state = self.data();
                    state->_runInBackground([folder] { deleteEntriesOf(folder); },
                        [state](std::exception_ptr failure) {
                            if (failure) {
                                state->_log(
                                    u"❌ Failed to clear output folder: "_s + errorText(failure));
                                return;
                            }
                            state->_log(u"🧹 Output folder cleared."_s);
                            // Clearing builds nothing: the folder stays empty until told.
                            state->_log(u"Press \"Build Now\" to build again, or save a change "
                                        u"in the input folder."_s);
                        },
                        "clear the output folder");
                });
            });
    };

    if (!_isServerRunning) {
        confirmAndDelete();
        return;
    }
    _log(u"🛑 Stopping server before clearing output..."_s);
    _stopServer(confirmAndDelete);
}

} // namespace vyr
