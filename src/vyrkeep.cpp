/*
 * Entry point of the command line: it picks the subcommand from the first argument and hands over
 * the rest. Help and version are answered here only when they stand in the place of the command;
 * after a command, the arguments go on untouched to that command's function. What that function
 * returns becomes the process exit status.
 */
#include <cstdio>

#include <QCoreApplication>
#include <QStringList>

#include "local_server.h"
#include "vyrkeep_commands.h"

namespace {

// Goes to stdout when help is asked for and to stderr, after the message, on a usage error. The
// commands listed here must match the comparisons in main.
const char usageText[] = R"(Usage: vyrkeep COMMAND [OPTIONS]

Builds, serves and watches game-system content for the Vyrkeep mobile client.

Commands:
  build INPUT OUTPUT [--release]       build the output tree once
  serve [FOLDER] [--no-device] [--port N]
                                       serve a folder on http://localhost:9090
  dev [INPUT] [--no-device] [--no-serve] [--port N]
                                       watch INPUT, rebuild on every change and serve
  check INPUT [--strict] [--format text|json] [--output FOLDER]
                                       report every error and warning, writing nothing
  schema [--output FOLDER] [--vscode INPUT]
                                       write the documents' JSON Schemas for editors

Run `vyrkeep COMMAND --help` for the options of one command.
Options:
  -h, --help       show this help
  -V, --version    show the version
)";

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vyrkeep"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VYR_VERSION));

    QStringList arguments = QCoreApplication::arguments();
    // The first entry is the program's name, which the subcommands do not expect.
    arguments.removeFirst();
    if (arguments.isEmpty())
        return vyr::cli::usageError(
            QStringLiteral("missing command"), QString::fromUtf8(usageText));

    // Taking the command out of the list leaves just its own arguments, so `vyrkeep build in out`
    // passes on "in" and "out".
    const QString command = arguments.takeFirst();
    if (command == u"-h" || command == u"--help" || command == u"help") {
        std::fputs(usageText, stdout);
        return 0;
    }
    if (command == u"-V" || command == u"--version") {
        std::printf("vyrkeep %s\n", VYR_VERSION);
        return 0;
    }
    if (command == u"build")
        return vyr::cli::runBuildCommand(arguments);
    if (command == u"serve")
        return vyr::cli::runServeCommand(arguments);
    if (command == u"dev")
        return vyr::cli::runDevCommand(arguments);
    if (command == u"check")
        return vyr::cli::runCheckCommand(arguments);
    if (command == u"schema")
        return vyr::cli::runSchemaCommand(arguments);
    // Reached when no name matched. Matching is exact and case-sensitive, so "Build" ends here
    // with status 2.
    return vyr::cli::usageError(
        QStringLiteral("unknown command: ") + command, QString::fromUtf8(usageText));
}
