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

} // namespace

namespace vyr::cli {

int runDevCommand(const QStringList &arguments)
{
    const QString usage = QString::fromUtf8(usageText);
    QCommandLineParser parser;
    const QCommandLineOption noServe(QStringLiteral("no-serve"));
    const QCommandLineOption noDevice(QStringLiteral("no-device"));
    parser.addOption(noServe);
    parser.addOption(noDevice);
    parser.addOption(portOption());
    if (const std::optional<int> status = parseArguments(parser, arguments, usage))
        return *status;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return usageError(QStringLiteral("more than one input folder given"), usage);
    std::optional<QString> input;
    if (!positional.isEmpty())
        input = positional.first();
    const bool serve = !parser.isSet(noServe);
    const bool deviceReversal = !parser.isSet(noDevice);
    const std::optional<int> port = readPort(parser);
    if (!port)
        return badPortError(usage);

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
            return usageError(
                QStringLiteral("no input folder: give INPUT, or choose one in the window"), usage);
        }
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep: %s\n", error.what());
        return 1;
    }

    std::optional<StopSignal> stopSignal;
    try {
        stopSignal.emplace();
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep: %s\n", error.what());
        return 1;
    }

    TerminalView view;
    ControllerOptions options;
    options.deviceReversal = deviceReversal;
    options.serverPort = *port;
    options.consoleShowsLog = true;
    DevToolHomePageState state(view, options);
    QObject::connect(&state, &DevToolHomePageState::logAppended,
        [](const QString &line) { printConsoleLine(line.toStdString()); });
    // The controller builds the folder once its watch has taken its first listing; the server
    // starts only after that build has ended, so that a phone never fetches an empty or stale
    // tree. A failed first build still serves what the last good one left.
    bool serving = false;
    QObject::connect(&state, &DevToolHomePageState::buildFinished, [&state, &serving, serve] {
        if (!serve || std::exchange(serving, true))
            return;
        state.toggleServer();
    });
    int status = 0;
    QObject::connect(&state, &DevToolHomePageState::serverStartFailed, [&status] {
        status = 1;
        QCoreApplication::exit(1);
    });

    bool stopping = false;
    QObject::connect(&*stopSignal, &StopSignal::stopRequested, [&] {
        if (std::exchange(stopping, true))
            return;
        // Stops the server (waiting for a start under way), which prints its own line.
        state.dispose();
        QCoreApplication::exit(0);
    });

    // A folder from the command line is a choice, not a restored one.
    if (input)
        state.start(*input);
    else
        state.start();
    status = QCoreApplication::exec();
    return status;
}

} // namespace vyr::cli
