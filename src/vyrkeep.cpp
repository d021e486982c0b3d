#include <cstdio>

#include <QCoreApplication>
#include <QStringList>

#include "local_server.h"
#include "vyrkeep_commands.h"

namespace {

const char usageText[] = R"(Usage: vyrkeep COMMAND [OPTIONS]

Builds, serves and watches game-system content for the Vyrkeep mobile client.

Commands:
  build INPUT OUTPUT [--release]       build the output tree once
  serve [FOLDER] [--no-device] [--port N]
                                       serve a folder on http://localhost:9090
  dev [INPUT] [--no-device] [--no-serve] [--port N]
                                       watch INPUT, rebuild on every change and serve

Run `vyrkeep COMMAND --help` for the options of one command.
Options:
  -h, --help       show this help
  -V, --version    show the version
)";

} // namespace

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
    const QStringList unknown = parser.unknownOptionNames();
    if (unknown.isEmpty()) {
        // "Missing value after '--port'." and the like.
        QString message = parser.errorText();
        if (message.endsWith(u'.'))
            message.chop(1);
        if (!message.isEmpty())
            message[0] = message[0].toLower();
        return usageError(message, usage);
    }
    // The option as it was written.
    const QString &name = unknown.first();
    QString written = (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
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

QCommandLineOption portOption()
{
    return QCommandLineOption(QStringLiteral("port"), QString(), QStringLiteral("N"));
}

std::optional<int> readPort(const QCommandLineParser &parser)
{
    if (!parser.isSet(QStringLiteral("port")))
        return LocalServer::defaultPort;
    bool number = false;
    const int port = parser.value(QStringLiteral("port")).toInt(&number);
    if (!number || port < 0 || port > 65535)
        return std::nullopt;
    return port;
}

int badPortError(const QString &usage)
{
    return usageError(QStringLiteral("--port takes a port number (0 to 65535)"), usage);
}

} // namespace vyr::cli

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vyrkeep"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VYR_VERSION));

    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (arguments.isEmpty())
        return vyr::cli::usageError(
            QStringLiteral("missing command"), QString::fromUtf8(usageText));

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
    return vyr::cli::usageError(
        QStringLiteral("unknown command: ") + command, QString::fromUtf8(usageText));
}
