#pragma once

#include <optional>

#include <QCommandLineParser>
#include <QStringList>

#include "local_server_phone_log.h"

// The subcommands of the `vyrkeep` command line. Each takes its own arguments (without the
// program and subcommand names) and returns the process exit status: 0 success, 1 failure,
// 2 usage error.
namespace vyr::cli {

int runBuildCommand(const QStringList &arguments);
int runServeCommand(const QStringList &arguments);
int runDevCommand(const QStringList &arguments);
int runCheckCommand(const QStringList &arguments);
int runSchemaCommand(const QStringList &arguments);

// Prints `message` and the usage text to stderr and returns 2.
int usageError(const QString &message, const QString &usage);

// Parses `arguments` with the rules that every subcommand shares: -h/--help prints `usage` and
// -V/--version the version (either one wins over everything else), "--" ends the options, "-"
// is an argument like any other, and an unknown option or a missing value is a usage error.
// The caller adds its own options to `parser` first. Yields the exit status when the command
// line has been answered already, nothing when the command should run.
std::optional<int> parseArguments(
    QCommandLineParser &parser, const QStringList &arguments, const QString &usage);

// What the commands that serve (`serve` and `dev`) read from their command lines, as
// parseServeArguments fills it.
struct ServeArguments
{
    // The one folder given, if any.
    std::optional<QString> folder;
    // Off with --no-device.
    bool deviceReversal = true;
    // --port N, else 9090; 0 lets the system choose a free port.
    int port = 0;
    // --app-log: the lines of each phone's app on standard output.
    bool appLog = false;
};

// Prints each line of a phone's app on standard output (appLogConsoleLine), coloured when the
// output is a terminal; for --app-log.
PhoneLogSink appLogPrinter();

// Parses `arguments` as parseArguments does, with the options of the commands that serve added
// to those the caller put in `parser`: at most one folder (more is the usage error
// `moreThanOneFolder`), --no-device and --port N (a whole number from 0 to 65535). Fills
// `parsed` and yields nothing when the command should run, else the exit status.
std::optional<int> parseServeArguments(QCommandLineParser &parser, const QStringList &arguments,
    const QString &usage, const QString &moreThanOneFolder, ServeArguments &parsed);

} // namespace vyr::cli
