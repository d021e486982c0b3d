#include "main_controller.h"

namespace vyr {

struct DevToolHomePageState::Impl
{
    ControllerView &view;
    ControllerOptions options;
    QStringList logs;
    bool isLoading = true;
};

DevToolHomePageState::DevToolHomePageState(
    ControllerView &view, ControllerOptions options, QObject *parent)
    : QObject(parent), _impl(std::make_unique<Impl>(Impl { view, options, {} }))
{ }

DevToolHomePageState::~DevToolHomePageState() = default;

void DevToolHomePageState::start()
{
    _impl->isLoading = false;
    emit stateChanged();
}

void DevToolHomePageState::dispose() { }

bool DevToolHomePageState::isLoading() const
{
    return _impl->isLoading;
}

std::optional<QString> DevToolHomePageState::inputFolder() const
{
    return std::nullopt;
}

bool DevToolHomePageState::isServerRunning() const
{
    return false;
}

const QStringList &DevToolHomePageState::logs() const
{
    return _impl->logs;
}

void DevToolHomePageState::_handleCreateRelease() { }
void DevToolHomePageState::_pickInputFolder() { }
void DevToolHomePageState::buildNowPressed() { }
void DevToolHomePageState::_toggleServer() { }
void DevToolHomePageState::openInBrowserPressed() { }
void DevToolHomePageState::_clearOutputFolder() { }

} // namespace vyr
