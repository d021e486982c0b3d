#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QObject>
#include <QString>

#include "main_build_activity.h"
#include "main_dev_loop.h"

// The release: the author picks the folder it goes to, and a full build of the input folder,
// without the development's extras, is written there. The folder chosen last in this run is the
// one the picker opens next.
namespace vyr {

class BuildQueue;
struct FolderPickerRequest;

struct ReleaseOptions
{
    BuildFunction build;
    // Times the release for its end line.
    std::function<std::chrono::steady_clock::time_point()> monotonicNow;
    // The console shows the log: a failed release is not repeated as a console line.
    bool consoleShowsLog = false;
};

class Release : public QObject
{
    Q_OBJECT

public:
    // Opens a folder picker with a request; the chosen folder is saved as the settings' release
    // folder before `chosen` runs with it, and `cancelled` runs after a cancel.
    using FolderPicker = std::function<void(const FolderPickerRequest &request,
        std::function<void(const QString &)> chosen, std::function<void()> cancelled)>;

    // Releases wait in `queue` behind the builds that write their folder.
    Release(BuildQueue &queue, FolderPicker pickFolder, ReleaseOptions options,
        QObject *parent = nullptr);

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
    void _build(const QString &input, const QString &output);

    BuildQueue &_queue;
    FolderPicker _pickFolder;
    ReleaseOptions _options;
    std::optional<QString> _outputFolder;
    std::optional<BuildActivity> _activity;
    bool _disposed = false;
};

} // namespace vyr
