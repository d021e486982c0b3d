#include "main_async.h"

#include <string>

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent>

#include "platform.h"

namespace vyr {

QString errorText(std::exception_ptr failure)
{
    return QString::fromStdString(failureText(failure));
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
