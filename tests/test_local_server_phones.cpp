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

// Lines of the phones' apps, from the readers' threads.
class PhoneLines
{
public:
    PhoneLogSink sink()
    {
        return [this](const std::vector<PhoneLogLine> &lines) {
            std::lock_guard lock(_mutex);
            _lines.insert(_lines.end(), lines.begin(), lines.end());
        };
    }
    // "LEVEL/TAG: text" of each line so far.
    QStringList shown() const
    {
        std::lock_guard lock(_mutex);
        QStringList shown;
        for (const PhoneLogLine &line : _lines)
            shown << QString::fromStdString(
                std::string(1, line.level) + "/" + line.tag + ": " + line.text);
        return shown;
    }
    std::vector<PhoneLogLine> all() const
    {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    mutable std::mutex _mutex;
    std::vector<PhoneLogLine> _lines;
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

    // The app's log from the moment it was found: its lines, through a restart of the app (by
    // uid, or by following its new pid where logcat lacks --uid), a crash line per crash, and
    // what the phone sends made harmless.
    void theAppsLog_data()
    {
        QTest::addColumn<bool>("logcatUid");
        QTest::newRow("by uid") << true;
        QTest::newRow("by pid, where logcat lacks --uid") << false;
    }

    void theAppsLog()
    {
        QFETCH(bool, logcatUid);
        test::AdbServer adb;
        test::FakePhone phone(adb, { .logcatUid = logcatUid });
        Lines lines;
        PhoneLines phoneLines;
        test::CapturedOutput console;
        test::StartedServer server(_served.path().toStdString(), lines.sink(), [&](LocalServer &s) {
            s.setDeviceReversalEnabled(true);
            s.setDeviceTrackerTiming(quick);
            s.setPhoneLogSink(phoneLines.sink(), PhoneLogTiming { 200ms, 200ms });
        });
        // The phone's clock is read to the second: a line from an earlier second is history.
        phone.log("I", "Early", "before the app was found");
        QTest::qWait(1100);
        QCOMPARE(phone.fetch("/systems.json"), std::string("fetched 200"));
        const std::string logcat = phone.waitForEvent("logcat ");
        QVERIFY2(logcat.find(logcatUid ? "--uid=10123" : "--pid=4000") != std::string::npos,
            logcat.c_str());
        QVERIFY2(logcat.find("-T ") != std::string::npos, logcat.c_str());
        QVERIFY(logcat.find("-b main,system,crash") != std::string::npos);

        phone.log("I", "Catalogue", "loaded 3 systems");
        QTRY_COMPARE_WITH_TIMEOUT(phoneLines.shown(),
            QStringList { QStringLiteral("I/Catalogue: loaded 3 systems") }, 10000);
        QCOMPARE(phoneLines.all().front().serial, phone.serial());
        QCOMPARE(phoneLines.all().front().pid, 4000);

        QCOMPARE(phone.restart(), 4001);
        if (!logcatUid)
            QVERIFY(!phone.waitForEvent("logcat ").empty());
        phone.log("W", "Catalogue", "star_drift: \\x1b[31mred\\x07 <b>bold</b> \\xc2\\x9b2J");
        QTRY_COMPARE_WITH_TIMEOUT(phoneLines.shown().size(), 2, 10000);
        QCOMPARE(phoneLines.shown().back(),
            QStringLiteral("W/Catalogue: star_drift: ?[31mred? <b>bold</b> ?2J"));
        QCOMPARE(phoneLines.all().back().pid, 4001);

        phone.log("D", "Long", std::string(5000, 'x'));
        QTRY_COMPARE_WITH_TIMEOUT(phoneLines.shown().size(), 3, 10000);
        QCOMPARE(phoneLines.all().back().text, std::string(4096, 'x'));

        phone.crash();
        QTRY_VERIFY_WITH_TIMEOUT(!lines.startingWith("💥").empty(), 10000);
        QCOMPARE(lines.startingWith("💥"),
            std::string("💥 Pixel 7: com.example.app crashed: java.lang.IllegalStateException: "
                        "star_drift has no resources (the phone log has the trace)"));
        phone.crash(/*native=*/true);
        QTRY_COMPARE_WITH_TIMEOUT(lines.startingWith("💥 Pixel 7: com.example.app crashed: signal"),
            std::string("💥 Pixel 7: com.example.app crashed: signal 11 (SIGSEGV), code 1 "
                        "(SEGV_MAPERR), fault addr 0x0 (the phone log has the trace)"),
            10000);
        const std::vector<std::string> all = lines.all();
        QCOMPARE(std::count_if(all.begin(), all.end(),
                     [](const std::string &line) { return line.starts_with("💥"); }),
            2);
        // The log starts where the app was found: nothing earlier is replayed.
        QVERIFY(!phoneLines.shown().join(u'\n').contains(QStringLiteral("before the app")));
        server->stopServer();
    }

    // A phone whose app is older than a system asks for gets one warning per phone, system and
    // version; an equal or newer app, or a version that is not dotted numbers, none.
    void appOlderThanASystemAsksFor()
    {
        QTemporaryDir served;
        QFile catalogue(served.path() + QStringLiteral("/systems.json"));
        QVERIFY(catalogue.open(QIODevice::WriteOnly));
        catalogue.write(R"([
  { "id": 1, "name": "Star Drift", "min_app_version": "1.5", "path": "star_drift" },
  { "id": 2, "name": "Ashen", "min_app_version": "1.4.2.0", "path": "ashen_realms" },
  { "id": 3, "name": "Beta", "min_app_version": "2.0-beta", "path": "beta" },
  { "id": 4, "name": "Old", "min_app_version": "1.3.9", "path": "old" }
])");
        catalogue.close();
        test::AdbServer adb;
        test::FakePhone phone(adb);
        Lines lines;
        test::CapturedOutput console;
        test::StartedServer server(served.path().toStdString(), lines.sink(), [](LocalServer &s) {
            s.setDeviceReversalEnabled(true);
            s.setDeviceTrackerTiming(quick);
        });
        QCOMPARE(phone.fetch("/systems.json"), std::string("fetched 200"));
        const std::string warning
            = "⚠️ Pixel 7 runs com.example.app 1.4.2, but star_drift asks for "
              "app version 1.5 or later (min_app_version)";
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(lines.startingWith("⚠️")),
            QString::fromStdString(warning), 10000);
        // A build says it again only if it still applies and was not said: it was.
        server->buildCompleted(1, { "systems.json" });
        QCOMPARE(phone.fetch("/systems.json"), std::string("fetched 200"));
        QTRY_VERIFY_WITH_TIMEOUT(!lines.startingWith("📲").empty(), 10000);
        const std::vector<std::string> all = lines.all();
        QCOMPARE(std::count_if(all.begin(), all.end(),
                     [](const std::string &line) { return line.starts_with("⚠️"); }),
            1);
        server->stopServer();
    }

    // A phone whose sockets adb's shell may not read (Android 9 and older) names no app; the
    // settings' "appPackage" names it instead.
    void appPackageNamesTheApp_data()
    {
        QTest::addColumn<bool>("named");
        QTest::newRow("without appPackage") << false;
        QTest::newRow("with appPackage") << true;
    }

    void appPackageNamesTheApp()
    {
        QFETCH(bool, named);
        test::AdbServer adb;
        test::FakePhone phone(adb, { .readableSockets = false });
        Lines lines;
        test::CapturedOutput console;
        test::StartedServer server(_served.path().toStdString(), lines.sink(), [&](LocalServer &s) {
            s.setDeviceReversalEnabled(true);
            s.setDeviceTrackerTiming(quick);
            if (named)
                s.setAppPackage("com.example.app");
        });
        QCOMPARE(phone.fetch("/systems.json"), std::string("fetched 200"));
        const std::string found
            = "📱 Pixel 7 (" + phone.serial() + "): com.example.app 1.4.2 fetches the builds";
        if (named) {
            QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(lines.startingWith("📱")),
                QString::fromStdString(found), 10000);
            QCOMPARE(server->phones().at(0).app->uid, 10123);
        } else {
            // A bounded look: the finder has read the sockets by the time a second request,
            // which tries again, is answered.
            QTest::qWait(300);
            QCOMPARE(phone.fetch("/systems.json"), std::string("fetched 200"));
            QTest::qWait(300);
            QCOMPARE(QString::fromStdString(lines.startingWith("📱")), QString());
        }
        server->stopServer();
    }

    // `vyrkeep serve --app-log` prints the app's lines; `dev` shares the option and the printer.
    void serveWithAppLog()
    {
        test::AdbServer adb;
        test::FakePhone phone(adb);
        QProcess serve;
        serve.start(QStringLiteral(VYR_CLI_PATH),
            { QStringLiteral("serve"), _served.path(), QStringLiteral("--port"),
                QStringLiteral("0"), QStringLiteral("--app-log") });
        QVERIFY(serve.waitForStarted());
        QString output;
        const auto waitFor = [&](const QString &text) {
            QDeadlineTimer deadline(15000);
            while (!output.contains(text) && !deadline.hasExpired()) {
                serve.waitForReadyRead(200);
                output += QString::fromUtf8(serve.readAllStandardOutput());
            }
            return output.contains(text);
        };
        QVERIFY2(waitFor(QStringLiteral("🚀 Local server started")), qPrintable(output));
        QCOMPARE(phone.fetch("/systems.json"), std::string("fetched 200"));
        QVERIFY2(waitFor(QStringLiteral("fetches the builds")), qPrintable(output));
        QVERIFY(!phone.waitForEvent("logcat ").empty());
        phone.log("E", "Catalogue", "star_drift: bad \\x1b[2J");
        // One phone: the line does not name it; not a terminal: no colour.
        QVERIFY2(
            waitFor(QStringLiteral("\nE/Catalogue: star_drift: bad ?[2J\n")), qPrintable(output));
        serve.terminate();
        QVERIFY(serve.waitForFinished(10000));
        QCOMPARE(serve.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLocalServerPhones)
#include "test_local_server_phones.moc"
