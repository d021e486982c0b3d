#pragma once

#include <optional>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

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

// --port N of the commands that serve.
QCommandLineOption portOption();
// The port given with --port, or the default 9090; nothing when the value is not a whole number
// from 0 to 65535. Port 0 lets the system choose a free one.
std::optional<int> readPort(const QCommandLineParser &parser);
// The usage error for a --port value that readPort refused; returns 2.
int badPortError(const QString &usage);

} // namespace vyr::cli
