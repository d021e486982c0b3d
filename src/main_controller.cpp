#include "main_controller.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <QPointer>
#include <QThread>

#include "config.h"
#include "main_async.h"
#include "main_output_source.h"
#include "platform.h"
#include "system_builder_own_files.h"

using namespace Qt::Literals::StringLiterals;

namespace vyr {

namespace {

// Empties `folder` entry by entry, in listing order, stopping at the first failure. A link is
// removed as a link, never followed, also below a removed folder.
void deleteEntriesOf(const std::string &folder)
{
    FolderReader reader(folder);
    while (const std::optional<FolderEntry> entry = reader.next())
        removeTree(joinPath(folder, entry->name));
}

ServerControlOptions serverOptions(const ControllerOptions &options)
{
    ServerControlOptions server;
    server.deviceReversal = options.deviceReversal;
    server.port = options.serverPort;
    server.deviceTiming = options.deviceTiming;
    server.consoleShowsLog = options.consoleShowsLog;
    return server;
}

DevelopmentLoopOptions loopOptions(const ControllerOptions &options)
{
    DevelopmentLoopOptions loop;
    loop.build = options.build;
    loop.watcher = options.watcher;
    loop.monotonicNow = options.monotonicNow;
    loop.consoleShowsLog = options.consoleShowsLog;
    return loop;
}

} // namespace

DevToolHomePageState::DevToolHomePageState(
    ControllerView &view, ControllerOptions options, QObject *parent)
    : QObject(parent),
      _view(view),
      _consoleShowsLog(options.consoleShowsLog),
      // A server start may wait long for an administrator password; builds must not queue
      // behind it.
      _pool(std::max(4, QThread::idealThreadCount())),
      _server(_pool, serverOptions(options)),
      _loop(_pool, _server, loopOptions(options)),
      _release(
          _pool, _loop.queue(),
          [this](const FolderPickerRequest &request, std::function<void(const QString &)> chosen,
              std::function<void()> cancelled) {
              _pickFolder(&DevConfig::outputFolder, request, "save the release folder",
                  std::move(chosen), std::move(cancelled));
          },
          [this](
              const QString &folder, const QStringList &files, std::function<void(bool)> answer) {
              _view.confirmReleaseInto(folder, files, std::move(answer));
          },
          { _loop.options().build, _loop.options().monotonicNow, options.consoleShowsLog,
              options.foreignFiles ? options.foreignFiles : foreignOutputFiles })
{
    connect(&_server, &ServerControl::stateChanged, this, &DevToolHomePageState::stateChanged);
    connect(&_server, &ServerControl::logged, this, &DevToolHomePageState::_log);
    connect(
        &_server, &ServerControl::phoneLogAppended, this, &DevToolHomePageState::phoneLogAppended);
    connect(&_server, &ServerControl::startFailed, this, &DevToolHomePageState::serverStartFailed);
    connect(&_loop, &DevelopmentLoop::stateChanged, this, &DevToolHomePageState::stateChanged);
    connect(&_loop, &DevelopmentLoop::logged, this, &DevToolHomePageState::_log);
    connect(&_loop, &DevelopmentLoop::watchReady, this, &DevToolHomePageState::watchReady);
    connect(&_loop, &DevelopmentLoop::watchEnded, this, &DevToolHomePageState::watchEnded);
    connect(&_loop, &DevelopmentLoop::buildFinished, this, [this] {
        if (std::exchange(_outputCleared, false))
            emit stateChanged();
        emit buildFinished();
    });
    connect(&_release, &Release::stateChanged, this, &DevToolHomePageState::stateChanged);
    connect(&_release, &Release::logged, this, &DevToolHomePageState::_log);
}

DevToolHomePageState::~DevToolHomePageState()
{
    _loop.stopWatching();
    _pool.waitForDone();
    // A start that completed after a dispose, or an owner that never disposed: the reversals
    // still go.
    _server.stopListening();
}

void DevToolHomePageState::start()
{
    // The window holds the dev output folder for as long as it runs, or waits for it.
    _loop.takeOutputFolder();
    _loadConfig(std::nullopt);
}

void DevToolHomePageState::start(const QString &inputFolder)
{
    _loop.takeOutputFolder();
    _loadConfig(inputFolder);
}

bool DevToolHomePageState::_outputFolderInUse()
{
    if (!_loop.waitsForOutputFolder())
        return false;
    _loop.logOutputFolderInUse();
    return true;
}

void DevToolHomePageState::dispose()
{
    if (std::exchange(_disposed, true))
        return;
    _release.dispose();
    _loop.dispose();
    // The window is closing: the preview ends with it, and the phone must not keep a reversal
    // to a port that nothing serves. A start under way is waited for, then stopped too.
    _pool.waitForDone();
    _server.stopListening();
}

std::optional<QString> DevToolHomePageState::inputFolder() const
{
    // The settings own the input folder; there is none before they are loaded.
    if (!_config || !_config->inputFolder)
        return std::nullopt;
    return QString::fromStdString(*_config->inputFolder);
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
        if (!_outputFolderInUse())
            _loop.requestBuild(DevelopmentLoop::Rebuild::full);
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
    guarded("run a development build", [this] { _loop.requestBuild(); });
}

void DevToolHomePageState::openOutputSource(const QString &outputPath)
{
    guarded("open the document of an output file", [&] {
        const std::optional<QString> folder = inputFolder();
        if (!folder)
            return;
        const std::optional<std::string> source
            = sourceDocumentOf(folder->toStdString(), outputPath.toStdString());
        if (!source) {
            _log(u"⚠️ No document of "_s + *folder + u" makes "_s + outputPath);
            return;
        }
        openLocation(QString::fromStdString(*source) + u":1:1"_s);
    });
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
        const QString editor = chosenEditor(_config->editor);
        const QString terminal = terminalForEditors();
        const std::optional<EditorCommand> command = editorCommand(editor, *location, terminal);
        if (const std::optional<QString> fallback = editorFallbackLine(editor, *location, terminal))
            _log(*fallback);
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
    auto problem = std::make_shared<std::string>();
    _runInBackground([config, problem] { *config = DevConfig::load(*problem); },
        [this, config, problem, chosenInputFolder](std::exception_ptr failure) {
            // Without an application-support folder there are no settings to restore; the
            // tool still starts, with empty ones.
            if (failure)
                reportFailure("load the settings", failure);
            // An author who started the tool from the desktop sees no console: the window's
            // log says it too.
            if (!problem->empty() && !_consoleShowsLog)
                _log(QString::fromStdString(*problem));
            if (chosenInputFolder)
                config->inputFolder = chosenInputFolder->toStdString();
            _config = *config;
            _server.setAppPackage(_config->appPackage);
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
                _loop.watch(*folder, true);
            }
            emit loaded();
        },
        "load the settings");
}

std::optional<WindowPlace> DevToolHomePageState::windowPlace() const
{
    return _config ? _config->window : std::nullopt;
}

void DevToolHomePageState::keepWindowPlace(const WindowPlace &place)
{
    guarded("keep the window's place", [&] {
        if (!_config || _config->window == place || _loop.waitsForOutputFolder())
            return;
        DevConfig config = *_config;
        config.window = place;
        config.save();
        _config = config;
    });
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
                // Only the tool that holds the dev output folder writes the settings, which the
                // tools share; meanwhile the choice holds for this run.
                if (state->_loop.waitsForOutputFolder()) {
                    (*state->_config).*field = path->toStdString();
                    chosen(*path);
                    return;
                }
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
    if (_outputFolderInUse())
        return;
    _pickFolder(&DevConfig::inputFolder, { u"Choose the input folder"_s, inputFolder() },
        "save the input folder",
        [this](const QString &path) {
            emit stateChanged();
            // A build of the folder chosen before is of no use any more, and the new folder
            // gets its own build below.
            _loop.abandonBuilds();
            _log(u"Input folder set to: "_s + path);
            _loop.watch(path, false);
            _loop.requestBuild();
        },
        {});
}

void DevToolHomePageState::_handleCreateRelease()
{
    const std::optional<QString> input = inputFolder();
    if (!input) {
        _log(u"Please select an input directory first."_s);
        return;
    }
    std::optional<QString> saved;
    if (_config && _config->outputFolder)
        saved = QString::fromStdString(*_config->outputFolder);
    _release.create(*input, saved);
}

void DevToolHomePageState::_toggleServer()
{
    // The button says that it waits while a start or stop is under way; a press that reaches
    // here anyway changes nothing.
    if (_server.transition() != ServerTransition::none || _disposed)
        return;
    if (const std::optional<std::string> folder = devOutputFolder("toggle the server"))
        _server.toggle(*folder);
}

void DevToolHomePageState::_openInBrowser()
{
    const QString address = _server.address();
    if (!_server.isRunning()) {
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
    if (_outputFolderInUse())
        return;
    const std::optional<std::string> folder = devOutputFolder("clear the output folder");
    if (!folder)
        return;
    if (!isFolder(*folder)) {
        _log(u"⚠️ Output folder does not exist."_s);
        return;
    }
    // Nothing to delete: no question, and a server that runs goes on running.
    std::error_code listing;
    if (std::filesystem::is_empty(*folder, listing) && !listing) {
        _log(u"🧹 The output folder is already empty: there is nothing to clear."_s);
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
                            state->_outputCleared = true;
                            state->_loop.outputCleared();
                            state->_log(u"🧹 Output folder cleared."_s);
                            // Clearing builds nothing: the folder stays empty until told.
                            state->_log(u"Press \"Build Now\" to build again, or save a change "
                                        u"in the input folder."_s);
                        },
                        "clear the output folder");
                });
            });
    };

    if (!_server.isRunning()) {
        confirmAndDelete();
        return;
    }
    _log(u"🛑 Stopping server before clearing output..."_s);
    _server.stop(confirmAndDelete);
}

} // namespace vyr
