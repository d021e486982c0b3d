#include "vyrkeep_commands.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include "config.h"
#include "main_async.h"
#include "main_dev_loop.h"
#include "main_server_control.h"
#include "platform.h"
#include "platform_folder_lock.h"
#include "platform_stop_signal.h"

namespace {

const char usageText[]
    = R"(Usage: vyrkeep dev [INPUT] [--no-device] [--no-serve] [--port N] [--app-log]

The development loop without a window: watches INPUT, rebuilds the dev output folder after every
change and serves it on http://localhost:9090, printing the lines that the window's log shows.
A first build runs at start, and the server starts once it has ended, so the served folder is
current from the beginning. The dev output folder is locked for as long as the loop runs: when
the window or another vyrkeep dev holds it, nothing is built or saved and the command ends with
status 1, naming who holds it.

  INPUT          the input folder; saved as the input folder in the settings, which the window
                 shares. Without it, the settings' input folder is used.
  --no-device    serve without reversing the port to an attached Android device
  --no-serve     only watch and rebuild
  --port N       serve on port N instead of 9090 (0: any free port)
  --app-log      print the log of each phone's app: "PHONE │ LEVEL/TAG: text"
  -h, --help     show this help
  -V, --version  show the version

Ctrl-C (SIGINT) or SIGTERM stops the server and exits with status 0.
)";

// Checks the settings' input folder for the loop: `input`, when given, must be a folder and is
// made absolute; without it the settings must hold one already, which `input` then names.
// Yields the exit status when the command cannot go on.
std::optional<int> checkInputFolder(std::optional<QString> &input, const QString &usage)
{
    using namespace vyr;
    try {
        if (input) {
            if (!isFolder(input->toStdString())) {
                std::fprintf(
                    stderr, "vyrkeep: not a folder: %s\n", input->toLocal8Bit().constData());
                return 1;
            }
            input = QDir::cleanPath(QDir::current().absoluteFilePath(*input));
        } else if (const std::optional<std::string> saved = DevConfig::load().inputFolder) {
            input = QString::fromStdString(*saved);
        } else {
            return cli::usageError(
                QStringLiteral("no input folder: give INPUT, or choose one in the window"), usage);
        }
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep: %s\n", error.what());
        return 1;
    }
    return std::nullopt;
}

// The dev output folder's lock, held for as long as the loop runs; nothing, after the line that
// names its holder, when another tool has it: the loop then writes nothing, not even the
// settings, which the window shares.
std::optional<vyr::FolderLock> lockDevOutputFolder()
{
    using namespace vyr;
    try {
        return lockFolder(getDevOutputDirectory(), "The dev output folder");
    } catch (const FolderInUse &inUse) {
        std::fprintf(stderr, "❌ %s\n", inUse.what());
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep: %s\n", error.what());
    }
    return std::nullopt;
}

// Saves `input` as the settings' input folder.
bool saveInputFolder(const QString &input)
{
    using namespace vyr;
    try {
        DevConfig config = DevConfig::load();
        config.inputFolder = input.toStdString();
        config.save();
        return true;
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep: %s\n", error.what());
        return false;
    }
}

// The development loop without a window: it watches the input folder and rebuilds after every
// change, printing its log; the server starts once the first build has ended, so that a phone
// never fetches an empty or stale tree (a failed first build still serves what the last good one
// left); a stop request stops the server and ends the loop.
class DevLoop
{
public:
    DevLoop(const vyr::cli::ServeArguments &arguments, bool serves, vyr::StopSignal &stopSignal,
        vyr::FolderLock devOutputLock)
        : // A server start may wait long for an administrator password; builds must not queue
          // behind it.
          _pool(std::max(4, QThread::idealThreadCount())),
          _server(_pool, serverOptions(arguments)),
          _loop(_pool, _server, loopOptions()),
          _serves(serves)
    {
        _loop.holdOutputFolder(std::move(devOutputLock));
        using vyr::DevelopmentLoop;
        using vyr::ServerControl;
        const auto print = [](const QString &line) { vyr::printConsoleLine(line.toStdString()); };
        QObject::connect(&_loop, &DevelopmentLoop::logged, print);
        QObject::connect(&_server, &ServerControl::logged, print);
        QObject::connect(&_loop, &DevelopmentLoop::buildFinished, [this] { onBuildFinished(); });
        QObject::connect(&_server, &ServerControl::startFailed, [] { QCoreApplication::exit(1); });
        QObject::connect(
            &stopSignal, &vyr::StopSignal::stopRequested, &_loop, [this] { onStopRequested(); });
    }

    ~DevLoop()
    {
        _loop.stopWatching();
        _pool.waitForDone();
        _server.stopListening();
    }

    // Watches `input` and builds it once the watch has taken its first listing. A folder from
    // the command line is logged as a choice, the settings' one as restored. Returns the exit
    // status when the loop has ended.
    int run(const QString &input, bool chosen)
    {
        using namespace Qt::Literals::StringLiterals;
        vyr::printConsoleLine(
            ((chosen ? u"Input folder set to: "_s : u"📂 Restored input folder: "_s) + input)
                .toStdString());
        _loop.watch(input, true);
        return QCoreApplication::exec();
    }

private:
    static vyr::ServerControlOptions serverOptions(const vyr::cli::ServeArguments &arguments)
    {
        vyr::ServerControlOptions options;
        options.deviceReversal = arguments.deviceReversal;
        if (arguments.appLog)
            options.phoneLog = vyr::cli::appLogPrinter();
        options.port = arguments.port;
        options.consoleShowsLog = true;
        return options;
    }

    static vyr::DevelopmentLoopOptions loopOptions()
    {
        vyr::DevelopmentLoopOptions options;
        options.consoleShowsLog = true;
        return options;
    }

    void onBuildFinished()
    {
        if (!_serves || std::exchange(_serving, true))
            return;
        vyr::guarded("start the server", [this] {
            if (const std::optional<std::string> folder
                = vyr::devOutputFolder("toggle the server")) {
                _server.setAppPackage(vyr::DevConfig::load().appPackage);
                _server.start(*folder);
            }
        });
    }

    // Abandons the builds, then stops the server (waiting for a start under way), which prints
    // its own line.
    void onStopRequested()
    {
        if (std::exchange(_stopping, true))
            return;
        _loop.dispose();
        _pool.waitForDone();
        _server.stopListening();
        QCoreApplication::exit(0);
    }

    // Made before the loop and the server and ended after them.
    vyr::WorkerPool _pool;
    vyr::ServerControl _server;
    vyr::DevelopmentLoop _loop;
    const bool _serves;
    bool _serving = false;
    bool _stopping = false;
};

} // namespace

namespace vyr::cli {

int runDevCommand(const QStringList &arguments)
{
    const QString usage = QString::fromUtf8(usageText);
    QCommandLineParser parser;
    const QCommandLineOption noServe(QStringLiteral("no-serve"));
    parser.addOption(noServe);
    ServeArguments parsed;
    if (const std::optional<int> status = parseServeArguments(
            parser, arguments, usage, QStringLiteral("more than one input folder given"), parsed))
        return *status;
    std::optional<QString> input = parsed.folder;
    const bool chosen = input.has_value();
    if (const std::optional<int> status = checkInputFolder(input, usage))
        return *status;
    // Before anything is built or saved: a second loop must not write the first one's folder.
    std::optional<FolderLock> lock = lockDevOutputFolder();
    if (!lock)
        return 1;
    if (chosen && !saveInputFolder(*input))
        return 1;

    std::optional<StopSignal> stopSignal;
    try {
        stopSignal.emplace();
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep: %s\n", error.what());
        return 1;
    }

    DevLoop loop(parsed, !parser.isSet(noServe), *stopSignal, std::move(*lock));
    return loop.run(*input, chosen);
}

} // namespace vyr::cli
