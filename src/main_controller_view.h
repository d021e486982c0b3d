#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>
#include <QUrl>

#include "main_editor_launcher.h"

// What the controller needs from whoever shows it: the dialogs, the browser and the editor. The
// window and the tests each supply their own.
namespace vyr {

// What a folder picker is opened with: its title, and the folder it shows first (none: the
// picker's own choice).
struct FolderPickerRequest
{
    QString title;
    std::optional<QString> startFolder;
};

// Every question is answered through a callback so that the controller's thread never waits
// inside a nested event loop.
class ControllerView
{
public:
    virtual ~ControllerView() = default;
    // A folder picker for folders only: the chosen path, or nothing after a cancel.
    virtual void pickFolder(
        const FolderPickerRequest &request, std::function<void(std::optional<QString>)> answer)
        = 0;
    // The "Clear Output Folder" confirmation, naming `folder`: true for Delete, false for
    // Cancel, nothing when it was closed any other way.
    virtual void confirmClearOutput(
        const QString &folder, std::function<void(std::optional<bool>)> answer)
        = 0;
    // Before a release into `folder`, which holds `files` (relative to it, sorted) that no build
    // of this tool writes: true to build there anyway, false for Cancel or any other close.
    virtual void confirmReleaseInto(
        const QString &folder, const QStringList &files, std::function<void(bool)> answer)
        = 0;
    virtual bool canOpenUrl(const QUrl &url) = 0;
    // Opens `url` in the default browser; `opened` hears, perhaps later, whether that worked.
    virtual void openUrl(const QUrl &url, std::function<void(bool opened)> opened) = 0;
    // Opens a file of the input folder at `location`: through `command` when there is one, else
    // in the desktop's default application. Nothing on success, else why not. A view without a
    // desktop opens nothing and says so.
    virtual std::optional<QString> openInEditor(
        const FileLocation &location, const std::optional<EditorCommand> &command)
        = 0;
};

} // namespace vyr
