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

#include "config.h"
#include "local_server.h"
#include "main_async.h"
#include "main_build_activity.h"
#include "main_build_status.h"
#include "main_controller_view.h"
#include "main_dev_loop.h"
#include "main_release.h"
#include "main_server_control.h"

// The home page controller: the state the screen shows, the actions behind its buttons, the log
// and the settings. The work is done behind it by the development loop (watch, builds, what the
// server hears of them), the server's control and the release. It owns no widget; whoever shows
// it implements ControllerView and rebuilds its screen on stateChanged().
namespace vyr {

class FolderWatcher;

struct ControllerOptions
{
    // Off: the server starts and stops without touching an attached device.
    bool deviceReversal = true;
    // The preview server's port; 0 lets the system choose a free one at each start.
    int serverPort = LocalServer::defaultPort;
    // The content build; empty means generateAllFiles. Runs on a worker thread; throws Error,
    // or BuildAbandoned once the stop in `options` is requested.
    BuildFunction build;
    // The source of change events; empty means the platform's own watcher.
    std::shared_ptr<FolderWatcher> watcher;
    // The files of a release folder that no build of this tool writes (relative, sorted); a
    // release into a folder that holds any first asks. Runs on a worker; empty means
    // foreignOutputFiles.
    std::function<std::vector<std::string>(const std::string &folder)> foreignFiles;
    // The monotonic clock that times a release; empty means std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> monotonicNow;
    // How the running server follows the devices; tests make it quick.
    DeviceTrackerTiming deviceTiming;
    // The log is printed on the console (the command line): what the console already says is
    // not said again. The server prints its own start and stop there, and a failed build's
    // line is not repeated as a console line.
    bool consoleShowsLog = false;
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
    bool isLoading() const { return _isLoading; }
    std::optional<QString> inputFolder() const;
    bool isServerRunning() const { return _server.isRunning(); }
    // Whether the server reverses the port to devices (and so follows them while it runs).
    bool followsDevices() const { return _server.followsDevices(); }
    // The devices attached while the server runs, as last reported; empty while it is stopped.
    const std::vector<DeviceStatus> &devices() const { return _server.devices(); }
    // Whether the latest development build was fetched from the server, as last reported.
    FetchState fetchState() const { return _server.fetchState(); }
    // Each phone with a port of its own: its app and the build it fetched; whether no adb could
    // be run.
    const std::vector<PhoneState> &phones() const { return _server.phones(); }
    bool adbMissing() const { return _server.adbMissing(); }
    const QStringList &logs() const { return _logs; }
    // The release folder chosen last in this run.
    std::optional<QString> outputFolder() const { return _release.outputFolder(); }
    // Where the window stood when it last closed, as the settings keep it.
    std::optional<WindowPlace> windowPlace() const;
    // A start or stop of the server under way.
    ServerTransition serverTransition() const { return _server.transition(); }
    // The builds under way; the progress of each is updated a few times a second.
    const std::optional<BuildActivity> &developmentBuild() const { return _loop.activity(); }
    const std::optional<BuildActivity> &releaseBuild() const { return _release.activity(); }
    // How the last development build that ran to its end went.
    const std::optional<BuildOutcome> &lastBuild() const { return _loop.lastBuild(); }

    // Whether Clear Output has emptied the dev output folder since the last development build.
    bool outputCleared() const { return _outputCleared; }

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
    // Opens the input document that the build made the output file `outputPath` (relative to
    // the output folder) from, as a link in the log opens a place.
    void openOutputSource(const QString &outputPath);
    // Keeps `place` in the settings, written at once: the window is closing. Nothing is written
    // before the settings are loaded, or while another tool holds the dev output folder.
    void keepWindowPlace(const WindowPlace &place);

signals:
    // A state update: a field that the screen shows has changed.
    void stateChanged();
    void logAppended(const QString &line);
    // Lines of the phones' apps, in batches.
    void phoneLogAppended(const std::vector<PhoneLogLine> &lines);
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
    void _log(const QString &line);
    void _loadConfig(std::optional<QString> chosenInputFolder);
    // Whether another tool holds the dev output folder, after the line that says so: an action
    // that would write there (or the settings) then does nothing.
    bool _outputFolderInUse();
    void _pickInputFolder();
    // Opens the folder picker; a chosen folder is stored in `field` of the settings and saved,
    // then `chosen` runs with it. After a cancel `cancelled` runs, if given.
    void _pickFolder(std::optional<std::string> DevConfig::*field, FolderPickerRequest request,
        std::string_view action, std::function<void(const QString &)> chosen,
        std::function<void()> cancelled);
    void _handleCreateRelease();
    void _toggleServer();
    void _openInBrowser();
    void _clearOutputFolder();
    // Runs `work` on a worker; `done` runs on this object's thread with its outcome.
    void _runInBackground(std::function<void()> work, std::function<void(std::exception_ptr)> done,
        std::string_view action);

    ControllerView &_view;
    const bool _consoleShowsLog;
    QStringList _logs;
    std::optional<DevConfig> _config;
    bool _isLoading = true;
    bool _outputCleared = false;
    bool _disposed = false;

    // Made before the rooms that run work on it and ended after them; the destructor waits for
    // its work while they are all still there.
    WorkerPool _pool;
    ServerControl _server;
    DevelopmentLoop _loop;
    Release _release;
};

} // namespace vyr
