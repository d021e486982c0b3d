/*
 * Each dialog call records its question, takes the front answer off its own queue at once and
 * hands it over through a zero-delay timer, so the callback runs only when the event loop turns,
 * after the caller has returned. Tests fill the queues and flags before the call and read the
 * records afterwards. canOpenUrl and openInEditor answer directly instead.
 */
#include "test_fake_view.h"

#include <QTimer>

namespace vyr::test {

void FakeView::pickFolder(
    const FolderPickerRequest &request, std::function<void(std::optional<QString>)> answer)
{
    pickerRequests << request;
    std::optional<QString> chosen;
    if (!folderAnswers.empty()) {
        chosen = folderAnswers.front();
        folderAnswers.pop_front();
    }
    // The lambda holds a copy of the answer and no pointer to the view, so it does not depend on
    // the view still existing when it fires.
    QTimer::singleShot(0, [answer = std::move(answer), chosen] { answer(chosen); });
}

void FakeView::confirmClearOutput(
    const QString &folder, std::function<void(std::optional<bool>)> answer)
{
    ++confirmations;
    confirmedFolders << folder;
    std::optional<bool> given;
    if (!confirmAnswers.empty()) {
        given = confirmAnswers.front();
        confirmAnswers.pop_front();
    }
    QTimer::singleShot(0, [answer = std::move(answer), given] { answer(given); });
}

void FakeView::confirmReleaseInto(
    const QString &folder, const QStringList &files, std::function<void(bool)> answer)
{
    releaseQuestions << folder + QStringLiteral(": ") + files.join(QStringLiteral(", "));
    bool given = false;
    if (!releaseAnswers.empty()) {
        given = releaseAnswers.front();
        releaseAnswers.pop_front();
    }
    QTimer::singleShot(0, [answer = std::move(answer), given] { answer(given); });
}

bool FakeView::canOpenUrl(const QUrl &)
{
    return urlsCanOpen;
}

void FakeView::openUrl(const QUrl &url, std::function<void(bool)> opened)
{
    openedUrls << url;
    // urlsOpen is copied now; changing it before the timer fires does not alter this answer.
    QTimer::singleShot(0, [opened = std::move(opened), result = urlsOpen] { opened(result); });
}

std::optional<QString> FakeView::openInEditor(
    const FileLocation &location, const std::optional<EditorCommand> &command)
{
    editorOpenings.append({ location, command });
    return editorFailure;
}

} // namespace vyr::test
