#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <QString>
#include <QStringList>

#include "platform.h"
#include "test_console.h"
#include "test_fake_view.h"

// Seams shared by the tests.
namespace vyr::test {

// A clock that stands still at a chosen instant until a test moves it.
class FixedClock final : public Clock
{
public:
    explicit FixedClock(std::chrono::system_clock::time_point instant) : _instant(instant) { }
    std::chrono::system_clock::time_point now() const override { return _instant; }
    void set(std::chrono::system_clock::time_point instant) { _instant = instant; }

private:
    std::chrono::system_clock::time_point _instant;
};

// Pins the process's local time zone to one five and a half hours east of UTC, without daylight
// saving and independent of tzdata, so that local times in outputs are the same everywhere.
void pinLocalTimeZone();

// Writes a file, creating its parent folders; throws on failure.
void writeTextFile(const std::string &path, const std::string &content);

// What errorOf gives for a call that throws nothing.
inline const QString noError = QStringLiteral("(no error)");

// The message of the vyr::Error that `call` throws, or noError when it returns. A QString, so
// that a failed comparison shows both texts; any other exception passes through.
QString errorOf(const std::function<void()> &call);

// Runs `work` on a thread of its own with a stack of `stackBytes`, as small as a worker's, and
// waits for it. Joined through pthread_join, so that the thread sanitizer sees what the thread
// wrote handed back.
void runOnSmallStack(size_t stackBytes, const std::function<void()> &work);

// How one run of the command line ended: its exit status (-1 when it did not finish within a
// minute) and what it wrote.
struct CliRun
{
    int status;
    QString out;
    QString err;
};

// Runs `vyrkeep COMMAND ARGUMENTS...` with the test's environment and waits for it.
CliRun runCli(const QString &command, const QStringList &arguments);

} // namespace vyr::test
