#pragma once

#include <QStringList>

// The subcommands of the `vyrkeep` command line. Each takes its own arguments (without the
// program and subcommand names) and returns the process exit status: 0 success, 1 failure,
// 2 usage error.
namespace vyr::cli {

int runBuildCommand(const QStringList &arguments);
int runServeCommand(const QStringList &arguments);
int runDevCommand(const QStringList &arguments);

// Prints `message` and the usage text to stderr and returns 2.
int usageError(const QString &message, const QString &usage);

} // namespace vyr::cli
