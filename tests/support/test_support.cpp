/*
 * Helpers that fix or isolate what a test depends on: the time zone, the stack size, the text of
 * an error and a run of the command line as a separate process.
 */
#include "test_support.h"

#include <ctime>
#include <exception>
#include <stdexcept>

#include <pthread.h>

#include <QProcess>
#include <QtGlobal>

namespace vyr::test {

void pinLocalTimeZone()
{
    // POSIX counts offsets west of UTC as positive, so -5:30 lies east: 12:00 UTC reads 17:30.
    qputenv("TZ", "XST-5:30");
    tzset();
}

void writeTextFile(const std::string &path, const std::string &content)
{
    writeFileAtomically(path, content);
}

void runOnSmallStack(size_t stackBytes, const std::function<void()> &work)
{
    // Lives on the caller's stack, which is sound because the join below outlasts the thread's use
    // of it.
    struct Task
    {
        const std::function<void()> &work;
        std::exception_ptr failure;
    } task { work, nullptr };
    auto run = [](void *argument) -> void * {
        Task &task = *static_cast<Task *>(argument);
        try {
            task.work();
        } catch (...) {
            // An exception that left the thread's function would end the process, so it is carried
            // back and rethrown after the join.
            task.failure = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        throw std::runtime_error("cannot make a thread's attributes");
    ::pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    const int started = ::pthread_create(&thread, &attributes, run, &task);
    ::pthread_attr_destroy(&attributes);
    if (started != 0)
        throw std::runtime_error("cannot start a thread with a small stack");
    ::pthread_join(thread, nullptr);
    if (task.failure)
        std::rethrow_exception(task.failure);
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
    // Also false when the program could not be started, so status -1 covers both cases.
    if (!process.waitForFinished(60000))
        return { -1, QString(), QStringLiteral("did not finish") };
    return { process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
        QString::fromUtf8(process.readAllStandardError()) };
}

} // namespace vyr::test
