#include "main_controller.h"

#include <filesystem>

#include <QFutureWatcher>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent>

#include "config.h"
#include "local_server.h"
#include "main_build_queue.h"
#include "platform.h"
#include "platform_watcher.h"
#include "system_builder.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace vyr {

namespace {

QString previewAddress(int port)
{
    return u"http://localhost:"_s + QString::number(port);
}

QString errorText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// An error that an operation does not turn into a log line still reaches the console.
void reportUncaught(const char *operation, std::exception_ptr failure)
{
    printConsoleLine(std::string(operation) + " failed: " + errorText(failure).toStdString());
}

// Empties `folder` entry by entry, in listing order, stopping at the first failure. A link is
// removed as a link; remove_all never follows one, also below a removed folder.
void deleteEntriesOf(const std::string &folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    if (error)
        throw Error("cannot list " + folder + ": " + error.message());
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        const fs::path path = entry->path();
        fs::remove_all(path, error);
        if (error)
            throw Error("cannot delete " + path.string() + ": " + error.message());
    }
    if (error)
        throw Error("cannot list " + folder + ": " + error.message());
}

} // namespace

struct DevToolHomePageState::Impl
{
    explicit Impl(ControllerView &view, ControllerOptions options)
        : view(view), options(std::move(options)), _server(this->options.serverPort)
    { }

    ControllerView &view;
    ControllerOptions options;

    std::optional<QString> _inputFolder;
    std::optional<QString> _outputFolder;
    QStringList _logs;
    std::unique_ptr<FolderWatch> _watchSubscription;
    LocalServer _server;
    std::optional<DevConfig> _config;
    bool _isLoading = true;
    bool _isServerRunning = false;
    bool disposed = false;

    std::unique_ptr<BuildQueue> queue;
    // Declared last, so that it is destroyed first: it waits for the work still running while
    // the server and the rest are still there.
    QThreadPool pool;
};

DevToolHomePageState::DevToolHomePageState(
    ControllerView &view, ControllerOptions options, QObject *parent)
    : QObject(parent), _impl(std::make_unique<Impl>(view, std::move(options)))
{
    if (!_impl->options.build) {
        _impl->options.build = [](const std::string &input, const std::string &output, bool isDev) {
            generateAllFiles(input, output, isDev);
        };
    }
    if (!_impl->options.watcher)
        _impl->options.watcher = std::make_shared<NativeFolderWatcher>();
    if (!_impl->options.monotonicNow)
        _impl->options.monotonicNow = [] { return std::chrono::steady_clock::now(); };
    _impl->_server.setDeviceReversalEnabled(_impl->options.deviceReversal);
    // A server start may wait long for an administrator password; builds must not queue
    // behind it.
    _impl->pool.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    _impl->queue = std::make_unique<BuildQueue>(&_impl->pool);
}

DevToolHomePageState::~DevToolHomePageState()
{
    _impl->_watchSubscription.reset();
    _impl->pool.waitForDone();
}

void DevToolHomePageState::start()
{
    _loadConfig();
}

void DevToolHomePageState::dispose()
{
    _impl->disposed = true;
    _impl->_watchSubscription.reset();
}

bool DevToolHomePageState::isLoading() const
{
    return _impl->_isLoading;
}

std::optional<QString> DevToolHomePageState::inputFolder() const
{
    return _impl->_inputFolder;
}

std::optional<QString> DevToolHomePageState::outputFolder() const
{
    return _impl->_outputFolder;
}

bool DevToolHomePageState::isServerRunning() const
{
    return _impl->_isServerRunning;
}

const QStringList &DevToolHomePageState::logs() const
{
    return _impl->_logs;
}

void DevToolHomePageState::runInBackground(
    std::function<void()> work, std::function<void(std::exception_ptr)> done)
{
    auto *watcher = new QFutureWatcher<std::exception_ptr>(this);
    connect(watcher, &QFutureWatcher<std::exception_ptr>::finished, this,
        [watcher, done = std::move(done)] {
            const std::exception_ptr failure = watcher->result();
            watcher->deleteLater();
            try {
                done(failure);
            } catch (...) {
                reportUncaught("an operation", std::current_exception());
            }
        });
    watcher->setFuture(
        QtConcurrent::run(&_impl->pool, [work = std::move(work)]() -> std::exception_ptr {
            try {
                work();
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        }));
}

void DevToolHomePageState::_log(const QString &line)
{
    _impl->_logs.append(line);
    emit stateChanged();
    emit logAppended(line);
    QTimer::singleShot(10ms, this, [this] {
        if (!_impl->disposed)
            _impl->view.scrollLogToEnd();
    });
}

void DevToolHomePageState::_loadConfig()
{
    auto config = std::make_shared<DevConfig>();
    runInBackground([config] { *config = DevConfig::load(); },
        [this, config](std::exception_ptr failure) {
            // Without an application-support folder there are no settings to restore; the
            // tool still starts, with empty ones.
            if (failure)
                reportUncaught("Loading the settings", failure);
            _impl->_config = *config;
            if (config->inputFolder)
                _impl->_inputFolder = QString::fromStdString(*config->inputFolder);
            _impl->_isLoading = false;
            emit stateChanged();
            if (_impl->_inputFolder) {
                _log(u"📂 Restored input folder: "_s + *_impl->_inputFolder);
                _startWatchingInputFolder();
            }
            emit loaded();
        });
}

std::string DevToolHomePageState::getDevOutputDirectory()
{
    return vyr::getDevOutputDirectory();
}

void DevToolHomePageState::_triggerBuild()
{
    if (!_impl->_inputFolder) {
        _log(u"⚠️ Input folder not set."_s);
        return;
    }
    std::string output;
    try {
        output = getDevOutputDirectory();
    } catch (...) {
        reportUncaught("The development build", std::current_exception());
        return;
    }
    auto input = std::make_shared<std::string>();
    BuildJob job;
    job.mergeKey = QStringLiteral("dev");
    job.begin = [this, input, output]() -> std::function<void()> {
        // The input folder is read when the build starts, so a build waiting behind another
        // builds the folder chosen last.
        if (!_impl->_inputFolder) {
            _log(u"⚠️ Input folder not set."_s);
            return {};
        }
        *input = _impl->_inputFolder->toStdString();
        _log(u"🛠️ Building systems..."_s);
        return [build = _impl->options.build, input, output] { build(*input, output, true); };
    };
    job.finish = [this, input, output](std::exception_ptr failure) {
        if (!failure) {
            _log(u"✅ Build complete."_s);
            return;
        }
        const QString message = errorText(failure);
        _log(u"❌ Error during build: "_s + message);
        printConsoleLine("Development build of " + *input + " into " + output
            + " failed: " + message.toStdString());
    };
    _impl->queue->enqueue(output, std::move(job));
}

void DevToolHomePageState::_startWatchingInputFolder()
{
    if (!_impl->_inputFolder)
        return;
    _impl->_watchSubscription.reset();
    const QString folder = *_impl->_inputFolder;
    _log(u"👁️ Watching "_s + folder + u" for changes..."_s);
    FolderWatchHandlers handlers;
    handlers.onEvent = [this](const WatchEvent &event) {
        _log(u"📁 Detected "_s + QString::fromUtf8(watchEventKindName(event.kind)) + u" at "_s
            + QString::fromStdString(event.path));
        _triggerBuild();
    };
    // An ended watch is silent: the folder stays shown, and choosing it again watches anew.
    handlers.onError = [this](const std::string &) { emit watchEnded(); };
    handlers.onReady = [this] { emit watchReady(); };
    _impl->_watchSubscription
        = _impl->options.watcher->watch(folder.toStdString(), std::move(handlers));
}

void DevToolHomePageState::buildNowPressed()
{
    _log(u"Build triggered manually"_s);
    _triggerBuild();
}

void DevToolHomePageState::_pickInputFolder()
{
    QPointer<DevToolHomePageState> self(this);
    _impl->view.pickFolder([self](std::optional<QString> chosen) {
        if (!self || !chosen || !self->_impl->_config)
            return;
        DevToolHomePageState *state = self.data();
        state->_impl->_config->inputFolder = chosen->toStdString();
        const DevConfig config = *state->_impl->_config;
        state->runInBackground([config] { config.save(); },
            [state, path = *chosen](std::exception_ptr failure) {
                if (failure) {
                    reportUncaught("Saving the input folder", failure);
                    return;
                }
                state->_impl->_inputFolder = path;
                emit state->stateChanged();
                state->_log(u"Input folder set to: "_s + path);
                state->_startWatchingInputFolder();
                state->_triggerBuild();
            });
    });
}

void DevToolHomePageState::_pickOutputFolder(std::function<void()> then)
{
    QPointer<DevToolHomePageState> self(this);
    _impl->view.pickFolder([self, then = std::move(then)](std::optional<QString> chosen) {
        if (!self || !self->_impl->_config)
            return;
        DevToolHomePageState *state = self.data();
        if (!chosen) {
            then();
            return;
        }
        state->_impl->_config->outputFolder = chosen->toStdString();
        const DevConfig config = *state->_impl->_config;
        state->runInBackground([config] { config.save(); },
            [state, path = *chosen, then](std::exception_ptr failure) {
                if (failure) {
                    reportUncaught("Saving the release folder", failure);
                    return;
                }
                state->_impl->_outputFolder = path;
                emit state->stateChanged();
                then();
            });
    });
}

void DevToolHomePageState::_handleCreateRelease()
{
    const std::optional<QString> input = _impl->_inputFolder;
    if (!input) {
        _log(u"Please select an input directory first."_s);
        return;
    }
    _pickOutputFolder([this, input = *input] {
        if (!_impl->_outputFolder) {
            _log(u"Release packaging cancelled."_s);
            return;
        }
        const QString output = *_impl->_outputFolder;
        const auto started = _impl->options.monotonicNow();
        _log(u"Generating release package..."_s);
        BuildJob job;
        job.begin = [build = _impl->options.build, input = input.toStdString(),
                        output = output.toStdString()]() -> std::function<void()> {
            return [build, input, output] { build(input, output, false); };
        };
        job.finish = [this, output, started](std::exception_ptr failure) {
            // A release that fails says so in the log; ending silently after "Generating
            // release package..." would leave the author thinking it still runs.
            if (failure) {
                _log(u"❌ Error during release: "_s + errorText(failure));
                reportUncaught("The release build", failure);
                return;
            }
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                _impl->options.monotonicNow() - started);
            _log(u"✅ Release package created in "_s + output + u" ("_s
                + QString::number(seconds.count()) + u"s)"_s);
        };
        _impl->queue->enqueue(output.toStdString(), std::move(job));
    });
}

void DevToolHomePageState::_toggleServer()
{
    std::string folder;
    try {
        folder = getDevOutputDirectory();
    } catch (...) {
        reportUncaught("Toggling the server", std::current_exception());
        return;
    }
    LocalServer *server = &_impl->_server;
    if (_impl->_isServerRunning) {
        runInBackground([server] { server->stopServer(); },
            [this](std::exception_ptr failure) {
                if (failure) {
                    reportUncaught("Stopping the server", failure);
                    return;
                }
                _impl->_isServerRunning = false;
                emit stateChanged();
                _log(u"🛑 Server stopped."_s);
            });
        return;
    }
    // The server reports from its own threads; its lines join the log in order, on this
    // thread, ahead of the line that the finished start writes.
    LogSink sink = [this](const std::string &line) {
        QMetaObject::invokeMethod(
            this, [this, text = QString::fromStdString(line)] { _log(text); },
            Qt::QueuedConnection);
    };
    runInBackground([server, folder, sink] { server->startServer(folder, sink); },
        [this](std::exception_ptr failure) {
            if (failure) {
                const QString message = errorText(failure);
                _log(u"❌ Failed to start server: "_s + message);
                emit serverStartFailed(message);
                return;
            }
            _impl->_isServerRunning = true;
            emit stateChanged();
            _log(u"🚀 Server started at "_s + previewAddress(_impl->_server.port()));
        });
}

void DevToolHomePageState::openInBrowserPressed()
{
    _log(u"Opening browser..."_s);
    _openInBrowser();
}

void DevToolHomePageState::_openInBrowser()
{
    const QUrl url(previewAddress(_impl->_server.port()));
    if (_impl->view.canOpenUrl(url))
        _impl->view.openUrl(url);
    else
        _log(u"❌ Could not launch browser."_s);
}

void DevToolHomePageState::_clearOutputFolder()
{
    std::string folder;
    try {
        folder = getDevOutputDirectory();
    } catch (...) {
        reportUncaught("Clearing the output folder", std::current_exception());
        return;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        _log(u"⚠️ Output folder does not exist."_s);
        return;
    }

    auto confirmAndDelete = [this, folder] {
        if (_impl->disposed)
            return;
        QPointer<DevToolHomePageState> self(this);
        _impl->view.confirmClearOutput([self, folder](std::optional<bool> answer) {
            if (!self || answer != true)
                return;
            DevToolHomePageState *state = self.data();
            state->runInBackground([folder] { deleteEntriesOf(folder); },
                [state](std::exception_ptr failure) {
                    if (failure)
                        state->_log(u"❌ Failed to clear output folder: "_s + errorText(failure));
                    else
                        state->_log(u"🧹 Output folder cleared."_s);
                });
        });
    };

    if (!_impl->_isServerRunning) {
        confirmAndDelete();
        return;
    }
    _log(u"🛑 Stopping server before clearing output..."_s);
    LocalServer *server = &_impl->_server;
    runInBackground([server] { server->stopServer(); },
        [this, confirmAndDelete](std::exception_ptr failure) {
            if (failure) {
                reportUncaught("Stopping the server", failure);
                return;
            }
            _impl->_isServerRunning = false;
            emit stateChanged();
            confirmAndDelete();
        });
}

} // namespace vyr
