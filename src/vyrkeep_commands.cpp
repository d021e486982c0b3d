/*
 * Command-line handling shared by the subcommands. parseServeArguments adds its options and passes
 * the parser on to parseArguments, which answers help, version and malformed options itself. Both
 * return an optional exit status: a value means the caller must return it at once, an empty one
 * that the command goes on. Options have to be in the parser before parseArguments runs, because
 * parsing happens there.
 */
#include "vyrkeep_commands.h"

#include <cstdio>

#include <QCommandLineOption>
#include <QStringList>

#include <unistd.h>

#include "local_server.h"
#include "platform.h"

namespace vyr::cli {

int usageError(const QString &message, const QString &usage)
{
    std::fprintf(stderr, "vyrkeep: %s\n\n%s", message.toLocal8Bit().constData(),
        usage.toLocal8Bit().constData());
    return 2;
}

std::optional<int> parseArguments(
    QCommandLineParser &parser, const QStringList &arguments, const QString &usage)
{
    const QCommandLineOption help(QStringList { QStringLiteral("h"), QStringLiteral("help") });
    const QCommandLineOption version(
        QStringList { QStringLiteral("V"), QStringLiteral("version") });
    parser.addOption(help);
    parser.addOption(version);
    // "-name" is read as "--name", so that a mistyped long option is reported as written
    // instead of as its first letter.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    // The parser skips its first argument, the program's name.
    const bool parsed = parser.parse(QStringList { QStringLiteral("vyrkeep") } + arguments);
    // Looked at before the parse result, so --help beside an unknown option still prints the usage
    // and gives 0. With both --help and --version, help wins.
    if (parser.isSet(help)) {
        std::fputs(usage.toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("vyrkeep %s\n", VYR_VERSION);
        return 0;
    }
    if (parsed)
        return std::nullopt;
    // A failed parse without unknown names has another cause, such as a missing value, which only
    // the parser's own text describes.
    const QStringList unknown = parser.unknownOptionNames();
    if (unknown.isEmpty()) {
        // "Missing value after '--port'." and the like.
        QString message = parser.errorText();
        if (message.endsWith(u'.'))
            message.chop(1);
        // An empty text has no first character to change.
        if (!message.isEmpty())
            message[0] = message[0].toLower();
        return usageError(message, usage);
    }
    // The option as it was written.
    const QString &name = unknown.first();
    QString written = (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    // The parser reports names without dashes, so the arguments are searched for the spelling
    // used. Cutting at "=" turns "-colour=red" into "-colour", which matches the name "colour".
    // What follows "--" is no option and is not searched. If nothing matches, the form guessed
    // from the name's length stays.
    for (const QString &argument : arguments) {
        if (argument == u"--")
            break;
        const QString bare = argument.section(u'=', 0, 0);
        if (bare == u'-' + name || bare == QStringLiteral("--") + name) {
            written = bare;
            break;
        }
    }
    return usageError(QStringLiteral("unknown option: ") + written, usage);
}

PhoneLogSink appLogPrinter()
{
    // Tested once, when the printer is made, and captured by value, since the returned function
    // outlives this call.
    const bool colour = ::isatty(STDOUT_FILENO) == 1;
    return [colour](const std::vector<PhoneLogLine> &lines) {
        for (const PhoneLogLine &line : lines)
            printConsoleLine(appLogConsoleLine(line, colour));
    };
}

std::optional<int> parseServeArguments(QCommandLineParser &parser, const QStringList &arguments,
    const QString &usage, const QString &moreThanOneFolder, ServeArguments &parsed)
{
    const QCommandLineOption noDevice(QStringLiteral("no-device"));
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("N"));
    const QCommandLineOption appLog(QStringLiteral("app-log"));
    parser.addOption(noDevice);
    parser.addOption(port);
    parser.addOption(appLog);
    if (const std::optional<int> status = parseArguments(parser, arguments, usage))
        return status;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return usageError(moreThanOneFolder, usage);
    // `parsed` is filled from here on, before the port is checked, so after a usage error it may
    // hold a rejected port; callers use it only when nothing is returned.
    parsed.folder
        = positional.isEmpty() ? std::nullopt : std::optional<QString>(positional.first());
    parsed.deviceReversal = !parser.isSet(noDevice);
    parsed.appLog = parser.isSet(appLog);
    parsed.port = LocalServer::defaultPort;
    if (parser.isSet(port)) {
        bool number = false;
        parsed.port = parser.value(port).toInt(&number);
        // "abc" fails the conversion, while 70000 converts but fails the range. 0 passes.
        if (!number || parsed.port < 0 || parsed.port > 65535)
            return usageError(QStringLiteral("--port takes a port number (0 to 65535)"), usage);
    }
    return std::nullopt;
}

} // namespace vyr::cli
