#include <cstdio>
#include <optional>

#include <QCoreApplication>

#include "config.h"
#include "local_server.h"
#include "platform.h"
#include "platform_stop_signal.h"
#include "vyrkeep_commands.h"

namespace {

const char serveUsage[] = R"(Usage: vyrkeep serve [FOLDER] [--no-device] [--port N] [--app-log]

Serves FOLDER (default: the dev output folder) on http://localhost:9090 until interrupted
(SIGINT or SIGTERM), reversing port 9090 to an attached Android device through adb, and to each
device attached later; a line starting with "📱" tells of each change. Without a phone (or
without adb) it serves this machine alone and says so in a line starting with "⚠️".

Options:
  --no-device   skip the adb port reversal (previews in a browser only)
  --port N      serve on port N instead of 9090 (0: any free port)
  --app-log     print the log of each phone's app: "PHONE │ LEVEL/TAG: text"
  -h, --help    show this help
  -V, --version show the version
)";

void printSinkLine(const std::string &line)
{
    // The first attempt's error text keeps its final line break; the console adds its own.
    std::string_view text = line;
    // Removes one line break at most: "closed\n" becomes "closed", and "a\n\n" keeps its first
    // one. The view points into `line`, so nothing is copied.
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    vyr::printConsoleLine(text);
}

} // namespace

namespace vyr::cli {

int runServeCommand(const QStringList &arguments)
{
    const QString usage = QString::fromUtf8(serveUsage);
    QCommandLineParser parser;
    ServeArguments parsed;
    if (const std::optional<int> status = parseServeArguments(
            parser, arguments, usage, QStringLiteral("more than one folder given"), parsed))
        return *status;

    std::optional<StopSignal> stopSignal;
    try {
        stopSignal.emplace();
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep serve: %s\n", error.what());
        return 1;
    }

    LocalServer server(parsed.port);
    server.setDeviceReversalEnabled(parsed.deviceReversal);
    server.setSuggestsPortOption(true);
    if (parsed.appLog)
        server.setPhoneLogSink(appLogPrinter());
    try {
        server.setAppPackage(DevConfig::load().appPackage);
    } catch (const Error &) {
        // No settings folder: no package named by hand.
    }
    try {
        // The folder is passed on as given: neither normalised nor made absolute.
        const std::string folder
            = parsed.folder ? parsed.folder->toStdString() : getDevOutputDirectory();
        // The server's own check says only that no folder is there: a file that is there is
        // named for what it is.
        const FileKind kind = fileStatus(folder).kind;
        if (kind == FileKind::file || kind == FileKind::other)
            throw Error(folder
                + " is not a folder: serve a folder, such as the output folder of "
                  "vyrkeep build");
        server.startServer(folder, printSinkLine);
    } catch (const Error &error) {
        std::fprintf(stderr, "vyrkeep serve: %s\n", error.what());
        return 1;
    }

    QObject::connect(&*stopSignal, &StopSignal::stopRequested, [] { QCoreApplication::quit(); });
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
