/*
 * Runs the local preview server for the window and turns what it reports into signals. The server
 * calls its sinks on its own threads; they post to this object's thread, where the state is
 * changed and the signals are emitted. toggle starts or stops the server through the worker pool,
 * with _transition marking the time between. _isRunning is what this thread knows, while the
 * atomic _listening is set by the worker itself, so that stopListening can end a server whose
 * start has not been reported back yet.
 */
#include "main_server_control.h"

#include "main_async.h"
#include "platform_guard.h"

using namespace Qt::Literals::StringLiterals;

namespace vyr {

QString previewAddress(int port)
{
    return u"http://localhost:"_s + QString::number(port);
}

ServerControl::ServerControl(WorkerPool &pool, const ServerControlOptions &options, QObject *parent)
    : QObject(parent), _pool(pool), _options(options), _server(options.port)
{
    _server.setDeviceReversalEnabled(_options.deviceReversal);
    _server.setDeviceTrackerTiming(_options.deviceTiming);
    _server.setPhoneLogSink(
        [this, print = _options.phoneLog](const std::vector<PhoneLogLine> &lines) {
            if (print)
                print(lines);
            // Lines already waiting in _phoneLines mean that a call is posted and will take the
            // new ones along. Batches of 10, 5 and 7 lines that come before that call runs are
            // emitted as one of 22.
            bool posted;
            {
                std::lock_guard lock(_phoneLinesMutex);
                posted = !_phoneLines.empty();
                _phoneLines.insert(_phoneLines.end(), lines.begin(), lines.end());
            }
            if (posted)
                return;
            postTo(this, "show the phone log", [this] {
                std::vector<PhoneLogLine> batch;
                {
                    std::lock_guard lock(_phoneLinesMutex);
                    // Emptied under the lock but emitted after it, so that slow receivers do not
                    // hold up the server's thread. The next lines find the vector empty and post a
                    // new call.
                    batch.swap(_phoneLines);
                }
                emit phoneLogAppended(batch);
            });
        });
    // Whether the latest build was fetched comes from the server's thread, like the devices.
    _server.setFetchStateSink([this](const FetchState &state) {
        postTo(this, "show whether the build was fetched", [this, state] {
            _fetchState = state;
            emit stateChanged();
        });
    });
    // The phones change on the server's threads; this thread reads them anew each time.
    _server.setPhonesChangedSink([this] {
        postTo(this, "show the phones", [this] {
            _phones = _server.phones();
            _adbMissing = _server.adbMissing();
            emit stateChanged();
        });
    });
}

ServerControl::~ServerControl()
{
    stopListening();
}

bool ServerControl::isRunning() const
{
    return _isRunning;
}

ServerTransition ServerControl::transition() const
{
    return _transition;
}

bool ServerControl::followsDevices() const
{
    return _options.deviceReversal;
}

const std::vector<DeviceStatus> &ServerControl::devices() const
{
    return _devices;
}

FetchState ServerControl::fetchState() const
{
    return _fetchState;
}

void ServerControl::setAppPackage(std::optional<std::string> package)
{
    _server.setAppPackage(std::move(package));
}

const std::vector<PhoneState> &ServerControl::phones() const
{
    return _phones;
}

bool ServerControl::adbMissing() const
{
    return _adbMissing;
}

QString ServerControl::address() const
{
    return previewAddress(_server.port());
}

void ServerControl::stopListening()
{
    // exchange reads and clears the flag in one step: a second call, or one for a server that is
    // not listening, does nothing.
    if (!_listening.exchange(false))
        return;
    // Nothing may escape from here, since the destructor calls this and an exception leaving a
    // destructor ends the program.
    try {
        _server.stopServer();
    } catch (...) {
        reportFailure("stop the server", std::current_exception());
    }
}

void ServerControl::toggle(const std::string &folder)
{
    // The button says that it waits while a start or stop is under way; a press that reaches
    // here anyway changes nothing.
    if (_transition != ServerTransition::none)
        return;
    if (!_isRunning) {
        start(folder);
        return;
    }
    stop([this] {
        // The command line's console already has the server's own line.
        if (!_options.consoleShowsLog)
            emit logged(u"🛑 Server stopped."_s);
    });
}

void ServerControl::start(const std::string &folder)
{
    // The server reports from its own threads; its lines join the log in order, on this
    // thread, ahead of the line that the finished start writes.
    LogSink sink = [this](const std::string &line) {
        postTo(this, "log a line of the server",
            [this, text = QString::fromStdString(line)] { emit logged(text); });
    };
    // The device list comes from the tracker's thread, like the lines.
    const unsigned start = ++_starts;
    _devices.clear();
    _server.setDeviceListSink([this, start](const std::vector<DeviceStatus> &devices) {
        postTo(this, "show the devices", [this, start, devices] {
            if (start != _starts)
                return;
            _devices = devices;
            emit stateChanged();
        });
    });
    // The worker is given only the server and the atomic flag; _isRunning and _transition are
    // changed on this object's thread alone.
    LocalServer *server = &_server;
    std::atomic<bool> *listening = &_listening;
    _transition = ServerTransition::starting;
    emit stateChanged();
    runThenCallback(
        &_pool, this,
        [server, listening, folder, sink] {
            // The flag is set only once startServer has returned without throwing, so a failed
            // start leaves stopListening nothing to do.
            server->startServer(folder, sink);
            *listening = true;
        },
        [this](std::exception_ptr failure) {
            // Reset before the outcome is looked at, or toggle would ignore each press after a
            // failure. _isRunning is still false then, so the next press starts again.
            _transition = ServerTransition::none;
            if (failure) {
                emit stateChanged();
                const QString message = errorText(failure);
                emit logged(u"❌ Failed to start server: "_s + message);
                emit startFailed(message);
                return;
            }
            _isRunning = true;
            emit stateChanged();
            if (!_options.consoleShowsLog)
                emit logged(u"🚀 Server started at "_s + address());
        },
        "start the server");
}

void ServerControl::stop(std::function<void()> then)
{
    LocalServer *server = &_server;
    std::atomic<bool> *listening = &_listening;
    _transition = ServerTransition::stopping;
    emit stateChanged();
    runThenCallback(
        &_pool, this,
        [server, listening] {
            server->stopServer();
            *listening = false;
        },
        [this, then = std::move(then)](std::exception_ptr failure) {
            _transition = ServerTransition::none;
            // After a failed stop _isRunning stays true and `then` is not run: the log does not
            // say that the server stopped, and the next press tries the stop again.
            if (failure) {
                emit stateChanged();
                reportFailure("stop the server", failure);
                return;
            }
            _isRunning = false;
            ++_starts;
            _devices.clear();
            emit stateChanged();
            then();
        },
        "stop the server");
}

void ServerControl::buildCompleted(int build, std::vector<std::string> changedPaths)
{
    // Passed on whether or not the server is running; no state of this object changes here.
    _server.buildCompleted(build, std::move(changedPaths));
}

void ServerControl::buildFailed(
    int build, const std::string &errorText, std::vector<std::string> changedPaths)
{
    _server.buildFailed(build, errorText, std::move(changedPaths));
}

} // namespace vyr
