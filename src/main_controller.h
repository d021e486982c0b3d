#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

// The home page controller: loads the settings, watches the input folder, schedules builds,
// drives the preview server and keeps the log. It owns no widget; whoever shows it implements
// ControllerView and rebuilds its screen on stateChanged().
namespace vyr {

class LocalServer;

// What the controller needs from whoever shows it. Every question is answered through a callback
// so that the controller's thread never waits inside a nested event loop. The window, the
// command line and the tests each supply their own.
class ControllerView
{
public:
    virtual ~ControllerView() = default;
    // A folder picker for folders only: the chosen path, or nothing after a cancel.
    virtual void pickFolder(std::function<void(std::optional<QString>)> answer) = 0;
    // The "Clear Output Folder" confirmation: true for Delete, false for Cancel, nothing when it
    // was closed any other way.
    virtual void confirmClearOutput(std::function<void(std::optional<bool>)> answer) = 0;
    virtual bool canOpenUrl(const QUrl &url) = 0;
    virtual bool openUrl(const QUrl &url) = 0;
    // Brings the log view to its end; does nothing when no log view is showing.
    virtual void scrollLogToEnd() = 0;
};

struct ControllerOptions
{
    // Off: the server starts and stops without touching an attached device.
    bool deviceReversal = true;
};

class DevToolHomePageState : public QObject
{
    Q_OBJECT

public:
    explicit DevToolHomePageState(
        ControllerView &view, ControllerOptions options = {}, QObject *parent = nullptr);
    ~DevToolHomePageState() override;

    // Lifecycle hooks: start loads the settings; dispose cancels the folder watch.
    void start();
    void dispose();

    // What the screen shows.
    bool isLoading() const;
    std::optional<QString> inputFolder() const;
    bool isServerRunning() const;
    const QStringList &logs() const;

    // The buttons' actions. Each returns at once; the work goes on in the background.
    void _handleCreateRelease();
    void _pickInputFolder();
    void buildNowPressed();
    void _toggleServer();
    void openInBrowserPressed();
    void _clearOutputFolder();

signals:
    // A state update: a field that the screen shows has changed.
    void stateChanged();
    void logAppended(const QString &line);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace vyr
