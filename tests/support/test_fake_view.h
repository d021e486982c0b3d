#pragma once

#include <deque>
#include <optional>

#include <QList>
#include <QString>
#include <QUrl>

#include "main_controller.h"

// A ControllerView without a window: it answers the folder picker and the confirmation from
// queues of prepared answers, a turn of the event loop later, as a modal dialog would, and
// records what it was asked to open.
namespace vyr::test {

class FakeView final : public ControllerView
{
public:
    // Answers for the coming picker openings, oldest first; an empty queue answers a cancel.
    std::deque<std::optional<QString>> folderAnswers;
    std::deque<std::optional<bool>> confirmAnswers;
    // Answers for the coming questions before a release into a folder of the author's; an empty
    // queue answers Cancel.
    std::deque<bool> releaseAnswers;
    bool urlsCanOpen = true;
    // What the browser reports after it was asked to open an address.
    bool urlsOpen = true;
    // What opening a file in the editor answers: nothing for success, else the failure.
    std::optional<QString> editorFailure;

    int confirmations = 0;
    QList<FolderPickerRequest> pickerRequests;
    QStringList confirmedFolders;
    // Each release question as "FOLDER: FILE, FILE".
    QStringList releaseQuestions;
    QList<QUrl> openedUrls;
    struct EditorOpening
    {
        FileLocation location;
        std::optional<EditorCommand> command;
    };
    QList<EditorOpening> editorOpenings;

    int pickerOpenings() const { return int(pickerRequests.size()); }

    void pickFolder(const FolderPickerRequest &request,
        std::function<void(std::optional<QString>)> answer) override;
    void confirmClearOutput(
        const QString &folder, std::function<void(std::optional<bool>)> answer) override;
    void confirmReleaseInto(
        const QString &folder, const QStringList &files, std::function<void(bool)> answer) override;
    bool canOpenUrl(const QUrl &url) override;
    void openUrl(const QUrl &url, std::function<void(bool)> opened) override;
    std::optional<QString> openInEditor(
        const FileLocation &location, const std::optional<EditorCommand> &command) override;
};

} // namespace vyr::test
