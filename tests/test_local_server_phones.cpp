#include <mutex>

#include <QtTest>

#include "local_server.h"
#include "test_console.h"
#include "test_fake_phone.h"
#include "test_started_server.h"

using namespace vyr;
using namespace std::chrono_literals;

namespace {

// Lines come from the server's threads.
class Lines
{
public:
    LogSink sink()
    {
        return [this](const std::string &line) {
            std::lock_guard lock(_mutex);
            _lines.push_back(line);
        };
    }
    std::vector<std::string> all() const
    {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    // The first line that starts with `prefix`, or an empty text.
    std::string startingWith(const std::string &prefix) const
    {
        std::lock_guard lock(_mutex);
        for (const std::string &line : _lines) {
            if (line.starts_with(prefix))
                return line;
        }
        return {};
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

const DeviceTrackerTiming quick { 300ms, 300ms, 50ms, 400ms, 10s, 1500ms, 50ms };

} // namespace

// The preview server against Debian's own adb server, with fake phones attached over TCP: what
// the tool sees is what a user's adb gives it.
class TestLocalServerPhones : public QObject
{
    Q_OBJECT

    QTemporaryDir _served;

private slots:
    void initTestCase()
    {
        if (test::realAdbPath().empty())
            QSKIP("adb is not installed (scripts/install-deps.sh installs it)");
        QVERIFY(QDir(_served.path()).mkpath(QStringLiteral("alpha")));
        QFile file(_served.path() + QStringLiteral("/systems.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[]\n");
    }

    // A phone attached before the start gets the reversal from the start; its app fetches
    // through it; the stop takes it back.
    void phoneFetchesThroughItsReversal()
    {
        test::AdbServer adb;
        test::FakePhone phone(adb);
        Lines lines;
        test::CapturedOutput console;
        test::StartedServer server(_served.path().toStdString(), lines.sink(), [](LocalServer &s) {
            s.setDeviceReversalEnabled(true);
            s.setDeviceTrackerTiming(quick);
        });
        const std::string port = std::to_string(server.port());
        QCOMPARE(phone.reversals(), std::vector<std::string> { "tcp:9090 tcp:" + port });
        QCOMPARE(phone.fetch("/systems.json"), std::string("fetched 200"));
        QCOMPARE(phone.fetch("/missing.json"), std::string("fetched 404"));
        server->stopServer();
        QCOMPARE(phone.reversals(), std::vector<std::string> {});
        QCOMPARE(lines.all(), std::vector<std::string> {});
    }
};

QTEST_GUILESS_MAIN(TestLocalServerPhones)
#include "test_local_server_phones.moc"
