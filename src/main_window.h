#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "main_controller.h"

class QApplication;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace vyr {

inline const QString applicationTitle = QStringLiteral("VYR System Dev Tool");
inline const QString mainWindowTitle = QStringLiteral("Vyrkeep Dev Tool");

// The application root: the one place that decides how the whole application looks and speaks
// (its title, the dark Fusion theme, English (United States)). It holds no state.
class DevToolApp
{
public:
    static void configure(QApplication &app);
};

// The one window: the home screen over the home page controller. It makes the controller when
// it is created, rebuilds its widgets in place on every state update, and answers the
// controller's questions (folder picker, confirmation, browser) without ever blocking the
// event loop: every dialog is opened window-modal and answers through its signals.
class DevToolHomePage : public QWidget, public ControllerView
{
    Q_OBJECT

public:
    explicit DevToolHomePage(ControllerOptions options = {}, QWidget *parent = nullptr);
    ~DevToolHomePage() override;

    DevToolHomePageState &state() { return *_state; }

    void pickFolder(std::function<void(std::optional<QString>)> answer) override;
    void confirmClearOutput(std::function<void(std::optional<bool>)> answer) override;
    bool canOpenUrl(const QUrl &url) override;
    bool openUrl(const QUrl &url) override;
    void scrollLogToEnd() override;

private:
    QWidget *buildLoadingView();
    QWidget *buildWorkingView();
    void rebuild();
    void showLogs();

    QStackedWidget *_views = nullptr;
    QWidget *_loadingView = nullptr;
    QWidget *_workingView = nullptr;
    QLabel *_inputFolderLabel = nullptr;
    QPushButton *_serverToggleButton = nullptr;
    // The attached devices while the server runs and follows them; hidden otherwise.
    QLabel *_deviceListLabel = nullptr;
    QPlainTextEdit *_logView = nullptr;
    // How many of the controller's log lines the log view already holds: the log only grows,
    // so a rebuild appends the rest instead of laying out the whole text again.
    qsizetype _shownLogLines = 0;
    std::unique_ptr<DevToolHomePageState> _state;
};

// The window-manager side of start-up: learns when a window is ready to be shown, brings it to
// its normal state (out of full screen, un-maximised, restored) and sets its title. It watches
// the window's events without changing how the window is made or shown.
class WindowManager : public QObject
{
    Q_OBJECT

public:
    explicit WindowManager(QWidget &window);

    // Calls `then` once the window has been shown and brought to its normal state; at once
    // (from the event loop) when it is already showing.
    void waitUntilReadyToShow(std::function<void()> then);
    void setTitle(const QString &title);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void becomeReady();

    QPointer<QWidget> _window;
    std::function<void()> _whenReady;
};

} // namespace vyr
