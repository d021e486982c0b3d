/*
 * Takes a release from the choice of a folder to its last log line. create opens the picker,
 * _confirmThenBuild lists the folder's foreign files on a worker and asks about them if there are
 * some, and _build queues a job. The job's begin prepares the options and returns the work, and
 * its finish clears the activity and logs the outcome. Since each step may come long after the one
 * before, _disposed is checked again along the way.
 */
#include "main_release.h"

#include <memory>

#include <QPointer>
#include <QStringList>

#include "main_async.h"
#include "main_build_queue.h"
#include "main_controller_view.h"
#include "platform.h"
#include "platform_folder_lock.h"
#include "system_builder.h"

using namespace Qt::Literals::StringLiterals;

namespace vyr {

namespace {

// Finds the type of a stored exception by throwing it again, the one way to look inside an
// exception_ptr. `failure` must not be null, so callers test that first.
bool inUse(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const FolderInUse &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

Release::Release(WorkerPool &pool, BuildQueue &queue, FolderPicker pickFolder, Confirmation confirm,
    ReleaseOptions options, QObject *parent)
    : QObject(parent),
      _pool(pool),
      _queue(queue),
      _pickFolder(std::move(pickFolder)),
      _confirm(std::move(confirm)),
      _options(std::move(options))
{ }

std::optional<QString> Release::outputFolder() const
{
    return _outputFolder;
}

const std::optional<BuildActivity> &Release::activity() const
{
    return _activity;
}

void Release::dispose()
{
    _disposed = true;
}

void Release::create(const QString &input, const std::optional<QString> &savedFolder)
{
    // The picker opens where the last release went; the saved folder serves only for that, so
    // that a release never goes to a folder that was not chosen for it in this run.
    std::optional<QString> start = _outputFolder;
    if (!start)
        start = savedFolder;
    _pickFolder(
        { u"Choose the release folder"_s, start },
        [this, input](const QString &path) {
            // Remembered as soon as it is picked, so the next picker opens there even when the
            // author then declines the confirmation.
            _outputFolder = path;
            emit stateChanged();
            _confirmThenBuild(input, path);
        },
        [this] { emit logged(u"Release packaging cancelled."_s); });
}

void Release::_confirmThenBuild(const QString &input, const QString &output)
{
    if (!_options.foreignFiles || !_confirm) {
        _build(input, output);
        return;
    }
    // Shared by the two steps: the worker fills it, and the callback reads it once the worker is
    // done.
    auto files = std::make_shared<std::vector<std::string>>();
    runThenCallback(
        &_pool, this,
        [files, list = _options.foreignFiles, folder = output.toStdString()] {
            // A folder that does not exist yet leaves the list empty, and the build goes ahead
            // without a question.
            if (isFolder(folder))
                *files = list(folder);
        },
        [this, input, output, files](std::exception_ptr failure) {
            if (_disposed)
                return;
            // A folder that cannot be looked into is the build's to report, in its own words.
            if (failure || files->empty()) {
                _build(input, output);
                return;
            }
            QStringList names;
            names.reserve(qsizetype(files->size()));
            for (const std::string &file : *files)
                names << QString::fromStdString(file);
            // The answer may come after this object is gone, so the callback holds a QPointer and
            // tests it before use.
            QPointer<Release> self(this);
            _confirm(output, names, [self, input, output](bool build) {
                if (!self || self->_disposed)
                    return;
                if (!build) {
                    emit self->logged(u"Release packaging cancelled."_s);
                    return;
                }
                self->_build(input, output);
            });
        },
        "look into the release folder");
}

void Release::_build(const QString &input, const QString &output)
{
    // Taken before the job is queued, so the time told at the end includes the wait behind other
    // builds. The cast to seconds drops the fraction: 12.9 seconds are told as "12s".
    const auto started = _options.monotonicNow();
    emit logged(u"Generating release package..."_s);
    BuildJob job;
    // The copy of the job's stop source shares its state with the original, so a stop asked of the
    // job reaches the build even after the job has been moved into the queue.
    job.begin = [this, build = _options.build, input = input.toStdString(),
                    output = output.toStdString(), stop = job.stop]() -> std::function<void()> {
        // Checked here too, because dispose may have been called while the job waited.
        if (_disposed)
            return {};
        BuildOptions options;
        options.isDev = false;
        options.stop = stop.get_token();
        options.onWarning = [this](const std::string &line) {
            postTo(this, "log a build warning",
                [this, text = QString::fromStdString(line)] { emit logged(text); });
        };
        // The activity starts with the job, not with its queueing, so activity() is empty while
        // the release waits.
        _activity = beginActivity(true, _options.monotonicNow());
        emit stateChanged();
        options.onProgress = ProgressRelay::callback(
            std::make_shared<ProgressRelay>(this, &_activity, [this] { emit stateChanged(); }));
        return [build, input, output, options] {
            // Held while the release builds: no other tool writes the folder meanwhile. A
            // folder that overlaps the input is refused before it is made.
            requireSeparateFolders(input, output);
            if (isMissing(output))
                makeFolder(output);
            const FolderLock lock = lockFolder(output, "The release folder " + output);
            build(input, output, options);
        };
    };
    job.finish = [this, output, started](std::exception_ptr failure) {
        // Cleared before the outcome is looked at, so that success, failure and an abandoned build
        // alike stop showing a release under way.
        _activity.reset();
        emit stateChanged();
        if (failure && isAbandoned(failure))
            return;
        // A release that fails says so in the log; ending silently after "Generating release
        // package..." would leave the author thinking it still runs.
        if (failure && inUse(failure)) {
            // The message of a folder in use stands without the "Error during release" prefix, and
            // it is not reported on the console either, whatever consoleShowsLog says.
            emit logged(u"❌ "_s + errorText(failure));
            return;
        }
        if (failure) {
            emit logged(u"❌ Error during release: "_s + errorText(failure));
            if (!_options.consoleShowsLog)
                reportFailure("build the release", failure);
            return;
        }
        const auto seconds
            = std::chrono::duration_cast<std::chrono::seconds>(_options.monotonicNow() - started);
        emit logged(u"✅ Release package created in "_s + output + u" ("_s
            + QString::number(seconds.count()) + u"s)"_s);
    };
    _queue.enqueue(output.toStdString(), std::move(job));
}

} // namespace vyr
