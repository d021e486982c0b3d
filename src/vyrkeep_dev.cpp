#include "vyrkeep_commands.h"

#include <cstdio>
#include <utility>

#include <QCoreApplication>
#include <QDir>

#include "config.h"
#include "main_controller.h"
#include "platform.h"
#include "platform_stop_signal.h"

namespace {

const char usageText[] = R"(Usage: vyrkeep dev [INPUT] [--no-device] [--no-serve] [--port N]

The development loop without a window: watches INPUT, rebuilds the dev output folder after every
change and serves it on http://localhost:9090, printing the lines that the window's log shows.
A first build runs at start, and the server starts once it has ended, so the served folder is
current from the beginning.

  INPUT          the input folder; saved as the input folder in the settings, which the window
                 shares. Without it, the settings' input folder is used.
  --no-device    serve without reversing the port to an attached Android device
  --no-serve     only watch and rebuild
  --port N       serve on port N instead of 9090 (0: any free port)
  -h, --help     show this help
  -V, --version  show the version

Ctrl-C (SIGINT) or SIGTERM stops the server and exits with status 0.
)";

// The terminal has no dialogs: a picker is cancelled, the clear confirmation declined and no
// browser or editor is opened. Log lines are printed as the controller writes them.
class TerminalView final : public vyr::ControllerView
{
public:
    void pickFolder(const vyr::FolderPickerRequest &,
        std::function<void(std::optional<QString>)> answer) override
    {
        answer(std::nullopt);
    }
    void confirmClearOutput(
        const QString &, std::function<void(std::optional<bool>)> answer) override
    {
        answer(false);
    }
    bool canOpenUrl(const QUrl &) override { return false; }
    void openUrl(const QUrl &, std::function<void(bool)> opened) override { opened(false); }
    std::optional<QString> openInEditor(
        const vyr::FileLocation &, const std::optional<vyr::EditorCommand> &) override
    {
        return QStringLiteral("files open from the window only");
    }
};

// Keeps the settings' input folder for the loop: `input`, when given, must be a folder and is
// saved made absolute; without it the settings must hold one already. Yields the exit status
// when the command cannot go on.
std::optional<int> useInputFolder(std::optional<QString> &input, const QString &usage)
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
            DevConfig config = DevConfig::load();
            config.inputFolder = input->toStdString();
            config.save();
        } else if (!DevConfig::load().inputFolder) {
            return cli::usageError(
                QStringLiteral("no input folder: give INPUT, or choose one in the window"), usage);
        }
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep: %s\n", error.what());
        return 1;
    }
    return std::nullopt;
}

// The development loop without a window: the controller watches the input folder and rebuilds
// after every change, printing its log; the server starts once the first build has ended, so
// that a phone never fetches an empty or stale tree (a failed first build still serves what the
// last good one left); a stop request stops the server and ends the loop.
class DevLoop
{
public:
    DevLoop(const vyr::cli::ServeArguments &arguments, bool serves, vyr::StopSignal &stopSignal)
        : _state(_view, controllerOptions(arguments)), _serves(serves)
    {
        using vyr::DevToolHomePageState;
        QObject::connect(&_state, &DevToolHomePageState::logAppended,
            [](const QString &line) { vyr::printConsoleLine(line.toStdString()); });
        QObject::connect(
            &_state, &DevToolHomePageState::buildFinished, [this] { onBuildFinished(); });
        QObject::connect(
            &_state, &DevToolHomePageState::serverStartFailed, [this] { onServerStartFailed(); });
        QObject::connect(
            &stopSignal, &vyr::StopSignal::stopRequested, &_state, [this] { onStopRequested(); });
    }

    // Watches `input` (a folder from the command line is a choice, not a restored one), else
    // the settings' input folder, and builds it once the watch has taken its first listing.
    // Returns the exit status when the loop has ended.
    int run(const std::optional<QString> &input)
    {
        start(input);
        return QCoreApplication::exec();
    }

private:
    static vyr::ControllerOptions controllerOptions(const vyr::cli::ServeArguments &arguments)
    {
        vyr::ControllerOptions options;
        options.deviceReversal = arguments.deviceReversal;
        options.serverPort = arguments.port;
        options.consoleShowsLog = true;
        return options;
    }

    void start(const std::optional<QString> &input)
    {
        if (input)
            _state.start(*input);
        else
            _state.start();
    }

    void onBuildFinished()
    {
        if (_serves && !std::exchange(_serving, true))
            serve();
    }

    void serve() { _state.toggleServer(); }

    void onServerStartFailed() { QCoreApplication::exit(1); }

    void onStopRequested()
    {
        if (!std::exchange(_stopping, true))
            stop();
    }

    // Stops the server (waiting for a start under way), which prints its own line.
    void stop()
    {
        _state.dispose();
        QCoreApplication::exit(0);
    }

    TerminalView _view;
    vyr::DevToolHomePageState _state;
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
    if (const std::optional<int> status = useInputFolder(input, usage))
        return *status;

    std::optional<StopSignal> stopSignal;
    try {
        stopSignal.emplace();
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep: %s\n", error.what());
        return 1;
    }

    DevLoop loop(parsed, !parser.isSet(noServe), *stopSignal);
    return loop.run(input);
}

} // namespace vyr::cli
