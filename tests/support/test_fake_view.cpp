#include "test_fake_view.h"

#include <QTimer>

namespace vyr::test {

void FakeView::pickFolder(std::function<void(std::optional<QString>)> answer)
{
    ++pickerOpenings;
    std::optional<QString> chosen;
    if (!folderAnswers.empty()) {
        chosen = folderAnswers.front();
        folderAnswers.pop_front();
    }
    QTimer::singleShot(0, [answer = std::move(answer), chosen] { answer(chosen); });
}

void FakeView::confirmClearOutput(std::function<void(std::optional<bool>)> answer)
{
    ++confirmations;
    std::optional<bool> given;
    if (!confirmAnswers.empty()) {
        given = confirmAnswers.front();
        confirmAnswers.pop_front();
    }
    QTimer::singleShot(0, [answer = std::move(answer), given] { answer(given); });
}

bool FakeView::canOpenUrl(const QUrl &)
{
    return urlsCanOpen;
}

bool FakeView::openUrl(const QUrl &url)
{
    openedUrls << url;
    return true;
}

void FakeView::scrollLogToEnd()
{
    ++scrolls;
}

} // namespace vyr::test
