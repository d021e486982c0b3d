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

    bool anyMatches(const QRegularExpression &pattern) const
    {
        std::lock_guard lock(_mutex);
        return std::any_of(_lines.begin(), _lines.end(), [&](const std::string &line) {
            return pattern.match(QString::fromStdString(line)).hasMatch();
        });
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
        const std::vector<PhoneState> phones = server->phones();
        QCOMPARE(phones.size(), size_t(1));
        QCOMPARE(phones[0].serial, phone.serial());
        QCOMPARE(phones[0].model, std::string("Pixel 7"));
        QVERIFY(phones[0].hostPort != server.port());
        QCOMPARE(phone.reversals(),
            std::vector<std::string> { "tcp:9090 tcp:" + std::to_string(phones[0].hostPort) });
        QCOMPARE(phone.fetch("/systems.json"), std::string("fetched 200"));
        QCOMPARE(phone.fetch("/missing.json"), std::string("fetched 404"));
        QTRY_VERIFY_WITH_TIMEOUT(server->phones().at(0).app.has_value(), 10000);
        QCOMPARE(*server->phones().at(0).app,
            (PhoneApp { 10123, { "com.example.app" }, "1.4.2", "42" }));
        server->stopServer();
        QCOMPARE(phone.reversals(), std::vector<std::string> {});
        // The app was found at the first request, while its connection was open.
        QCOMPARE(lines.all(),
            std::vector<std::string> {
                "📱 Pixel 7 (" + phone.serial() + "): com.example.app 1.4.2 fetches the builds" });
    }

    // Each phone's requests are its own: two phones, each fetching a different build, are each
    // named in their fetch line, with the app once it is known, and each keeps the build it
    // fetched.
    void twoPhonesEachFetchADifferentBuild()
    {
        test::AdbServer adb;
        test::FakePhone pixel(adb);
        test::FakePhone galaxy(adb,
            { .model = "SM_G991B",
                .packages = { "com.example.other" },
                .uid = 10200,
                .versionName = "2.0",
                .versionCode = 7 });
        Lines lines;
        test::CapturedOutput console;
        test::StartedServer server(_served.path().toStdString(), lines.sink(), [](LocalServer &s) {
            s.setDeviceReversalEnabled(true);
            s.setDeviceTrackerTiming(quick);
        });
        const auto phoneOf = [&](const test::FakePhone &phone) {
            for (const PhoneState &each : server->phones()) {
                if (each.serial == phone.serial())
                    return each;
            }
            return PhoneState {};
        };
        QCOMPARE(server->phones().size(), size_t(2));
        QVERIFY(phoneOf(pixel).hostPort != phoneOf(galaxy).hostPort);

        server->buildCompleted(1, { "systems.json" });
        QTRY_VERIFY(server->phones().size() == 2);
        QCOMPARE(pixel.fetch("/systems.json"), std::string("fetched 200"));
        const QRegularExpression pixelFirst(
            QStringLiteral("^📲 Pixel 7 fetched the new build \\d+\\.\\d s after it was ready "
                           "\\(systems\\.json\\) by okhttp/4\\.12\\.0$"));
        QTRY_VERIFY_WITH_TIMEOUT(lines.anyMatches(pixelFirst), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(phoneOf(pixel).app.has_value(), 10000);

        server->buildCompleted(2, { "systems.json", "alpha/x.vyr" });
        QCOMPARE(galaxy.fetch("/systems.json"), std::string("fetched 200"));
        QTRY_VERIFY_WITH_TIMEOUT(phoneOf(galaxy).app.has_value(), 10000);
        QCOMPARE(phoneOf(galaxy).app->packages, std::vector<std::string> { "com.example.other" });
        QCOMPARE(phoneOf(galaxy).fetchedBuild, 2);
        QCOMPARE(phoneOf(pixel).fetchedBuild, 1);
        QVERIFY(!lines.startingWith("📲 SM G991B fetched the new build ").empty());
        QVERIFY(!lines
                     .startingWith("📱 SM G991B (" + galaxy.serial()
                         + "): com.example.other 2.0 fetches the builds")
                     .empty());

        QCOMPARE(pixel.fetch("/systems.json"), std::string("fetched 200"));
        const QRegularExpression pixelSecond(
            QStringLiteral("^📲 Pixel 7 fetched the new build \\d+\\.\\d s after it was ready "
                           "\\(systems\\.json, then 1 "
                           "changed file\\) with com\\.example\\.app 1\\.4\\.2$"));
        QTRY_VERIFY_WITH_TIMEOUT(lines.anyMatches(pixelSecond), 5000);
        QCOMPARE(phoneOf(pixel).fetchedBuild, 2);
        server->stopServer();
    }
};

QTEST_GUILESS_MAIN(TestLocalServerPhones)
#include "test_local_server_phones.moc"
