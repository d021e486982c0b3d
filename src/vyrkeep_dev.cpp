#include "vyrkeep_commands.h"

#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "main_controller.h"
#include "platform.h"

namespace {

const char usageText[] = R"(Usage: vyrkeep dev [INPUT] [--no-device] [--no-serve]

The development loop without a window: watches INPUT, rebuilds the dev output folder after every
change and serves it on http://localhost:9090, printing the lines that the window's log shows.
A first build runs at start, so the served folder is current from the beginning.

  INPUT          the input folder; saved as the input folder in the settings, which the window
                 shares. Without it, the settings' input folder is used.
  --no-device    serve without reversing the port to an attached Android device
  --no-serve     only watch and rebuild
  -h, --help     show this help

Ctrl-C (SIGINT) or SIGTERM stops the server and exits with status 0.
)";

int signalPipe[2] = { -1, -1 };

extern "C" void onTerminationSignal(int)
{
    const char byte = 1;
    // Nothing but write(2) is safe here; the event loop reads the byte.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// The terminal has no dialogs: a picker is cancelled, the clear confirmation declined and no
// browser is opened. Log lines are printed as the controller writes them.
class TerminalView final : public vyr::ControllerView
{
public:
    void pickFolder(std::function<void(std::optional<QString>)> answer) override
    {
        answer(std::nullopt);
    }
    void confirmClearOutput(std::function<void(std::optional<bool>)> answer) override
    {
        answer(false);
    }
    bool canOpenUrl(const QUrl &) override { return false; }
    bool openUrl(const QUrl &) override { return false; }
    void scrollLogToEnd() override { }
};

} // namespace

namespace vyr::cli {

int runDevCommand(const QStringList &arguments)
{
    const QString usage = QString::fromUtf8(usageText);
    std::optional<QString> input;
    bool serve = true;
    bool deviceReversal = true;
    for (const QString &argument : arguments) {
        if (argument == u"-h" || argument == u"--help") {
            std::fputs(usageText, stdout);
            return 0;
        }
        if (argument == u"--no-serve")
            serve = false;
        else if (argument == u"--no-device")
            deviceReversal = false;
        else if (argument.startsWith(u'-'))
            return usageError(QStringLiteral("unknown option: ") + argument, usage);
        else if (input)
            return usageError(QStringLiteral("more than one input folder given"), usage);
        else
            input = argument;
    }

    try {
        if (input) {
            const QFileInfo folder(*input);
            if (!folder.isDir()) {
                std::fprintf(
                    stderr, "vyrkeep: not a folder: %s\n", input->toLocal8Bit().constData());
                return 1;
            }
            DevConfig config = DevConfig::load();
            config.inputFolder = QDir::cleanPath(folder.absoluteFilePath()).toStdString();
            config.save();
        } else if (!DevConfig::load().inputFolder) {
            return usageError(
                QStringLiteral("no input folder: give INPUT, or choose one in the window"), usage);
        }
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep: %s\n", error.what());
        return 1;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("vyrkeep: socketpair");
        return 1;
    }
    struct sigaction action
    { };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    TerminalView view;
    ControllerOptions options;
    options.deviceReversal = deviceReversal;
    DevToolHomePageState state(view, options);
    QObject::connect(&state, &DevToolHomePageState::logAppended,
        [](const QString &line) { printConsoleLine(line.toStdString()); });
    // The first build waits for the watch's first listing, so that no change made while the
    // build runs can slip between the two. A watch that cannot start still gets its build,
    // whose error tells what is wrong with the folder.
    bool firstBuildStarted = false;
    const auto startFirstBuild = [&state, &firstBuildStarted] {
        if (firstBuildStarted)
            return;
        firstBuildStarted = true;
        state.triggerBuild();
    };
    QObject::connect(&state, &DevToolHomePageState::watchReady, &state, startFirstBuild);
    QObject::connect(&state, &DevToolHomePageState::watchEnded, &state, startFirstBuild);
    QObject::connect(&state, &DevToolHomePageState::loaded, [&state, serve] {
        if (state.inputFolder() && serve)
            state.toggleServer();
    });
    int status = 0;
    QObject::connect(&state, &DevToolHomePageState::serverStartFailed, [&status] {
        status = 1;
        QCoreApplication::exit(1);
    });

    bool stopping = false;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char byte;
        [[maybe_unused]] const ssize_t count = ::read(signalPipe[0], &byte, 1);
        if (stopping)
            return;
        stopping = true;
        state.dispose();
        if (!state.isServerRunning()) {
            QCoreApplication::exit(0);
            return;
        }
        QObject::connect(&state, &DevToolHomePageState::stateChanged, [&state] {
            if (!state.isServerRunning())
                QCoreApplication::exit(0);
        });
        state.toggleServer();
    });

    state.start();
    status = QCoreApplication::exec();
    return status;
}

} // namespace vyr::cli
