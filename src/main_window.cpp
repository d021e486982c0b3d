#include "main_window.h"

#include <utility>

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>

#include "platform.h"
#include "platform_guard.h"

// The icons are compiled into the static UI library, whose resource initialiser the linker
// drops unless something refers to it.
static void initResources()
{
    static const bool once = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    Q_UNUSED(once);
}

namespace vyr {

namespace {

// The confirmation dialog's result code for "Cancel"; Accepted stands for "Delete" and Rejected
// (Escape, the close button) for no answer.
constexpr int cancelledCode = 2;

QPalette darkPalette()
{
    const QColor window(48, 48, 48);
    const QColor base(33, 33, 33);
    const QColor text(255, 255, 255);
    const QColor disabledText(255, 255, 255, 97);
    const QColor accent(100, 181, 246);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, QColor(97, 97, 97));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabledText);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(66, 66, 66));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(255, 82, 82));
    palette.setColor(QPalette::Light, QColor(90, 90, 90));
    palette.setColor(QPalette::Midlight, QColor(70, 70, 70));
    palette.setColor(QPalette::Mid, QColor(40, 40, 40));
    palette.setColor(QPalette::Dark, QColor(25, 25, 25));
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0));
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, QColor(0, 0, 0));
    palette.setColor(QPalette::Link, accent);
    palette.setColor(QPalette::LinkVisited, QColor(186, 104, 200));
    for (const auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        palette.setColor(QPalette::Disabled, role, disabledText);
    return palette;
}

QPushButton *makeButton(const QString &objectName, const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setMinimumHeight(36);
    button->setStyleSheet(QStringLiteral("padding: 0px 14px;"));
    return button;
}

} // namespace

void DevToolApp::configure(QApplication &app)
{
    initResources();
    app.setApplicationName(QStringLiteral("vyrkeep-dev-tool"));
    app.setApplicationDisplayName(applicationTitle);
    app.setDesktopFileName(QStringLiteral("vyrkeep-dev-tool"));
    app.setWindowIcon(QIcon(QStringLiteral(":/vyrkeep-dev-tool.svg")));
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setPalette(darkPalette());
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

DevToolHomePage::DevToolHomePage(ControllerOptions options, QWidget *parent)
    : QWidget(parent), _state(std::make_unique<DevToolHomePageState>(*this, options))
{
    initResources();
    setObjectName(QStringLiteral("homePage"));
    resize(1000, 720);

    _views = new QStackedWidget(this);
    _views->setObjectName(QStringLiteral("views"));
    _loadingView = buildLoadingView();
    _workingView = buildWorkingView();
    _views->addWidget(_loadingView);
    _views->addWidget(_workingView);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_views);

    connect(_state.get(), &DevToolHomePageState::stateChanged, this, &DevToolHomePage::rebuild);
    rebuild();
    _state->start();
}

DevToolHomePage::~DevToolHomePage()
{
    // Dialogs still open would answer a controller that is gone.
    for (auto *dialog : findChildren<QDialog *>(Qt::FindDirectChildrenOnly)) {
        dialog->disconnect(this);
        delete dialog;
    }
    _state->dispose();
    _state.reset();
}

QWidget *DevToolHomePage::buildLoadingView()
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("loadingView"));
    auto *indicator = new QProgressBar(view);
    indicator->setObjectName(QStringLiteral("loadingIndicator"));
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedWidth(240);
    auto *layout = new QVBoxLayout(view);
    layout->addWidget(indicator, 0, Qt::AlignCenter);
    return view;
}

QWidget *DevToolHomePage::buildWorkingView()
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("workingView"));

    auto *topBar = new QWidget(view);
    topBar->setObjectName(QStringLiteral("topBar"));
    topBar->setAttribute(Qt::WA_StyledBackground);
    topBar->setStyleSheet(QStringLiteral("#topBar { background-color: #212121; }"));
    auto *title = new QLabel(applicationTitle, topBar);
    title->setObjectName(QStringLiteral("topBarTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(20);
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    auto *topBarLayout = new QHBoxLayout(topBar);
    topBarLayout->setContentsMargins(16, 16, 16, 16);
    topBarLayout->addWidget(title);

    auto *createRelease = makeButton(
        QStringLiteral("createReleaseButton"), QStringLiteral("Create Release Package"), view);
    createRelease->setIcon(QIcon(QStringLiteral(":/cloud_upload.svg")));
    auto *releaseRow = new QHBoxLayout;
    releaseRow->addStretch(1);
    releaseRow->addWidget(createRelease);

    auto *selectInput = makeButton(
        QStringLiteral("selectInputFolderButton"), QStringLiteral("Select Input Folder"), view);
    _inputFolderLabel = new QLabel(view);
    _inputFolderLabel->setObjectName(QStringLiteral("inputFolderLabel"));
    _inputFolderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long path must not widen the window: the label takes what the row leaves.
    _inputFolderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *inputRow = new QHBoxLayout;
    inputRow->setSpacing(16);
    inputRow->addWidget(selectInput);
    inputRow->addWidget(_inputFolderLabel, 1);

    auto *buildNow
        = makeButton(QStringLiteral("buildNowButton"), QStringLiteral("Build Now"), view);
    _serverToggleButton
        = makeButton(QStringLiteral("serverToggleButton"), QStringLiteral("Start Server"), view);
    auto *openInBrowser = makeButton(
        QStringLiteral("openInBrowserButton"), QStringLiteral("Open in Browser"), view);
    auto *clearOutput
        = makeButton(QStringLiteral("clearOutputButton"), QStringLiteral("Clear Output"), view);
    _deviceListLabel = new QLabel(view);
    _deviceListLabel->setObjectName(QStringLiteral("deviceListLabel"));
    _deviceListLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _deviceListLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _deviceListLabel->hide();
    auto *actionRow = new QHBoxLayout;
    actionRow->setSpacing(10);
    for (auto *button : { buildNow, _serverToggleButton, openInBrowser, clearOutput })
        actionRow->addWidget(button);
    actionRow->addSpacing(6);
    // The device line takes the rest of the row while it shows; the stretch holds the buttons
    // together while it is hidden.
    actionRow->addWidget(_deviceListLabel, 1);
    actionRow->addStretch(0);

    _logView = new QPlainTextEdit(view);
    _logView->setObjectName(QStringLiteral("logView"));
    _logView->setReadOnly(true);
    _logView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _logView->setFrameShape(QFrame::NoFrame);
    _logView->setUndoRedoEnabled(false);
    QFont logFont(QStringLiteral("monospace"));
    logFont.setStyleHint(QFont::Monospace);
    logFont.setPixelSize(14);
    _logView->setFont(logFont);
    // Black at 87 % opacity over the window's background.
    _logView->setStyleSheet(QStringLiteral(
        "#logView { background-color: rgba(0, 0, 0, 222); border: none; padding: 8px; }"));

    auto *column = new QVBoxLayout;
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    column->addLayout(releaseRow);
    column->addLayout(inputRow);
    column->addLayout(actionRow);
    column->addWidget(_logView, 1);

    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(topBar);
    layout->addLayout(column, 1);

    auto *state = _state.get();
    connect(createRelease, &QPushButton::clicked, state, &DevToolHomePageState::createRelease);
    connect(selectInput, &QPushButton::clicked, state, &DevToolHomePageState::selectInputFolder);
    connect(buildNow, &QPushButton::clicked, state, &DevToolHomePageState::buildNow);
    connect(_serverToggleButton, &QPushButton::clicked, state, &DevToolHomePageState::toggleServer);
    connect(openInBrowser, &QPushButton::clicked, state, &DevToolHomePageState::openInBrowser);
    connect(clearOutput, &QPushButton::clicked, state, &DevToolHomePageState::clearOutput);
    return view;
}

void DevToolHomePage::rebuild()
{
    if (_state->isLoading()) {
        _views->setCurrentWidget(_loadingView);
        return;
    }
    const auto folder = _state->inputFolder();
    _inputFolderLabel->setText(folder ? *folder : QStringLiteral("No folder selected"));
    _inputFolderLabel->setToolTip(folder ? *folder : QString());
    _serverToggleButton->setText(
        _state->isServerRunning() ? QStringLiteral("Stop Server") : QStringLiteral("Start Server"));
    const bool showDevices = _state->isServerRunning() && _state->followsDevices();
    if (showDevices) {
        std::string line = deviceListLine(_state->devices());
        // Whether the phones fetched the latest build; said beside the devices, if any.
        if (!_state->devices().empty())
            line += fetchStateSuffix(_state->fetchState());
        const QString devices = QString::fromStdString(line);
        _deviceListLabel->setText(devices);
        _deviceListLabel->setToolTip(devices);
    }
    _deviceListLabel->setVisible(showDevices);
    showLogs();
    _views->setCurrentWidget(_workingView);
}

void DevToolHomePage::showLogs()
{
    const QStringList &logs = _state->logs();
    if (logs.size() == _shownLogLines)
        return;
    if (logs.size() < _shownLogLines || _shownLogLines == 0) {
        _logView->setPlainText(logs.join(u'\n'));
    } else {
        // appendPlainText starts a new paragraph, which reads back as the joining "\n".
        _logView->appendPlainText(logs.sliced(_shownLogLines).join(u'\n'));
    }
    _shownLogLines = logs.size();
}

void DevToolHomePage::pickFolder(std::function<void(std::optional<QString>)> answer)
{
    auto *dialog = new QFileDialog(this);
    dialog->setObjectName(QStringLiteral("folderPicker"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    connect(dialog, &QDialog::finished, this, [dialog, answer = std::move(answer)](int result) {
        const QStringList chosen = dialog->selectedFiles();
        dialog->deleteLater();
        if (result == QDialog::Accepted && !chosen.isEmpty())
            guarded("answer the folder picker", [&] { answer(chosen.first()); });
        else
            guarded("answer the folder picker", [&] { answer(std::nullopt); });
    });
    dialog->open();
}

void DevToolHomePage::confirmClearOutput(std::function<void(std::optional<bool>)> answer)
{
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("clearOutputDialog"));
    dialog->setWindowTitle(QStringLiteral("Clear Output Folder"));

    auto *message = new QLabel(
        QStringLiteral("Are you sure you want to delete everything in the output folder?"), dialog);
    message->setObjectName(QStringLiteral("clearOutputMessage"));
    message->setWordWrap(true);
    auto *cancel
        = makeButton(QStringLiteral("clearOutputCancelButton"), QStringLiteral("Cancel"), dialog);
    cancel->setFlat(true);
    auto *confirm
        = makeButton(QStringLiteral("clearOutputDeleteButton"), QStringLiteral("Delete"), dialog);
    confirm->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(20);
    layout->addWidget(message);
    layout->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->done(cancelledCode); });
    connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    connect(dialog, &QDialog::finished, this, [dialog, answer = std::move(answer)](int result) {
        dialog->deleteLater();
        std::optional<bool> confirmed;
        if (result == QDialog::Accepted)
            confirmed = true;
        else if (result == cancelledCode)
            confirmed = false;
        guarded("answer the confirmation", [&] { answer(confirmed); });
    });
    cancel->setFocus();
    dialog->open();
}

bool DevToolHomePage::canOpenUrl(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (scheme != u"http" && scheme != u"https")
        return false;
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    // Qt hands web addresses to xdg-open; without it nothing would open.
    return !QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty();
#else
    return true;
#endif
}

bool DevToolHomePage::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

void DevToolHomePage::scrollLogToEnd()
{
    if (_views->currentWidget() != _workingView || !_logView->isVisible())
        return;
    QScrollBar *bar = _logView->verticalScrollBar();
    bar->setValue(bar->maximum());
}

WindowManager::WindowManager(QWidget &window) : QObject(&window), _window(&window) { }

void WindowManager::waitUntilReadyToShow(std::function<void()> then)
{
    _whenReady = std::move(then);
    if (_window->isVisible())
        QTimer::singleShot(0, this, &WindowManager::becomeReady);
    else
        _window->installEventFilter(this);
}

void WindowManager::setTitle(const QString &title)
{
    if (_window)
        _window->setWindowTitle(title);
}

bool WindowManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window && event->type() == QEvent::Show) {
        _window->removeEventFilter(this);
        // Let the show finish (the native window takes its first state) before changing it.
        QTimer::singleShot(0, this, &WindowManager::becomeReady);
    }
    return QObject::eventFilter(watched, event);
}

void WindowManager::becomeReady()
{
    if (!_window || !_whenReady)
        return;
    if (_window->windowState() & Qt::WindowFullScreen)
        _window->setWindowState(_window->windowState() & ~Qt::WindowFullScreen);
    if (_window->windowState() & Qt::WindowMaximized)
        _window->setWindowState(_window->windowState() & ~Qt::WindowMaximized);
    if (_window->windowState() & Qt::WindowMinimized)
        _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
    guarded("show the window", std::exchange(_whenReady, nullptr));
}

} // namespace vyr
