#pragma once

#include <QObject>

class QSocketNotifier;

// SIGINT and SIGTERM as a Qt signal, for the commands that run until they are stopped. The
// handler only writes a byte to a pipe; the event loop reads it, so whatever the stop does runs
// outside the signal handler. A signal that arrives before the loop runs is kept in the pipe.
namespace vyr {

class StopSignal : public QObject
{
    Q_OBJECT

public:
    // Installs the handlers; throws Error when they cannot be installed. One at a time.
    explicit StopSignal(QObject *parent = nullptr);
    // Puts back the handlers that were there before.
    ~StopSignal() override;

signals:
    // SIGINT or SIGTERM arrived, once per signal.
    void stopRequested();

private:
    QSocketNotifier *_notifier = nullptr;
};

} // namespace vyr
