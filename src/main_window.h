#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "main_controller.h"

class QApplication;
class QLabel;
class QLayout;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabWidget;

namespace vyr {

class LogView;
class PhoneLogView;
class ProblemsView;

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
// controller's questions (folder picker, confirmation, browser, editor) without ever blocking
// the event loop: every dialog is opened window-modal and answers through its signals. Closing
// it ends the controller, which stops a running server.
class DevToolHomePage : public QWidget, public ControllerView
{
    Q_OBJECT

public:
    explicit DevToolHomePage(ControllerOptions options = {}, QWidget *parent = nullptr);
    ~DevToolHomePage() override;

    DevToolHomePageState &state() { return *_state; }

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

protected:
    void closeEvent(QCloseEvent *event) override;
    // The log view's clicks on a file's place, and the pointer over one.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildLoadingView();
    // The working view, one builder per row from the top; each keeps the widgets that rebuild()
    // changes and connects its buttons to the controller.
    QWidget *buildWorkingView();
    QWidget *buildTopBar(QWidget *view);
    QLayout *buildReleaseRow(QWidget *view);
    QLayout *buildInputRow(QWidget *view);
    QLayout *buildActionRow(QWidget *view);
    QWidget *buildProgressRow(QWidget *view);
    // The log area: the log's tab and the Problems tab (other tabs may join).
    QWidget *buildLogTabs(QWidget *view);
    QWidget *buildLogView(QWidget *view);
    QWidget *buildProblemsView(QWidget *view);
    void rebuild();
    void showLogs();
    void showProblems();
    // The size and place the window had when it last closed, once the settings are loaded.
    void restorePlace();
    void appendLogLines(const QStringList &lines);
    void showButtonStates();
    // A build or release that has run for half a second shows its progress.
    void showProgress();

    QStackedWidget *_views = nullptr;
    QWidget *_loadingView = nullptr;
    QWidget *_workingView = nullptr;
    QLabel *_inputFolderLabel = nullptr;
    // The last development build's outcome, beside the input folder.
    QLabel *_buildStatusLabel = nullptr;
    QPushButton *_createReleaseButton = nullptr;
    QPushButton *_buildNowButton = nullptr;
    QPushButton *_serverToggleButton = nullptr;
    QPushButton *_clearOutputButton = nullptr;
    QWidget *_progressRow = nullptr;
    QProgressBar *_buildProgressBar = nullptr;
    QLabel *_buildProgressLabel = nullptr;
    // The build whose progress is timed, since when, and the wait before it shows.
    unsigned _timedActivity = 0;
    QElapsedTimer _activitySeen;
    QTimer _progressDelay;
    // The attached devices while the server runs and follows them; hidden otherwise.
    QLabel *_deviceListLabel = nullptr;
    QTabWidget *_logTabs = nullptr;
    LogView *_logView = nullptr;
    // The last development build's errors and warnings, one row each.
    ProblemsView *_problemsView = nullptr;
    // The lines of the phones' apps.
    PhoneLogView *_phoneLogView = nullptr;
    // How many of the controller's log lines the log view already holds: the log only grows,
    // so a rebuild appends the rest instead of laying out the whole text again.
    qsizetype _shownLogLines = 0;
    // The place under the pointer when the button went down; a click opens it.
    QString _pressedLocation;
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
