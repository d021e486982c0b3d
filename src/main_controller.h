#pragma once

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
#include "system_builder.h"

// The home page controller: loads the settings, watches the input folder, schedules builds,
// drives the preview server and keeps the log. It owns no widget; whoever shows it implements
// ControllerView and rebuilds its screen on stateChanged().
namespace vyr {

class BuildQueue;
class BuildSession;
class FolderWatch;
class FolderWatcher;

// What the controller needs from whoever shows it. Every question is answered through a callback
// so that the controller's thread never waits inside a nested event loop. The window, the
// command line and the tests each supply their own.
class ControllerView
{
public:
    virtual ~ControllerView() = default;
    // A folder picker for folders only: the chosen path, or nothing after a cancel.
    virtual void pickFolder(std::function<void(std::optional<QString>)> answer) = 0;
    // The "Clear Output Folder" confirmation: true for Delete, false for Cancel, nothing when it
    // was closed any other way.
    virtual void confirmClearOutput(std::function<void(std::optional<bool>)> answer) = 0;
    virtual bool canOpenUrl(const QUrl &url) = 0;
    virtual bool openUrl(const QUrl &url) = 0;
    // Brings the log view to its end; does nothing when no log view is showing.
    virtual void scrollLogToEnd() = 0;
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
};

class DevToolHomePageState : public QObject
{
    Q_OBJECT

public:
    explicit DevToolHomePageState(
        ControllerView &view, ControllerOptions options = {}, QObject *parent = nullptr);
    ~DevToolHomePageState() override;

    // Lifecycle hooks: start loads the settings; dispose abandons the builds under way and
    // cancels the folder watch. With
    // `inputFolder` (one chosen before the start, such as the command line's), that folder
    // replaces the saved one and is logged as a choice, not as restored.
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

signals:
    // A state update: a field that the screen shows has changed.
    void stateChanged();
    void logAppended(const QString &line);
    // The settings are loaded, the screen has left its loading view and a restored folder is
    // being watched.
    void loaded();
    // The watch of the input folder has taken its first listing: changes from now on count.
    void watchReady();
    // The watch of the input folder has ended with an error (the folder vanished or cannot be
    // listed); no further changes will be reported. The log stays silent about it.
    void watchEnded();
    // A start of the server failed (after its "❌ Failed to start server: " line).
    void serverStartFailed(const QString &error);

private:
    void _log(const QString &line);
    void _loadConfig(std::optional<QString> chosenInputFolder);
    // The dev output folder, created when missing; nothing, after a console line saying why
    // `action` cannot go on, when there is none.
    std::optional<std::string> _devOutputDirectory(std::string_view action);
    // Development builds reuse the work of earlier ones in this run, except the first one and
    // those that `full` asks for.
    void _triggerBuild(bool full = false);
    // Asks the builds under way (only the development builds with `devOnly`) to give up.
    void _abandonBuilds(bool devOnly);
    void _startWatchingInputFolder();
    // Where a build on a worker sends its "⚠️" lines: this object's log.
    std::function<void(const std::string &)> _warningSink();
    void _pickInputFolder();
    void _pickOutputFolder(std::function<void()> then);
    // Opens the folder picker; a chosen folder is stored in `field` of the settings and saved,
    // then `chosen` runs with it. After a cancel `cancelled` runs, if given.
    void _pickFolder(std::optional<std::string> DevConfig::*field, std::string_view action,
        std::function<void(const QString &)> chosen, std::function<void()> cancelled);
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
    bool _disposed = false;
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
