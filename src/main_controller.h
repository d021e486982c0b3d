#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "config.h"
#include "local_server.h"
#include "local_server_folder_changes.h"
#include "main_async.h"
#include "main_build_status.h"
#include "main_editor_launcher.h"
#include "system_builder.h"

// The home page controller: loads the settings, watches the input folder, schedules builds,
// drives the preview server and keeps the log. It owns no widget; whoever shows it implements
// ControllerView and rebuilds its screen on stateChanged().
namespace vyr {

class BuildQueue;
class BuildSession;
class FolderWatch;
class FolderWatcher;

// What a folder picker is opened with: its title, and the folder it shows first (none: the
// picker's own choice).
struct FolderPickerRequest
{
    QString title;
    std::optional<QString> startFolder;
};

// What the controller needs from whoever shows it. Every question is answered through a callback
// so that the controller's thread never waits inside a nested event loop. The window, the
// command line and the tests each supply their own.
class ControllerView
{
public:
    virtual ~ControllerView() = default;
    // A folder picker for folders only: the chosen path, or nothing after a cancel.
    virtual void pickFolder(
        const FolderPickerRequest &request, std::function<void(std::optional<QString>)> answer)
        = 0;
    // The "Clear Output Folder" confirmation, naming `folder`: true for Delete, false for
    // Cancel, nothing when it was closed any other way.
    virtual void confirmClearOutput(
        const QString &folder, std::function<void(std::optional<bool>)> answer)
        = 0;
    virtual bool canOpenUrl(const QUrl &url) = 0;
    // Opens `url` in the default browser; `opened` hears, perhaps later, whether that worked.
    virtual void openUrl(const QUrl &url, std::function<void(bool opened)> opened) = 0;
    // Opens a file of the input folder at `location`: through `command` when there is one, else
    // in the desktop's default application. Nothing on success, else why not. A view without a
    // desktop opens nothing and says so.
    virtual std::optional<QString> openInEditor(
        const FileLocation &location, const std::optional<EditorCommand> &command)
        = 0;
};

struct ControllerOptions
{
    // Off: the server starts and stops without touching an attached device.
    bool deviceReversal = true;
    // The preview server's port; 0 lets the system choose a free one at each start.
    int serverPort = LocalServer::defaultPort;
    // The content build; empty means generateAllFiles. Runs on a worker thread; throws Error,
    // or BuildAbandoned once the stop in `options` is requested.
    std::function<void(
        const std::string &input, const std::string &output, const BuildOptions &options)>
        build;
    // The source of change events; empty means the platform's own watcher.
    std::shared_ptr<FolderWatcher> watcher;
    // The monotonic clock that times a release; empty means std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> monotonicNow;
    // How the running server follows the devices; tests make it quick.
    DeviceTrackerTiming deviceTiming;
    // The log is printed on the console (the command line): what the console already says is
    // not said again. The server prints its own start and stop there, and a failed build's
    // line is not repeated as a console line.
    bool consoleShowsLog = false;
};

// A build under way, as the screen shows its progress.
struct BuildActivity
{
    bool release = false;
    std::chrono::steady_clock::time_point started;
    BuildProgress progress;
    unsigned id = 0;
};

enum class ServerTransition {
    none,
    starting,
    stopping,
};

class DevToolHomePageState : public QObject
{
    Q_OBJECT

public:
    explicit DevToolHomePageState(
        ControllerView &view, ControllerOptions options = {}, QObject *parent = nullptr);
    ~DevToolHomePageState() override;

    // Lifecycle hooks: start loads the settings, and a folder found there (or `inputFolder`, one
    // chosen before the start, such as the command line's, which replaces the saved one and is
    // logged as a choice, not as restored) is watched and built once its watch is ready.
    // dispose abandons the builds under way, cancels the folder watch and stops a running
    // server (waiting for a start under way), which removes its port reversals; it blocks.
    void start();
    void start(const QString &inputFolder);
    void dispose();

    // What the screen shows.
    bool isLoading() const;
    std::optional<QString> inputFolder() const;
    bool isServerRunning() const;
    // Whether the server reverses the port to devices (and so follows them while it runs).
    bool followsDevices() const;
    // The devices attached while the server runs, as last reported; empty while it is stopped.
    const std::vector<DeviceStatus> &devices() const;
    // Whether the latest development build was fetched from the server, as last reported.
    FetchState fetchState() const;
    const QStringList &logs() const;
    // The release folder chosen last in this run.
    std::optional<QString> outputFolder() const;
    // A start or stop of the server under way.
    ServerTransition serverTransition() const;
    // The builds under way; the progress of each is updated a few times a second.
    const std::optional<BuildActivity> &developmentBuild() const;
    const std::optional<BuildActivity> &releaseBuild() const;
    // How the last development build that ran to its end went.
    const std::optional<BuildOutcome> &lastBuild() const;

    // The buttons' actions, safe to connect as slots: each returns at once, the work goes on in
    // the background and no exception leaves them.
    void createRelease();
    void selectInputFolder();
    void buildNow();
    void toggleServer();
    void openInBrowser();
    void clearOutput();
    // A development build of the input folder into the dev output folder; "Build Now" without
    // its echo line.
    void triggerBuild();
    // Opens the file at a "PATH:LINE:COLUMN" of the log in the author's editor, if the file lies
    // inside the input folder.
    void openLocation(const QString &locationText);

signals:
    // A state update: a field that the screen shows has changed.
    void stateChanged();
    void logAppended(const QString &line);
    // The settings are loaded, the screen has left its loading view and a restored folder is
    // being watched.
    void loaded();
    // The watch of the input folder has taken its first listing: changes from now on count.
    void watchReady();
    // The watch of the input folder has ended with an error (the folder is no folder or cannot be
    // listed), after a "⚠️" line that says so; no further changes will be reported. A folder
    // that goes does not end the watch: it is looked for until it is back.
    void watchEnded();
    // A start of the server failed (after its "❌ Failed to start server: " line).
    void serverStartFailed(const QString &error);
    // A development build has ended, with or without success (after its last line); an
    // abandoned one does not count.
    void buildFinished();

private:
    // Stops the server at once, on this thread, if a start has left it listening; for the
    // window's close, when no later callback would run.
    void _stopListeningServer();
    void _log(const QString &line);
    void _loadConfig(std::optional<QString> chosenInputFolder);
    // The dev output folder, created when missing; nothing, after a console line saying why
    // `action` cannot go on, when there is none.
    std::optional<std::string> _devOutputDirectory(std::string_view action);
    // Whether a development build reuses the work of earlier ones in this run.
    enum class Rebuild { reusingEarlierWork, full };
    // Development builds reuse the work of earlier ones in this run, except the first one and
    // those asked for in full.
    void _triggerBuild(Rebuild rebuild = Rebuild::reusingEarlierWork);
    enum class Abandon { allBuilds, developmentBuilds };
    // Asks the builds under way that `which` names to give up.
    void _abandonBuilds(Abandon which);
    void _startWatchingInputFolder();
    // Where a build on a worker sends its "⚠️" lines: this object's log.
    std::function<void(const std::string &)> _warningSink();
    // The progress callback of the build just begun in `activity`: its reports reach that field
    // on this thread a few times a second, and the last one stays in `reports` for its end.
    struct ProgressReports;
    std::function<void(const BuildProgress &)> _progressSink(
        std::optional<BuildActivity> DevToolHomePageState::*activity,
        std::shared_ptr<ProgressReports> reports);
    // Marks a build as under way in `activity`, for the screen's progress.
    void _beginActivity(std::optional<BuildActivity> DevToolHomePageState::*activity, bool release);
    // The one build that follows the restored folder's first listing.
    void _buildOnceWatched();
    void _pickInputFolder();
    // `then` hears the chosen release folder, or nothing after a cancel.
    void _pickOutputFolder(std::function<void(std::optional<QString>)> then);
    // Opens the folder picker; a chosen folder is stored in `field` of the settings and saved,
    // then `chosen` runs with it. After a cancel `cancelled` runs, if given.
    void _pickFolder(std::optional<std::string> DevConfig::*field, FolderPickerRequest request,
        std::string_view action, std::function<void(const QString &)> chosen,
        std::function<void()> cancelled);
    void _handleCreateRelease();
    void _toggleServer();
    // Stops the server; once it has stopped, clears the running flag and runs `then`.
    void _stopServer(std::function<void()> then);
    void _openInBrowser();
    void _clearOutputFolder();
    // Runs `work` on a worker; `done` runs on this object's thread with its outcome.
    void _runInBackground(std::function<void()> work, std::function<void(std::exception_ptr)> done,
        std::string_view action);

    ControllerView &_view;
    ControllerOptions _options;

    std::optional<QString> _outputFolder;
    QStringList _logs;
    std::unique_ptr<FolderWatch> _watchSubscription;
    LocalServer _server;
    std::optional<DevConfig> _config;
    bool _isLoading = true;
    bool _isServerRunning = false;
    ServerTransition _serverTransition = ServerTransition::none;
    // Whether the listener is up, as the workers that start and stop it know first.
    std::atomic<bool> _serverListening = false;
    bool _disposed = false;
    // Set while a folder found at the start waits for its watch's first listing.
    bool _buildAtStart = false;
    std::optional<BuildActivity> _developmentBuild;
    std::optional<BuildActivity> _releaseBuild;
    unsigned _activities = 0;
    std::optional<BuildOutcome> _lastBuild;
    // What the server's device tracker reported last, and the start it belongs to: a report
    // that arrives after the stop of its start is dropped.
    std::vector<DeviceStatus> _devices;
    unsigned _serverStarts = 0;

    // The development builds finished in this run, and what each replaced in the output, for
    // the server's build events and fetch line.
    int _devBuilds = 0;
    std::shared_ptr<ServedFolderChanges> _outputChanges;
    FetchState _fetchState;

    // What the development builds of this run remember, and whether the next one must be full.
    std::unique_ptr<BuildSession> _devSession;
    bool _fullBuildRequested = false;

    std::unique_ptr<BuildQueue> _queue;
    // Declared last, so that it is destroyed first: it waits for the work still running while
    // the server and the rest are still there.
    WorkerPool _pool;
};

} // namespace vyr
