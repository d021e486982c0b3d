/*
 * Builds the tool's window in code and keeps it in step with a controller, the
 * DevToolHomePageState that the page owns. Most button presses go straight to the controller's
 * methods; its stateChanged signal comes back to rebuild(), which reads the state again and writes
 * it into the widgets. Questions to the user open as dialogs that return at once and pass their
 * result to a callback later. The constructor builds both views before it connects the signals and
 * starts the controller, and the destructor deletes open dialogs before it lets the controller go.
 * A separate window manager waits for a window's first show and brings it to its normal state
 * before it runs a callback.
 */
#include "main_window.h"

#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "main_build_status.h"
#include "main_log_text.h"
#include "main_log_view.h"
#include "main_phone_log_view.h"
#include "main_problems_view.h"
#include "platform.h"
#include "platform_guard.h"

// The icons are compiled into the static UI library, whose resource initialiser the linker
// drops unless something refers to it.
static void initResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, so this function stands before vyr opens.
    // Both configure() and the page's constructor call it: a page made without configure() still
    // finds its icons, and the static lets the initialiser run on the first call only.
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

// A setColor() without a group writes the active, inactive and disabled colours at once. The loop
// that dims the disabled texts therefore has to come after the plain calls, which would otherwise
// overwrite it.
QPalette darkPalette()
{
    const QColor window(48, 48, 48);
    const QColor base(33, 33, 33);
    const QColor text(255, 255, 255);
    // White at an alpha of 97 out of 255, about 38 % opacity, so it dims against whatever
    // background it lies on. Placeholder texts share it.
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

// How long a build runs before its progress shows: quicker ones would only flicker.
constexpr int progressDelayMs = 500;

// Both colours serve the log's own lines here and are also handed to the problems view and the
// phone log, so a change reaches all three tabs.
const QColor failureColour(255, 112, 112);
const QColor warningColour(255, 196, 64);

// What the empty log of a first start shows.
const QString firstStartHint = QStringLiteral(
    "Choose a folder of systems with \"Select Input Folder\": the tool builds it, and builds it "
    "again each time you save a file there.\n\nTo try it first, choose the bundled example, "
    "examples/content.");

// The folder itself when it exists, else the nearest of its parents that does; empty for none.
QString nearestExistingFolder(const QString &folder)
{
    QDir dir(QDir::cleanPath(folder));
    for (int depth = 0; depth < 64 && !dir.exists(); ++depth) {
        if (dir.isRoot() || !dir.cdUp())
            return {};
    }
    return dir.exists() ? dir.absolutePath() : QString();
}

// The parent owns the button, so callers never delete it. The shared minimum height and side
// padding keep the buttons of the rows and the dialogs alike.
QPushButton *makeButton(const QString &objectName, const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setMinimumHeight(36);
    button->setStyleSheet(QStringLiteral("padding: 0px 14px;"));
    return button;
}

// The parts of a question about a folder: the dialog's and its widgets' object names and texts.
struct FolderQuestion
{
    QString dialogName;
    QString title;
    QString messageName;
    QString message;
    QString folderName;
    QString folder;
    QString cancelName;
    QString confirmName;
    QString confirmText;
    // The result that "Cancel" finishes the dialog with.
    int cancelCode = QDialog::Rejected;
};

// Opens a question about a folder: the message, the folder, what addExtra puts below it, and
// "Cancel" (which has the focus) beside the confirming button, which is not the default so that
// Enter does not confirm by accident. The dialog deletes itself and hands its result to finished.
void askFolderQuestion(QWidget *parent, const FolderQuestion &question,
    const std::function<void(QDialog *, QVBoxLayout *)> &addExtra,
    std::function<void(int)> finished)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(question.dialogName);
    dialog->setWindowTitle(question.title);

    auto *message = new QLabel(question.message, dialog);
    message->setObjectName(question.messageName);
    message->setWordWrap(true);
    auto *folderLabel = new QLabel(question.folder, dialog);
    folderLabel->setObjectName(question.folderName);
    folderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    folderLabel->setWordWrap(true);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(20);
    layout->addWidget(message);
    layout->addWidget(folderLabel);
    // Runs before this function returns and is not kept, so the caller's addExtra may capture its
    // own arguments by reference. The finished callback runs much later and must own whatever it
    // captures.
    if (addExtra)
        addExtra(dialog, layout);

    auto *cancel = makeButton(question.cancelName, QStringLiteral("Cancel"), dialog);
    cancel->setFlat(true);
    auto *confirm = makeButton(question.confirmName, question.confirmText, dialog);
    // Push buttons inside a dialog start out auto-default: one becomes the default as soon as it
    // has the focus. Cancel keeps that property and this button gives it up, so tabbing here does
    // not turn it into the one that Enter presses.
    confirm->setAutoDefault(false);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);

    // Escape and the close button finish the dialog with Rejected (0) by themselves. A cancelCode
    // other than that, such as cancelledCode (2), lets the caller tell a pressed Cancel from them;
    // with the default all three look the same.
    QObject::connect(cancel, &QPushButton::clicked, dialog,
        [dialog, code = question.cancelCode] { dialog->done(code); });
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    // The parent is the context of this connection, which lets the page's destructor cut it with
    // disconnect(this) before it deletes the dialog.
    QObject::connect(
        dialog, &QDialog::finished, parent, [dialog, finished = std::move(finished)](int result) {
            // The dialog is still inside its own finished signal here, so it is deleted later,
            // from the event loop, and not on the spot.
            dialog->deleteLater();
            finished(result);
        });
    cancel->setFocus();
    dialog->open();
}

} // namespace

void DevToolApp::configure(QApplication &app)
{
    initResources();
    app.setApplicationName(QStringLiteral("vyrkeep-dev-tool"));
    app.setApplicationDisplayName(applicationTitle);
    app.setDesktopFileName(QStringLiteral("vyrkeep-dev-tool"));
    app.setWindowIcon(QIcon(QStringLiteral(":/vyrkeep-dev-tool.svg")));
    // Fusion draws its controls from the palette's roles on each platform, so the dark palette set
    // next reaches them; a native style may follow the system's colours instead.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setPalette(darkPalette());
    // A QLocale made without arguments takes this default, so numbers read the same whatever the
    // system's language: the count of further files in confirmReleaseInto() shows 1234 as "1,234".
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// The controller receives the page before any widget exists. The order below follows from that:
// first the views, then the signals, and start() last, when there is something to show a change
// in.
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
    connect(_state.get(), &DevToolHomePageState::loaded, this,
        [this] { guarded("restore the window's place", [this] { restorePlace(); }); });
    // Shows the state as it stands before start(), so the window has the right view from its first
    // paint. The signals are connected by now, so one that start() sends at once is not lost.
    rebuild();
    _state->start();
}

DevToolHomePage::~DevToolHomePage()
{
    // Dialogs still open would answer a controller that is gone.
    for (auto *dialog : findChildren<QDialog *>(Qt::FindDirectChildrenOnly)) {
        // Connections with the page as their context are cut first, so nothing the dialog signals
        // while it is destroyed can run an answer callback. The list holds direct children only:
        // no dialog in it owns another, and none is deleted twice.
        dialog->disconnect(this);
        delete dialog;
    }
    // closeEvent() may have called dispose() already, so it has to bear a second call. The reset
    // comes here because the controller was given a reference to the page and should go while the
    // page's members still exist.
    _state->dispose();
    _state.reset();
}

QWidget *DevToolHomePage::buildLoadingView()
{
    // Made without a parent: the stacked widget takes ownership when the constructor adds the view
    // to it.
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("loadingView"));
    auto *indicator = new QProgressBar(view);
    indicator->setObjectName(QStringLiteral("loadingIndicator"));
    // A range of 0 to 0 turns the bar into a busy indicator that moves without a percentage, as
    // loading has no known length.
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
    // Made in the order they show, which is also the order of the keyboard focus.
    QWidget *topBar = buildTopBar(view);
    auto *column = new QVBoxLayout;
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    column->addLayout(buildReleaseRow(view));
    column->addLayout(buildInputRow(view));
    column->addLayout(buildActionRow(view));
    column->addWidget(buildProgressRow(view));
    // Only the tabs have a stretch factor in this column, so the extra height of a larger window
    // goes to them while the rows above keep theirs.
    column->addWidget(buildLogTabs(view), 1);

    auto *layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(topBar);
    layout->addLayout(column, 1);
    return view;
}

QWidget *DevToolHomePage::buildTopBar(QWidget *view)
{
    auto *topBar = new QWidget(view);
    topBar->setObjectName(QStringLiteral("topBar"));
    topBar->setAttribute(Qt::WA_StyledBackground);
    // The #topBar selector limits the colour to the bar itself. A declaration without a selector
    // would apply to the title label inside it as well.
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
    return topBar;
}

QLayout *DevToolHomePage::buildReleaseRow(QWidget *view)
{
    _createReleaseButton = makeButton(
        QStringLiteral("createReleaseButton"), QStringLiteral("Create Release Package"), view);
    _createReleaseButton->setIcon(QIcon(QStringLiteral(":/cloud_upload.svg")));
    connect(_createReleaseButton, &QPushButton::clicked, _state.get(),
        &DevToolHomePageState::createRelease);
    auto *releaseRow = new QHBoxLayout;
    releaseRow->addStretch(1);
    releaseRow->addWidget(_createReleaseButton);
    return releaseRow;
}

QLayout *DevToolHomePage::buildInputRow(QWidget *view)
{
    auto *selectInput = makeButton(
        QStringLiteral("selectInputFolderButton"), QStringLiteral("Select Input Folder"), view);
    connect(
        selectInput, &QPushButton::clicked, _state.get(), &DevToolHomePageState::selectInputFolder);
    _inputFolderLabel = new QLabel(view);
    _inputFolderLabel->setObjectName(QStringLiteral("inputFolderLabel"));
    _inputFolderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long path must not widen the window: the label takes what the row leaves.
    _inputFolderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _buildStatusLabel = new QLabel(view);
    _buildStatusLabel->setObjectName(QStringLiteral("buildStatusLabel"));
    _buildStatusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Stays hidden until rebuild() has a build's outcome or a cleared output folder to tell of.
    _buildStatusLabel->hide();
    auto *inputRow = new QHBoxLayout;
    inputRow->setSpacing(16);
    inputRow->addWidget(selectInput);
    inputRow->addWidget(_inputFolderLabel, 1);
    inputRow->addWidget(_buildStatusLabel);
    return inputRow;
}

QLayout *DevToolHomePage::buildActionRow(QWidget *view)
{
    auto *state = _state.get();
    _buildNowButton
        = makeButton(QStringLiteral("buildNowButton"), QStringLiteral("Build Now"), view);
    _serverToggleButton
        = makeButton(QStringLiteral("serverToggleButton"), QStringLiteral("Start Server"), view);
    // Unlike its neighbours this button needs no member: rebuild() changes neither its text nor
    // its state, so it can be pressed while the server is stopped too.
    auto *openInBrowser = makeButton(
        QStringLiteral("openInBrowserButton"), QStringLiteral("Open in Browser"), view);
    _clearOutputButton
        = makeButton(QStringLiteral("clearOutputButton"), QStringLiteral("Clear Output"), view);
    connect(_buildNowButton, &QPushButton::clicked, state, &DevToolHomePageState::buildNow);
    connect(_serverToggleButton, &QPushButton::clicked, state, &DevToolHomePageState::toggleServer);
    connect(openInBrowser, &QPushButton::clicked, state, &DevToolHomePageState::openInBrowser);
    connect(_clearOutputButton, &QPushButton::clicked, state, &DevToolHomePageState::clearOutput);
    _deviceListLabel = new QLabel(view);
    _deviceListLabel->setObjectName(QStringLiteral("deviceListLabel"));
    _deviceListLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _deviceListLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _deviceListLabel->hide();
    auto *actionRow = new QHBoxLayout;
    actionRow->setSpacing(10);
    for (auto *button : { _buildNowButton, _serverToggleButton, openInBrowser, _clearOutputButton })
        actionRow->addWidget(button);
    actionRow->addSpacing(6);
    // The device line takes the rest of the row while it shows; the stretch holds the buttons
    // together while it is hidden.
    actionRow->addWidget(_deviceListLabel, 1);
    actionRow->addStretch(0);
    return actionRow;
}

QWidget *DevToolHomePage::buildProgressRow(QWidget *view)
{
    _progressRow = new QWidget(view);
    _progressRow->setObjectName(QStringLiteral("buildProgressRow"));
    _buildProgressBar = new QProgressBar(_progressRow);
    _buildProgressBar->setObjectName(QStringLiteral("buildProgressBar"));
    _buildProgressBar->setTextVisible(false);
    _buildProgressBar->setFixedWidth(240);
    _buildProgressLabel = new QLabel(_progressRow);
    _buildProgressLabel->setObjectName(QStringLiteral("buildProgressLabel"));
    auto *progressLayout = new QHBoxLayout(_progressRow);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(10);
    progressLayout->addWidget(_buildProgressBar);
    progressLayout->addWidget(_buildProgressLabel, 1);
    _progressRow->hide();
    // The timer never repeats by itself. When it fires, showProgress() decides whether the wait is
    // really over and starts it again if some of it is left.
    _progressDelay.setSingleShot(true);
    connect(&_progressDelay, &QTimer::timeout, this,
        [this] { guarded("show progress", [this] { showProgress(); }); });
    return _progressRow;
}

QWidget *DevToolHomePage::buildLogTabs(QWidget *view)
{
    _logTabs = new QTabWidget(view);
    _logTabs->setObjectName(QStringLiteral("logTabs"));
    _logTabs->setDocumentMode(true);
    _logTabs->addTab(buildLogView(_logTabs), QStringLiteral("Log"));
    _logTabs->addTab(buildProblemsView(_logTabs), QStringLiteral("Problems"));
    _phoneLogView = new PhoneLogView(failureColour, warningColour, _logTabs);
    _logTabs->addTab(_phoneLogView, QStringLiteral("Phone log"));
    connect(_phoneLogView, &PhoneLogView::outputPathActivated, this, [this](const QString &path) {
        guarded("open an output file's document", [&] { _state->openOutputSource(path); });
    });
    // Phone lines do not pass through rebuild(): each batch goes from the signal straight to its
    // view, which keeps them apart from the tool's own log and its line count.
    connect(_state.get(), &DevToolHomePageState::phoneLogAppended, _phoneLogView,
        [this](const std::vector<PhoneLogLine> &lines) {
            guarded("show the phone log", [&] { _phoneLogView->append(lines); });
        });
    return _logTabs;
}

QWidget *DevToolHomePage::buildProblemsView(QWidget *view)
{
    _problemsView = new ProblemsView(failureColour, warningColour, view);
    connect(_problemsView, &ProblemsView::placeActivated, this, [this](const QString &place) {
        guarded("open a problem's place", [&] { _state->openLocation(place); });
    });
    return _problemsView;
}

QWidget *DevToolHomePage::buildLogView(QWidget *view)
{
    _logView = new LogView(view);
    _logView->setObjectName(QStringLiteral("logView"));
    _logView->setReadOnly(true);
    _logView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _logView->setFrameShape(QFrame::NoFrame);
    // Lines are added by code and the user cannot edit them, so an undo history would only take
    // memory as the log grows.
    _logView->setUndoRedoEnabled(false);
    // Where no family has this name, the style hint makes Qt look for another fixed-width font.
    QFont logFont(QStringLiteral("monospace"));
    logFont.setStyleHint(QFont::Monospace);
    logFont.setPixelSize(14);
    _logView->setFont(logFont);
    // Black at 87 % opacity over the window's background.
    _logView->setStyleSheet(QStringLiteral(
        "#logView { background-color: rgba(0, 0, 0, 222); border: none; padding: 8px; }"));
    // The empty log of a first start says where to begin.
    _logView->setPlaceholderText(firstStartHint);
    // A text edit receives its mouse events at the viewport, so the filter goes there and not on
    // the log view itself. Tracking makes moves arrive with no button held, which the pointing
    // hand over a link needs.
    _logView->viewport()->installEventFilter(this);
    _logView->viewport()->setMouseTracking(true);
    return _logView;
}

// Reads the state again at each signal instead of being told what changed, so an extra call only
// writes the same values once more. What must tell new from old keeps its own mark: showLogs() a
// line count, showProgress() the id of the activity it is timing. While the controller is loading,
// the working view is left untouched.
void DevToolHomePage::rebuild()
{
    if (_state->isLoading()) {
        _views->setCurrentWidget(_loadingView);
        return;
    }
    const auto folder = _state->inputFolder();
    _inputFolderLabel->setText(folder ? *folder : QStringLiteral("No folder selected"));
    _inputFolderLabel->setToolTip(folder ? *folder : QString());
    const std::optional<BuildOutcome> &outcome = _state->lastBuild();
    const bool cleared = _state->outputCleared();
    // A cleared folder wins over a remembered build, whose outcome no longer describes what the
    // folder holds; the error tooltip below is dropped for the same reason. With neither, the text
    // is empty and the label hidden.
    _buildStatusLabel->setText(cleared ? clearedStatusText()
            : outcome                  ? buildStatusText(*outcome)
                                       : QString());
    _buildStatusLabel->setToolTip(
        !cleared && outcome && !outcome->succeeded ? outcome->error : QString());
    _buildStatusLabel->setVisible(cleared || outcome.has_value());
    // Devices are listed only while the server runs and follows them. The notice about a missing
    // adb replaces the list only when no device is known; otherwise the list is the more useful
    // line.
    const bool showDevices = _state->isServerRunning() && _state->followsDevices();
    if (showDevices) {
        // Each phone with its app and whether it fetched the latest build.
        const std::string line = _state->adbMissing() && _state->devices().empty()
            ? std::string(noAdbDeviceLine)
            : deviceListLine(_state->devices(), _state->phones(), _state->fetchState());
        const QString devices = QString::fromStdString(line);
        _deviceListLabel->setText(devices);
        _deviceListLabel->setToolTip(devices);
    }
    _deviceListLabel->setVisible(showDevices);
    showButtonStates();
    showProgress();
    showLogs();
    showProblems();
    // Comes last, so that the switch from the loading view brings up widgets that are already
    // filled.
    _views->setCurrentWidget(_workingView);
}

void DevToolHomePage::showButtonStates()
{
    // A button whose work would have to wait says so instead of queueing it unseen.
    const bool releasing = _state->releaseBuild().has_value();
    _createReleaseButton->setEnabled(!releasing);
    _createReleaseButton->setToolTip(releasing
            ? QStringLiteral("Wait: a release package is being built")
            : QStringLiteral("Build a release package into a folder you choose"));

    switch (_state->serverTransition()) {
    case ServerTransition::starting:
        _serverToggleButton->setText(QStringLiteral("Starting Server..."));
        break;
    case ServerTransition::stopping:
        _serverToggleButton->setText(QStringLiteral("Stopping Server..."));
        break;
    case ServerTransition::none:
        _serverToggleButton->setText(_state->isServerRunning() ? QStringLiteral("Stop Server")
                                                               : QStringLiteral("Start Server"));
        break;
    }
    _serverToggleButton->setEnabled(_state->serverTransition() == ServerTransition::none);

    const bool building = _state->developmentBuild().has_value();
    // Only the hint changes during a build: this button stays enabled, while "Clear Output" below
    // is locked.
    _buildNowButton->setToolTip(building
            ? QStringLiteral("A build is under way: a press builds again once it has ended")
            : QString());
    // Emptying the folder while a build writes into it would leave half a tree.
    const bool clearMustWait = building || _state->serverTransition() != ServerTransition::none;
    _clearOutputButton->setEnabled(!clearMustWait);
    // When both reasons hold at once, the tooltip names the build.
    _clearOutputButton->setToolTip(clearMustWait
            ? (building ? QStringLiteral("Wait: a build is writing the output folder")
                        : QStringLiteral("Wait: the server is starting or stopping"))
            : QString());
}

// Runs from rebuild() and again when _progressDelay fires, and each time works out from the start
// what should show. The row is hidden when nothing is being built and while an activity is younger
// than progressDelayMs.
void DevToolHomePage::showProgress()
{
    const std::optional<BuildActivity> &release = _state->releaseBuild();
    // When a release and a development build are both under way, the release is the one shown.
    const std::optional<BuildActivity> &activity = release ? release : _state->developmentBuild();
    if (!activity) {
        _progressDelay.stop();
        // 0 stands for no activity being timed, so a build's id must not be 0: it would look like
        // the activity already timed, and the clock below would not be restarted for it.
        _timedActivity = 0;
        _progressRow->hide();
        return;
    }
    // A new id restarts the clock and hides the row, so a build that follows another directly
    // waits out its own delay and does not inherit the time of the one before.
    if (activity->id != _timedActivity) {
        _timedActivity = activity->id;
        _activitySeen.start();
        _progressRow->hide();
    }
    const qint64 waited = _activitySeen.elapsed();
    if (waited < progressDelayMs) {
        // A call 200 ms into a build usually finds the timer already running and leaves it alone.
        // Qt's default timers may fire somewhat early: a call after 480 ms finds the timer idle
        // and starts it for the remaining 20 ms.
        if (!_progressDelay.isActive())
            _progressDelay.start(int(progressDelayMs - waited));
        return;
    }
    const BuildProgress &progress = activity->progress;
    const int total = progress.systemsTotal + progress.resourcesTotal;
    // Until the build has found what it has to do, the bar only says that it works.
    _buildProgressBar->setRange(0, total > 0 ? total : 0);
    // QProgressBar ignores a value outside its range, so the sum is capped at the total. With 4
    // systems and 6 resources to do the range ends at 10, and 3 systems and 5 resources done put
    // the bar at 8.
    if (total > 0)
        _buildProgressBar->setValue(std::min(total, progress.systemsDone + progress.resourcesDone));
    _buildProgressLabel->setText(buildProgressText(activity->release, progress));
    _progressRow->show();
}

void DevToolHomePage::showProblems()
{
    const std::optional<BuildOutcome> &outcome = _state->lastBuild();
    // With no build yet, or one that carries no problem list, the tab keeps what it showed: only a
    // new list replaces the old one and its count.
    if (!outcome || !outcome->problems)
        return;
    _problemsView->showProblems(outcome->problems);
    _logTabs->setTabText(_logTabs->indexOf(_problemsView),
        QStringLiteral("Problems (") + QString::number(_problemsView->problemCount()) + u')');
}

// Brings the view up to date by comparing lengths. With 120 lines shown and 125 in the list, the
// last 5 are appended; if the list has shrunk to 3, the view is emptied and all 3 are written.
// This relies on lines being added at the end, and on a cleared list being seen here before it has
// grown back to its old length.
void DevToolHomePage::showLogs()
{
    const QStringList &logs = _state->logs();
    if (logs.size() == _shownLogLines)
        return;
    if (logs.size() < _shownLogLines) {
        _logView->clearLines();
        _shownLogLines = 0;
    }
    appendLogLines(logs.sliced(_shownLogLines));
    _logView->stampNewLines(QTime::currentTime());
    // Updated only after the append, because appendLogLines() reads the old count to learn whether
    // the log is still empty.
    _shownLogLines = logs.size();
}

void DevToolHomePage::appendLogLines(const QStringList &lines)
{
    // One block per line, so that the text reads back as the lines joined with "\n". A failure
    // or warning is coloured whole; a file's place in it is a link.
    QTextCursor cursor(_logView->document());
    cursor.movePosition(QTextCursor::End);
    // One edit block around the whole batch lets the document update its layout once at the end
    // instead of after each insertion.
    cursor.beginEditBlock();
    // An empty document already has one block, which the very first line fills; opening another
    // would leave a blank line at the top. Each later line opens its own block with fresh formats,
    // so it does not inherit the colour or the link of the line before.
    bool first = _shownLogLines == 0;
    for (const QString &line : lines) {
        if (!std::exchange(first, false))
            cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        QTextCharFormat plain;
        switch (logLineKind(line)) {
        case LogLineKind::failure:
            plain.setForeground(failureColour);
            break;
        case LogLineKind::warning:
            plain.setForeground(warningColour);
            break;
        case LogLineKind::plain:
            break;
        }
        // Marks how much of the line has been written. In "error in a.cpp:12 here", a place found
        // at 9 with length 8 writes "error in " plain, then "a.cpp:12" as a link, and moves the
        // mark to 17, from where the rest follows. The places have to come in order and must not
        // overlap.
        qsizetype at = 0;
        for (const LocationInText &found : findFileLocations(line)) {
            cursor.insertText(line.mid(at, found.start - at), plain);
            QTextCharFormat link = plain;
            link.setAnchor(true);
            // The link carries the location's own text form, not the words shown. eventFilter()
            // reads it back through anchorAt() and passes it to openLocation().
            link.setAnchorHref(found.location.text());
            link.setFontUnderline(true);
            // Replaces the failure or warning colour copied from the plain format, so the link
            // stands out in a coloured line too.
            link.setForeground(palette().color(QPalette::Link));
            link.setToolTip(QStringLiteral("Click to open in your editor"));
            cursor.insertText(line.mid(found.start, found.length), link);
            at = found.start + found.length;
        }
        cursor.insertText(line.mid(at), plain);
    }
    cursor.endEditBlock();
}

// QPlainTextEdit has no signal for a clicked link, so a click is put together here from a press
// and a release over the same one. The events are only watched: each goes on to the base class and
// from there to the log view, so selecting text works as usual.
bool DevToolHomePage::eventFilter(QObject *watched, QEvent *event)
{
    if (!_logView || watched != _logView->viewport())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseMove: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const bool overLink = !_logView->anchorAt(mouse->position().toPoint()).isEmpty();
        _logView->viewport()->setCursor(overLink ? Qt::PointingHandCursor : Qt::IBeamCursor);
        break;
    }
    case QEvent::MouseButtonPress: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // A press beside a link, or with another button, leaves this empty, so the release that
        // follows opens nothing.
        _pressedLocation = mouse->button() == Qt::LeftButton
            ? _logView->anchorAt(mouse->position().toPoint())
            : QString();
        break;
    }
    case QEvent::MouseButtonRelease: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // Taken and emptied in one step, so one press can open its place once at most, whatever
        // the checks below decide.
        const QString location = std::exchange(_pressedLocation, QString());
        // A drag that selected text is a selection, not a click.
        if (mouse->button() == Qt::LeftButton && !location.isEmpty()
            && _logView->anchorAt(mouse->position().toPoint()) == location
            && !_logView->textCursor().hasSelection())
            _state->openLocation(location);
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void DevToolHomePage::restorePlace()
{
    const std::optional<WindowPlace> place = _state->windowPlace();
    // A page embedded in another widget has no place on the screen to restore, and a width or
    // height that is not positive would give no usable window.
    if (!isWindow() || !place || place->width <= 0 || place->height <= 0)
        return;
    resize(place->width, place->height);
    // A place on a screen that is no longer there would hide the window: it keeps its size only.
    const QRect frame(place->x, place->y, place->width, place->height);
    // Any overlap with one screen's usable area is enough. On a single screen 1920 pixels wide
    // that starts at 0, a window kept at x = 1900 is moved there with 20 pixels in view; one kept
    // at x = 2000 overlaps nothing and stays where the system puts it.
    for (const QScreen *screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().intersects(frame)) {
            move(place->x, place->y);
            return;
        }
    }
}

void DevToolHomePage::closeEvent(QCloseEvent *event)
{
    if (isWindow()) {
        // A maximised or full-screen window keeps the place it comes back to.
        const QRect normal = isMaximized() || isFullScreen() ? normalGeometry() : geometry();
        // pos() includes the window's frame, while the top left of geometry() does not.
        // restorePlace() hands the corner to move(), which expects the frame's, so the corner of
        // geometry() would shift the window by its title bar at each start. The size is kept
        // without the frame, as resize() takes it.
        const QPoint corner = isMaximized() || isFullScreen() ? normal.topLeft() : pos();
        _state->keepWindowPlace({ corner.x(), corner.y(), normal.width(), normal.height() });
    }
    // Closing the window ends the tool: the server stops with it and takes its reversals away.
    _state->dispose();
    QWidget::closeEvent(event);
}

// Returns at once with the dialog open; the answer comes when it finishes, as the chosen folder or
// as nullopt when the user backs out.
void DevToolHomePage::pickFolder(
    const FolderPickerRequest &request, std::function<void(std::optional<QString>)> answer)
{
    auto *dialog = new QFileDialog(this);
    dialog->setObjectName(QStringLiteral("folderPicker"));
    dialog->setWindowTitle(request.title);
    if (request.startFolder) {
        const QString start = nearestExistingFolder(*request.startFolder);
        // Without a usable start folder, the picker keeps the directory it opens in by itself.
        if (!start.isEmpty())
            dialog->setDirectory(start);
    }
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

void DevToolHomePage::confirmClearOutput(
    const QString &folder, std::function<void(std::optional<bool>)> answer)
{
    FolderQuestion question;
    question.dialogName = QStringLiteral("clearOutputDialog");
    question.title = QStringLiteral("Clear Output Folder");
    question.messageName = QStringLiteral("clearOutputMessage");
    question.message
        = QStringLiteral("Are you sure you want to delete everything in the output folder?");
    question.folderName = QStringLiteral("clearOutputFolderLabel");
    question.folder = folder;
    question.cancelName = QStringLiteral("clearOutputCancelButton");
    question.confirmName = QStringLiteral("clearOutputDeleteButton");
    question.confirmText = QStringLiteral("Delete");
    question.cancelCode = cancelledCode;
    askFolderQuestion(this, question, {}, [answer = std::move(answer)](int result) {
        // Gives three answers: Accepted (1) becomes true, cancelledCode (2) becomes false, and
        // Rejected (0) leaves it empty, so the caller can tell a refusal from a dialog that was
        // merely closed.
        std::optional<bool> confirmed;
        if (result == QDialog::Accepted)
            confirmed = true;
        else if (result == cancelledCode)
            confirmed = false;
        guarded("answer the confirmation", [&] { answer(confirmed); });
    });
}

void DevToolHomePage::confirmReleaseInto(
    const QString &folder, const QStringList &files, std::function<void(bool)> answer)
{
    FolderQuestion question;
    question.dialogName = QStringLiteral("releaseFolderDialog");
    question.title = QStringLiteral("Release into This Folder?");
    question.messageName = QStringLiteral("releaseFolderMessage");
    question.message = QStringLiteral("This folder holds files that the tool does not write. "
                                      "They stay where they are; one inside a system's "
                                      "resources folder goes into its archive.");
    question.folderName = QStringLiteral("releaseFolderLabel");
    question.folder = folder;
    question.cancelName = QStringLiteral("releaseFolderCancelButton");
    question.confirmName = QStringLiteral("releaseFolderBuildButton");
    question.confirmText = QStringLiteral("Build Here");
    const auto addFiles = [&files](QDialog *dialog, QVBoxLayout *layout) {
        // A few of them name what is at stake; a long list would only push the buttons away.
        constexpr qsizetype named = 5;
        // With 8 files the label lists the first 5 and then "and 3 more"; with 5 or fewer it lists
        // them all and adds nothing.
        QString list = files.mid(0, named).join(u'\n');
        if (files.size() > named)
            list += QStringLiteral("\nand %1 more").arg(QLocale().toString(files.size() - named));
        auto *filesLabel = new QLabel(list, dialog);
        filesLabel->setObjectName(QStringLiteral("releaseFolderFiles"));
        filesLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // A label otherwise guesses whether its text is markup. File names are shown literally,
        // even one that contains something like a tag.
        filesLabel->setTextFormat(Qt::PlainText);
        layout->addWidget(filesLabel);
    };
    // The question keeps the default cancelCode, so Cancel, Escape and the close button all answer
    // false, and only the confirming button answers true.
    askFolderQuestion(this, question, addFiles, [answer = std::move(answer)](int result) {
        guarded("answer the release question", [&] { answer(result == QDialog::Accepted); });
    });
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

void DevToolHomePage::openUrl(const QUrl &url, std::function<void(bool)> opened)
{
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    // xdg-open's exit status tells whether something took the address; Qt's opener starts it
    // and never looks back. It may run as long as the browser it started.
    auto *opener = new QProcess(this);
    // The answer function is copied into both connections below, so the flag that lets only the
    // first of them report is shared on the heap. A local flag would be gone, or counted
    // separately in each copy.
    auto answered = std::make_shared<bool>(false);
    const auto answer = [opener, answered, opened](bool result) {
        if (std::exchange(*answered, true))
            return;
        opener->deleteLater();
        guarded("answer the browser's opening", [&] { opened(result); });
    };
    connect(opener, &QProcess::finished, this, [answer](int code, QProcess::ExitStatus status) {
        answer(status == QProcess::NormalExit && code == 0);
    });
    connect(opener, &QProcess::errorOccurred, this, [answer](QProcess::ProcessError error) {
        // A process that fails to start sends no finished signal, so this error has to answer
        // here. A crash is followed by finished with CrashExit, which the handler above turns into
        // false.
        if (error == QProcess::FailedToStart)
            answer(false);
    });
    // The browser may inherit these from xdg-open. Null devices keep its output from piling up in
    // QProcess buffers that nobody reads.
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    opener->start(QStringLiteral("xdg-open"), { url.toString() });
#else
    opened(QDesktopServices::openUrl(url));
#endif
}

// An empty result means that something was started; a text says why nothing was. A given command
// is the only attempt: when it cannot start, the desktop's application is not tried in its place.
std::optional<QString> DevToolHomePage::openInEditor(
    const FileLocation &location, const std::optional<EditorCommand> &command)
{
    if (command) {
        // Detached, so the editor lives on when the tool closes. Success means only that the
        // program started, not that it opened the file.
        if (QProcess::startDetached(command->program, command->arguments))
            return std::nullopt;
        return QStringLiteral("cannot start ") + command->program;
    }
    // The desktop gets the path alone, so the file opens without going to the place within it.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(location.path)))
        return std::nullopt;
    return QStringLiteral("no editor is set ($VISUAL, $EDITOR or \"editor\" in the settings) and "
                          "the desktop has no application for it");
}

// As a child of the window, the manager is destroyed along with it.
WindowManager::WindowManager(QWidget &window) : QObject(&window), _window(&window) { }

// Keeps one callback: a second call before the window is ready replaces the first. A window
// already visible will send no further Show event, so readiness is queued directly; otherwise the
// event filter waits for the show.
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
        // Only the first show counts. Without the filter, hiding the window and showing it again
        // does not come back here.
        _window->removeEventFilter(this);
        // Let the show finish (the native window takes its first state) before changing it.
        QTimer::singleShot(0, this, &WindowManager::becomeReady);
    }
    return QObject::eventFilter(watched, event);
}

void WindowManager::becomeReady()
{
    // An empty callback means that it has already run, so a second queued call ends here without
    // touching the window's state.
    if (!_window || !_whenReady)
        return;
    // Each step clears one flag and keeps the others, reading the state afresh, so a window that
    // is both maximised and minimised loses first the one and then the other.
    if (_window->windowState() & Qt::WindowFullScreen)
        _window->setWindowState(_window->windowState() & ~Qt::WindowFullScreen);
    if (_window->windowState() & Qt::WindowMaximized)
        _window->setWindowState(_window->windowState() & ~Qt::WindowMaximized);
    if (_window->windowState() & Qt::WindowMinimized)
        _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
    // The member is emptied before the callback runs, so the callback happens once and may itself
    // call waitUntilReadyToShow() without its new callback being wiped afterwards.
    guarded("show the window", std::exchange(_whenReady, nullptr));
}

} // namespace vyr
