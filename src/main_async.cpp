#include "main_async.h"

#include <string>

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent>

#include "platform.h"

namespace vyr {

QString errorText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void reportFailure(std::string_view action, std::exception_ptr failure) noexcept
{
    try {
        printConsoleLine("cannot " + std::string(action) + ": " + errorText(failure).toStdString());
    } catch (...) {
        // Not even the console is left to tell it.
    }
}

void guarded(std::string_view action, const std::function<void()> &body) noexcept
{
    try {
        body();
    } catch (...) {
        reportFailure(action, std::current_exception());
    }
}

void runThenCallback(QThreadPool *pool, QObject *context, std::function<void()> work,
    std::function<void(std::exception_ptr)> done, std::string_view action)
{
    auto *watcher = new QFutureWatcher<std::exception_ptr>(context);
    QObject::connect(watcher, &QFutureWatcher<std::exception_ptr>::finished, context,
        [watcher, done = std::move(done), action = std::string(action)] {
            const std::exception_ptr failure = watcher->result();
            watcher->deleteLater();
            guarded(action, [&] { done(failure); });
        });
    watcher->setFuture(QtConcurrent::run(pool, [work = std::move(work)]() -> std::exception_ptr {
        try {
            work();
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }));
}

} // namespace vyr
