#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "main_build_activity.h"
#include "main_dev_loop.h"

// The release: the author picks the folder it goes to, and a full build of the input folder,
// without the development's extras, is written there. The folder chosen last in this run is the
// one the picker opens next.
namespace vyr {

class BuildQueue;
class WorkerPool;
struct FolderPickerRequest;

struct ReleaseOptions
{
    BuildFunction build;
    // Times the release for its end line.
    std::function<std::chrono::steady_clock::time_point()> monotonicNow;
    // The console shows the log: a failed release is not repeated as a console line.
    bool consoleShowsLog = false;
    // The files of a release folder that no build of this tool writes, relative to it and
    // sorted; run on a worker. Empty: a release asks nothing before it builds.
    std::function<std::vector<std::string>(const std::string &folder)> foreignFiles;
};

class Release : public QObject
{
    Q_OBJECT

public:
    // Opens a folder picker with a request; the chosen folder is saved as the settings' release
    // folder before `chosen` runs with it, and `cancelled` runs after a cancel.
    using FolderPicker = std::function<void(const FolderPickerRequest &request,
        std::function<void(const QString &)> chosen, std::function<void()> cancelled)>;
    // Asks whether to release into a folder that holds files of the author's own.
    using Confirmation = std::function<void(
        const QString &folder, const QStringList &files, std::function<void(bool)> answer)>;

    // Releases wait in `queue` behind the builds that write their folder; a release folder is
    // looked into on `pool`.
    Release(WorkerPool &pool, BuildQueue &queue, FolderPicker pickFolder, Confirmation confirm,
        ReleaseOptions options, QObject *parent = nullptr);

    // Asks for the release folder (opened at the last one, else at `savedFolder`), then builds
    // `input` there.
    void create(const QString &input, const std::optional<QString> &savedFolder);
    // No release begins after this.
    void dispose();

    // The release folder chosen last in this run.
    std::optional<QString> outputFolder() const;
    // The release under way; its progress is updated a few times a second.
    const std::optional<BuildActivity> &activity() const;

signals:
    void stateChanged();
    void logged(const QString &line);

private:
    // Builds `input` into `output`, after the author's yes when `output` holds files of their
    // own.
    void _confirmThenBuild(const QString &input, const QString &output);
    void _build(const QString &input, const QString &output);

    WorkerPool &_pool;
    BuildQueue &_queue;
    FolderPicker _pickFolder;
    Confirmation _confirm;
    ReleaseOptions _options;
    std::optional<QString> _outputFolder;
    std::optional<BuildActivity> _activity;
    bool _disposed = false;
};

} // namespace vyr
