#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "local_server.h"

// The preview server as the controller drives it: its start and stop on a worker (a start may
// wait long for an administrator password), whether it runs, the devices it follows and whether
// they fetched the latest build. What the server reports from its own threads reaches this
// object's thread in order.
namespace vyr {

class WorkerPool;

enum class ServerTransition {
    none,
    starting,
    stopping,
};

struct ServerControlOptions
{
    // Off: the server starts and stops without touching an attached device.
    bool deviceReversal = true;
    // 0 lets the system choose a free port at each start.
    int port = LocalServer::defaultPort;
    DeviceTrackerTiming deviceTiming;
    // The console already shows the server's own start and stop lines: they are not logged.
    bool consoleShowsLog = false;
    // Hears the lines of each phone's app, from the readers' threads.
    PhoneLogSink phoneLog;
};

// "http://localhost:PORT".
QString previewAddress(int port);

class ServerControl : public QObject
{
    Q_OBJECT

public:
    // Starts and stops run on `pool`, which its owner waits for before this object goes.
    ServerControl(WorkerPool &pool, const ServerControlOptions &options, QObject *parent = nullptr);
    // Stops a server still listening, on this thread.
    ~ServerControl() override;

    bool isRunning() const;
    ServerTransition transition() const;
    bool followsDevices() const;
    // The devices attached while the server runs, as last reported; empty while it is stopped.
    const std::vector<DeviceStatus> &devices() const;
    FetchState fetchState() const;
    // Each phone with a port of its own (its app, the build it fetched), as last reported; and
    // whether no adb could be run.
    const std::vector<PhoneState> &phones() const;
    bool adbMissing() const;
    // The address a browser opens: the server's port once it has started.
    QString address() const;

    // The settings' "appPackage", for the next start.
    void setAppPackage(std::optional<std::string> package);

    // Starts the server on `folder`, or stops it; a press while a start or stop is under way
    // changes nothing.
    void toggle(const std::string &folder);
    void start(const std::string &folder);
    // Stops the server; once it has stopped, clears the running flag and runs `then`.
    void stop(std::function<void()> then);
    // Stops the server at once, on this thread, if a start has left it listening; for a close,
    // when no later callback would run.
    void stopListening();

    // What the server tells its clients about the development builds.
    void buildCompleted(int build, std::vector<std::string> changedPaths);
    void buildFailed(
        int build, const std::string &errorText, std::vector<std::string> changedPaths);

signals:
    void stateChanged();
    void logged(const QString &line);
    // A start failed, after its "❌ Failed to start server: " line.
    void startFailed(const QString &error);
    // Lines of the phones' apps, in batches, on this object's thread.
    void phoneLogAppended(const std::vector<PhoneLogLine> &lines);

private:
    WorkerPool &_pool;
    const ServerControlOptions _options;
    // The phones' lines not yet handed to this thread: one post carries all that arrived since
    // the last one, however fast a phone logs. Before the server, which outlives neither.
    std::mutex _phoneLinesMutex;
    std::vector<PhoneLogLine> _phoneLines;
    LocalServer _server;
    bool _isRunning = false;
    ServerTransition _transition = ServerTransition::none;
    // Whether the listener is up, as the workers that start and stop it know first.
    std::atomic<bool> _listening = false;
    // What the device tracker reported last, and the start it belongs to: a report that arrives
    // after the stop of its start is dropped.
    std::vector<DeviceStatus> _devices;
    unsigned _starts = 0;
    FetchState _fetchState;
    std::vector<PhoneState> _phones;
    bool _adbMissing = false;
};

} // namespace vyr
