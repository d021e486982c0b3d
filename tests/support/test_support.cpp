/*
 * Small helpers that fix the time zone, write files, capture error messages and run the command
 * line.
 */
#include "test_support.h"

#include <ctime>

#include <QProcess>
#include <QtGlobal>

namespace vyr::test {

void pinLocalTimeZone()
{
    // POSIX counts the offset westwards, so -5:30 lies east: 00:00 UTC reads as 05:30.
    qputenv("TZ", "XST-5:30");
    tzset();
}

void writeTextFile(const std::string &path, const std::string &content)
{
    writeFileAtomically(path, content);
}

QString errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Error &error) {
        return QString::fromUtf8(error.what());
    }
    return noError;
}

CliRun runCli(const QString &command, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(VYR_CLI_PATH), QStringList { command } + arguments);
    // Also false when the program could not be started, so that case gives -1 too.
    if (!process.waitForFinished(60000))
        return { -1, QString(), QStringLiteral("did not finish") };
    return { process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
        QString::fromUtf8(process.readAllStandardError()) };
}

} // namespace vyr::test
