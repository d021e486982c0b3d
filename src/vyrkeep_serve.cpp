#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include "local_server.h"
#include "platform.h"
#include "vyrkeep_commands.h"

namespace {

const char serveUsage[] = R"(Usage: vyrkeep serve [FOLDER] [--no-device] [--port N]

Serves FOLDER (default: the dev output folder) on http://localhost:9090 until interrupted
(SIGINT or SIGTERM), reversing port 9090 to an attached Android device through adb.

Options:
  --no-device   skip the adb port reversal (previews in a browser only)
  --port N      serve on port N instead of 9090 (0: any free port)
  -h, --help    show this help
)";

int signalPipe[2] = { -1, -1 };

void onStopSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// SIGINT and SIGTERM only write a byte to a pipe; the event loop reads it and quits, so the
// stop runs outside the signal handler.
bool installStopSignals()
{
    if (::pipe(signalPipe) != 0)
        return false;
    for (int fd : signalPipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction action
    { };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0
        && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

void printSinkLine(const std::string &line)
{
    // The first attempt's error text keeps its final line break; the console adds its own.
    std::string_view text = line;
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    vyr::printConsoleLine(text);
}

} // namespace

namespace vyr::cli {

int runServeCommand(const QStringList &arguments)
{
    const QString usage = QString::fromUtf8(serveUsage);
    std::optional<QString> folderArgument;
    bool deviceReversal = true;
    int port = LocalServer::defaultPort;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (!optionsEnded && (argument == u"-h" || argument == u"--help")) {
            std::fputs(serveUsage, stdout);
            return 0;
        }
        if (!optionsEnded && argument == u"--no-device")
            deviceReversal = false;
        else if (!optionsEnded && argument == u"--port") {
            bool valid = false;
            port = i + 1 < arguments.size() ? arguments[++i].toInt(&valid) : 0;
            if (!valid || port < 0 || port > 65535)
                return usageError(QStringLiteral("--port takes a port number (0 to 65535)"), usage);
        } else if (!optionsEnded && argument == u"--")
            optionsEnded = true;
        else if (!optionsEnded && argument.startsWith(u'-') && argument.size() > 1)
            return usageError(QStringLiteral("unknown option: ") + argument, usage);
        else if (folderArgument)
            return usageError(QStringLiteral("more than one folder given"), usage);
        else
            folderArgument = argument;
    }

    if (!installStopSignals()) {
        std::fprintf(stderr, "vyrkeep serve: cannot watch for SIGINT and SIGTERM\n");
        return 1;
    }

    LocalServer server(port);
    server.setDeviceReversalEnabled(deviceReversal);
    try {
        // The folder is passed on as given: neither normalised nor made absolute.
        const std::string folder
            = folderArgument ? folderArgument->toStdString() : getDevOutputDirectory();
        server.startServer(folder, printSinkLine);
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep serve: %s\n", error.what());
        return 1;
    }

    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    // A signal that arrived during the start is already in the pipe: the loop quits at once.
    QCoreApplication::exec();

    try {
        server.stopServer();
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep serve: %s\n", error.what());
        return 1;
    }
    return 0;
}

} // namespace vyr::cli
