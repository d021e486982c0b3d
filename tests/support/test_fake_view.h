#pragma once

#include <deque>
#include <optional>

#include <QList>
#include <QString>
#include <QUrl>

#include "main_controller.h"

// A ControllerView without a window: it answers the folder picker and the confirmation from
// queues of prepared answers, a turn of the event loop later, as a modal dialog would.
namespace vyr::test {

class FakeView final : public ControllerView
{
public:
    // Answers for the coming picker openings, oldest first; an empty queue answers a cancel.
    std::deque<std::optional<QString>> folderAnswers;
    std::deque<std::optional<bool>> confirmAnswers;
    bool urlsCanOpen = true;

    int pickerOpenings = 0;
    int confirmations = 0;
    int scrolls = 0;
    QList<QUrl> openedUrls;

    void pickFolder(std::function<void(std::optional<QString>)> answer) override;
    void confirmClearOutput(std::function<void(std::optional<bool>)> answer) override;
    bool canOpenUrl(const QUrl &url) override;
    bool openUrl(const QUrl &url) override;
    void scrollLogToEnd() override;
};

} // namespace vyr::test
