#include <algorithm>
#include <mutex>

#include <QtTest>

#include "local_server.h"
#include "test_console.h"
#include "test_fake_adb.h"
#include "test_started_server.h"

using namespace vyr;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Lines and device lists come from the tracker's thread.
class Recorder
{
public:
    // Both sinks capture this, so the recorder must outlive the server that calls them.
    LogSink logSink()
    {
        return [this](const std::string &line) {
            std::lock_guard lock(_mutex);
            _lines << QString::fromStdString(line);
        };
    }
    // Log lines pile up, but a new device line replaces the one before, so a test sees the latest
    // state alone.
    DeviceListSink deviceSink()
    {
        return [this](const std::vector<DeviceStatus> &devices) {
            std::lock_guard lock(_mutex);
            _deviceLine = QString::fromStdString(deviceListLine(devices));
        };
    }
    QString lines() const
    {
        std::lock_guard lock(_mutex);
        return _lines.join(u'\n');
    }
    QString deviceLine() const
    {
        std::lock_guard lock(_mutex);
        return _deviceLine;
    }

private:
    // Mutable, so that the const readers can lock it too.
    mutable std::mutex _mutex;
    QStringList _lines;
    QString _deviceLine;
};

// Each reversal must lead to the port of the phone's own listener, which differs from the main
// one.
QString joinedSerials(const std::vector<std::string> &reversals, const LocalServer &server)
{
    QStringList serials;
    const std::vector<PhoneState> phones = server.phones();
    for (const std::string &line : reversals) {
        // The serial may hold blanks: the port words come last.
        QStringList words = QString::fromStdString(line).split(u' ');
        while (words.size() > 3)
            words[0] += u' ' + words.takeAt(1);
        const auto phone = std::find_if(phones.begin(), phones.end(), [&](const PhoneState &each) {
            return QString::fromStdString(each.serial) == words[0];
        });
        if (words.size() == 3 && words[1] == u"tcp:9090" && phone != phones.end()
            && phone->hostPort != server.port()
            && words[2] == u"tcp:"_s + QString::number(phone->hostPort))
            serials << words[0];
        else
            serials << u"unexpected: "_s + QString::fromStdString(line);
    }
    serials.sort();
    return serials.join(u',');
}

// A device that stays offline gets its advice after 1.5 s; unsettled devices are listed every
// 50 ms at first.
const DeviceTrackerTiming quick { 200ms, 200ms, 50ms, 400ms, 10s, 1500ms, 50ms };

// The two cover both ways to name a device: with a model it shows as "Pixel 7 (R58M12ABCDE)", the
// underscore turned into a space, and without one as the bare serial.
const QString pixel = u"R58M12ABCDE|device|Pixel_7"_s;
const QString emulator = u"emulator-5554|device|"_s;

// One row of followsTheDevices.
struct TrackerCase
{
    bool deviceReversal = true;
    bool knowsTrackDevices = true;
    // Without, `adb reverse --list` prints nothing (an adb that lacks it).
    bool listsReversals = true;
    // "SERIAL|STATE|MODEL" each.
    QStringList initial;
    // "plug|SERIAL|STATE|MODEL" (listed offline for 60 ms first, as adb does), "plugslow|…"
    // (offline for 500 ms first), "plugfailing|…" (its reversal fails), "unplug|SERIAL",
    // "set|SERIAL|STATE" (offline to unauthorized goes unannounced on the stream),
    // "replug|SERIAL" (faster than any listing), "restart" (`adb kill-server`), "repeat" (the
    // stream repeats its list, then the step waits for ten repeats), "wait" (three checks),
    // "take|SERIAL|PORT" (another program reverses the device's port 9090 to its PORT).
    QStringList steps;
    // One entry for the start, then one per step; "@port" is the server's port.
    QStringList reversed;
    QStringList lines;
    QStringList deviceLines;
    // How many times `adb track-devices` is started.
    int trackDevicesStreams = 1;
    // How many times `adb reverse --list` runs in all, when given.
    std::optional<int> reverseLists = {};
    QString stopConsole;
    // The reversals that the stop leaves: another program's.
    std::vector<std::string> leftAfterStop = {};
};

} // namespace

Q_DECLARE_METATYPE(TrackerCase)

class TestLocalServerDeviceTracker : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    // Each row starts the server over the fake adb's devices, changes them step by step and
    // stops it. After the start and after each step: the serials whose port 9090 reaches the
    // server, the log lines since the start, and the device line. The stop must leave no
    // reversal and no adb process, and the tracker itself never writes on the console.
    void followsTheDevices_data()
    {
        QTest::addColumn<TrackerCase>("row");

        const QString pixelLine = u"📱 Pixel 7 (R58M12ABCDE)"_s;
        const QString connected = u" connected: tcp:9090 → tcp:@port reversed"_s;
        const QString stopOne = u"🛑 adb reverse tcp:9090 removed\n🛑 Server stopped.\n"_s;

        QTest::newRow("plug in, then unplug") << TrackerCase {
            .initial = { pixel },
            .steps = { u"plug|emulator-5554|device|"_s, u"unplug|emulator-5554"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE,emulator-5554"_s, u"R58M12ABCDE"_s },
            .lines = { QString(), u"📱 emulator-5554"_s + connected,
                u"📱 emulator-5554"_s + connected + u"\n📱 emulator-5554 disconnected"_s },
            .deviceLines = { pixelLine, pixelLine + u" · emulator-5554"_s, pixelLine },
            .stopConsole = stopOne,
        };
        QTest::newRow("unplug and replug within 200 ms") << TrackerCase {
            .initial = { pixel },
            .steps = { u"replug|R58M12ABCDE"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE"_s },
            .lines = { QString(),
                u"📱 Pixel 7 (R58M12ABCDE) had lost its reversal: tcp:9090 → tcp:@port "
                "reversed again"_s },
            .deviceLines = { pixelLine, pixelLine },
            .stopConsole = stopOne,
        };
        const QString waiting = u"📱 ZX1 is waiting for permission: unlock it and tap Allow under "
                                "\"Allow USB debugging?\""_s;
        QTest::newRow("unauthorized, then allowed") << TrackerCase {
            .initial = { pixel },
            .steps = { u"plug|ZX1|unauthorized|moto_g"_s, u"set|ZX1|device"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE"_s, u"R58M12ABCDE,ZX1"_s },
            .lines = { QString(), waiting, waiting + u"\n📱 moto g (ZX1)"_s + connected },
            .deviceLines = { pixelLine, pixelLine + u" · ZX1: allow USB debugging"_s,
                pixelLine + u" · moto g (ZX1)"_s },
            .stopConsole = u"🛑 adb reverse tcp:9090 removed from R58M12ABCDE\n🛑 adb reverse "
                           "tcp:9090 removed from ZX1\n🛑 Server stopped.\n"_s,
        };
        const QString noPermission
            = u"📱 0123 cannot be used: no permission for its USB device. Add a udev rule for it "
              "(on Debian the package android-sdk-platform-tools-common has one) and add "
              "yourself to the plugdev group, then plug it in again"_s;
        QTest::newRow("no permissions, then offline") << TrackerCase {
            .initial = { pixel },
            .steps = { u"plug|0123|no permissions (user in plugdev group); see "
                       "[http://developer.android.com/tools/device.html]|"_s,
                u"set|R58M12ABCDE|offline"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE"_s, QString() },
            .lines = { QString(), noPermission,
                noPermission
                    + u"\n📱 Pixel 7 (R58M12ABCDE) is offline: unplug its cable and plug it "
                      "in again"_s },
            .deviceLines = { pixelLine, pixelLine + u" · 0123: no USB permission"_s,
                pixelLine + u": offline · 0123: no USB permission"_s },
            .stopConsole = u"🛑 Server stopped.\n"_s,
        };
        QTest::newRow("two devices") << TrackerCase {
            .initial = { pixel, emulator },
            .steps = {},
            .reversed = { u"R58M12ABCDE,emulator-5554"_s },
            .lines = { QString() },
            .deviceLines = { pixelLine + u" · emulator-5554"_s },
            .stopConsole = u"🛑 adb reverse tcp:9090 removed from R58M12ABCDE\n🛑 adb reverse "
                           "tcp:9090 removed from emulator-5554\n🛑 Server stopped.\n"_s,
        };
        QTest::newRow("adb server restart") << TrackerCase {
            .initial = { pixel },
            .steps = { u"restart"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE"_s },
            .lines = { QString(),
                u"📱 Pixel 7 (R58M12ABCDE) had lost its reversal: tcp:9090 → tcp:@port "
                "reversed again"_s },
            .deviceLines = { pixelLine, pixelLine },
            .trackDevicesStreams = 2,
            .stopConsole = stopOne,
        };
        QTest::newRow("a reversal that fails is said once") << TrackerCase {
            .initial = { pixel },
            .steps = { u"plugfailing|emulator-5554|device|"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE"_s },
            .lines = { QString(), u"⚠️ adb reverse failed: emulator-5554: error: closed"_s },
            .deviceLines = { pixelLine, pixelLine + u" · emulator-5554: adb reverse failed"_s },
            .stopConsole
            = u"🛑 adb reverse tcp:9090 removed from R58M12ABCDE\n🛑 Server stopped.\n"_s,
        };
        QTest::newRow("stop removes every reversal") << TrackerCase {
            .initial = { pixel, emulator },
            .steps = { u"plug|ZX1|device|"_s },
            .reversed = { u"R58M12ABCDE,emulator-5554"_s, u"R58M12ABCDE,ZX1,emulator-5554"_s },
            .lines = { QString(), u"📱 ZX1"_s + connected },
            .deviceLines
            = { pixelLine + u" · emulator-5554"_s, pixelLine + u" · emulator-5554 · ZX1"_s },
            .stopConsole = u"🛑 adb reverse tcp:9090 removed from R58M12ABCDE\n🛑 adb reverse "
                           "tcp:9090 removed from emulator-5554\n🛑 adb reverse tcp:9090 removed "
                           "from ZX1\n🛑 Server stopped.\n"_s,
        };
        // adb lists every new device offline for a moment: no advice unless it stays offline.
        QTest::newRow("offline for a moment, then ready") << TrackerCase {
            .initial = { pixel },
            .steps = { u"plugslow|emulator-5554|device|"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE,emulator-5554"_s },
            .lines = { QString(), u"📱 emulator-5554"_s + connected },
            .deviceLines = { pixelLine, pixelLine + u" · emulator-5554"_s },
            .stopConsole = u"🛑 adb reverse tcp:9090 removed from R58M12ABCDE\n🛑 adb reverse "
                           "tcp:9090 removed from emulator-5554\n🛑 Server stopped.\n"_s,
        };
        const QString offline = u"📱 0123 is offline: unplug its cable and plug it in again"_s;
        QTest::newRow("stays offline, then repeated lists") << TrackerCase {
            .initial = { pixel },
            .steps = { u"plug|0123|offline|"_s, u"repeat"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE"_s, u"R58M12ABCDE"_s },
            .lines = { QString(), offline, offline },
            .deviceLines
            = { pixelLine, pixelLine + u" · 0123: offline"_s, pixelLine + u" · 0123: offline"_s },
            .stopConsole
            = u"🛑 adb reverse tcp:9090 removed from R58M12ABCDE\n🛑 Server stopped.\n"_s,
        };
        // The stream never says that ZX1 went from offline to unauthorized: the short poll of
        // `adb devices -l` does.
        const QString zx1Offline = u"📱 ZX1 is offline: unplug its cable and plug it in again"_s;
        QTest::newRow("offline, then waiting for permission unannounced") << TrackerCase {
            .initial = { pixel },
            .steps
            = { u"plug|ZX1|offline|moto_g"_s, u"set|ZX1|unauthorized"_s, u"set|ZX1|device"_s },
            .reversed
            = { u"R58M12ABCDE"_s, u"R58M12ABCDE"_s, u"R58M12ABCDE"_s, u"R58M12ABCDE,ZX1"_s },
            .lines = { QString(), zx1Offline, zx1Offline + u"\n"_s + waiting,
                zx1Offline + u"\n"_s + waiting + u"\n📱 moto g (ZX1)"_s + connected },
            .deviceLines = { pixelLine, pixelLine + u" · ZX1: offline"_s,
                pixelLine + u" · ZX1: allow USB debugging"_s, pixelLine + u" · moto g (ZX1)"_s },
            .stopConsole = u"🛑 adb reverse tcp:9090 removed from R58M12ABCDE\n🛑 adb reverse "
                           "tcp:9090 removed from ZX1\n🛑 Server stopped.\n"_s,
        };
        // Said once; then the device's list is not read again, since it cannot tell a lost
        // reversal from one in place.
        QTest::newRow("reverse --list that prints nothing") << TrackerCase {
            .listsReversals = false,
            .initial = { pixel },
            .steps = { u"wait"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE"_s },
            .lines = { u"📱 Pixel 7 (R58M12ABCDE) had lost its reversal: tcp:9090 → tcp:@port "
                       "reversed again"_s,
                u"📱 Pixel 7 (R58M12ABCDE) had lost its reversal: tcp:9090 → tcp:@port "
                "reversed again"_s },
            .deviceLines = { pixelLine, pixelLine },
            // Two at the first check, one at the stop (whose is port 9090 now?).
            .reverseLists = 3,
            .stopConsole = stopOne,
        };
        // Taken back once; taken again within a minute, it is left to the other program, also
        // by the stop.
        const QString took = u"📱 Pixel 7 (R58M12ABCDE): another program took its port 9090 (now "
                             "tcp:9090 → tcp:@port)"_s;
        QTest::newRow("another program takes the port") << TrackerCase {
            .initial = { pixel },
            .steps = { u"take|R58M12ABCDE|8081"_s, u"take|R58M12ABCDE|8082"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE"_s,
                u"unexpected: R58M12ABCDE tcp:9090 tcp:8082"_s },
            .lines = { QString(), took + u"; the tool takes it back"_s,
                took + u"; the tool takes it back\n"_s + took
                    + u"; it was taken again within a minute, so the tool leaves it to that "
                      "program until the phone is plugged in again or the server restarts"_s },
            .deviceLines
            = { pixelLine, pixelLine, pixelLine + u": port 9090 held by another program"_s },
            .stopConsole = u"🛑 Server stopped.\n"_s,
            .leftAfterStop = { "R58M12ABCDE tcp:9090 tcp:8082" },
        };
        // Android 11's wireless debugging names a device with blanks and parentheses.
        const QString wifi = u"adb-R58M12ABCDE-jr888A (2)._adb-tls-connect._tcp"_s;
        QTest::newRow("a Wi-Fi serial with blanks") << TrackerCase {
            .initial = { pixel },
            .steps = { u"plug|"_s + wifi + u"|device|Pixel_7a"_s, u"unplug|"_s + wifi },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE,"_s + wifi, u"R58M12ABCDE"_s },
            .lines = { QString(), u"📱 Pixel 7a ("_s + wifi + u")"_s + connected,
                u"📱 Pixel 7a ("_s + wifi + u")"_s + connected + u"\n📱 Pixel 7a ("_s + wifi
                    + u") disconnected"_s },
            .deviceLines = { pixelLine, pixelLine + u" · Pixel 7a ("_s + wifi + u")"_s, pixelLine },
            .stopConsole = stopOne,
        };
        QTest::newRow("--no-device") << TrackerCase {
            .deviceReversal = false,
            .initial = { pixel },
            .steps = { u"plug|emulator-5554|device|"_s },
            .reversed = { QString(), QString() },
            .lines = { QString(), QString() },
            .deviceLines = { QString(), QString() },
            .trackDevicesStreams = 0,
            .stopConsole = u"🛑 Server stopped.\n"_s,
        };
        QTest::newRow("no track-devices: polling") << TrackerCase {
            .knowsTrackDevices = false,
            .initial = { pixel },
            .steps = { u"plug|emulator-5554|device|"_s, u"unplug|emulator-5554"_s },
            .reversed = { u"R58M12ABCDE"_s, u"R58M12ABCDE,emulator-5554"_s, u"R58M12ABCDE"_s },
            .lines = { QString(), u"📱 emulator-5554"_s + connected,
                u"📱 emulator-5554"_s + connected + u"\n📱 emulator-5554 disconnected"_s },
            .deviceLines = { pixelLine, pixelLine + u" · emulator-5554"_s, pixelLine },
            .stopConsole = stopOne,
        };
    }

    void followsTheDevices()
    {
        QFETCH(TrackerCase, row);

        test::FakeAdb fake(row.knowsTrackDevices);
        std::vector<test::FakeAdb::Device> devices;
        auto deviceOf = [](const QString &text) {
            const QStringList parts = text.split(u'|');
            return test::FakeAdb::Device { parts.value(0).toStdString(),
                parts.value(1).toStdString(), parts.value(2).toStdString() };
        };
        for (const QString &device : row.initial)
            devices.push_back(deviceOf(device));
        fake.setDevices(devices);
        fake.setListsReversals(row.listsReversals);

        Recorder recorder;
        test::StartedServer server = [&] {
            // The start's own console lines are not the tracker's.
            test::CapturedOutput startOutput;
            return test::StartedServer(
                _dir.path().toStdString(), recorder.logSink(), [&](LocalServer &started) {
                    started.setDeviceReversalEnabled(row.deviceReversal);
                    started.setDeviceTrackerTiming(quick);
                    started.setDeviceListSink(recorder.deviceSink());
                });
        }();
        // A line names the phone's own port, whose number the test does not know beforehand.
        const QRegularExpression devicePort(u"tcp:9090 → tcp:\\d+"_s);
        const auto linesSeen
            = [&] { return recorder.lines().replace(devicePort, u"tcp:9090 → tcp:@port"_s); };

        test::CapturedOutput quiet;
        for (qsizetype step = 0; step <= row.steps.size(); ++step) {
            if (step > 0) {
                const QStringList parts = row.steps[step - 1].split(u'|');
                const QString op = parts[0];
                const std::string serial = parts.value(1).toStdString();
                auto found = std::find_if(devices.begin(), devices.end(),
                    [&](const test::FakeAdb::Device &device) { return device.serial == serial; });
                if (op == u"plugfailing")
                    fake.setFailingSerials({ serial });
                if (op == u"plugslow")
                    fake.setOfflineFirst(500ms);
                if (op == u"plug" || op == u"plugfailing" || op == u"plugslow") {
                    devices.push_back(deviceOf(row.steps[step - 1].section(u'|', 1)));
                } else if (op == u"unplug") {
                    // adb lists the device as gone before its reversals are: a check in
                    // between must not take the reversal for one that was lost.
                    devices.erase(found);
                    fake.setDevices(devices);
                    fake.replug(serial);
                } else if (op == u"set") {
                    found->state = parts[2].toStdString();
                    fake.setDevices(devices);
                    if (found->state != "device")
                        fake.replug(serial);
                } else if (op == u"replug") {
                    fake.replug(serial);
                } else if (op == u"restart") {
                    fake.restartServer();
                } else if (op == u"take") {
                    fake.takePort(serial, parts[2].toInt());
                }
                fake.setDevices(devices);
                if (op == u"wait")
                    QTest::qWait(3 * int(quick.checkInterval.count()));
                if (op == u"repeat") {
                    fake.setRepeatingLists(true);
                    QTRY_VERIFY_WITH_TIMEOUT(fake.repeatedLists() >= 10, 10000);
                }
            }
            QTRY_COMPARE_WITH_TIMEOUT(
                joinedSerials(fake.reversals(), *server), row.reversed[step], 5000);
            QTRY_COMPARE_WITH_TIMEOUT(linesSeen(), row.lines[step], 5000);
            QTRY_COMPARE_WITH_TIMEOUT(recorder.deviceLine(), row.deviceLines[step], 5000);
        }
        if (!row.deviceReversal) {
            // Nothing to wait for when nothing may happen: a bounded look at three check
            // intervals.
            QTest::qWait(3 * int(quick.checkInterval.count()));
            QCOMPARE(fake.calls().size(), size_t(0));
        }
        const auto streamsStarted = [&] {
            const auto calls = fake.calls();
            return std::count_if(calls.begin(), calls.end(), [](const auto &call) {
                return call == std::vector<std::string> { "track-devices" };
            });
        };
        // The check may put a lost reversal back before the ended stream has started again:
        // the stop waits for the stream's start (after its back-off).
        QTRY_COMPARE_WITH_TIMEOUT(streamsStarted(), row.trackDevicesStreams, 5000);
        QCOMPARE(QString::fromStdString(quiet.standardOutput()), QString());

        test::CapturedOutput stopOutput;
        server->stopServer();
        QCOMPARE(QString::fromStdString(stopOutput.standardOutput()), row.stopConsole);
        QCOMPARE(fake.reversals(), row.leftAfterStop);
        QCOMPARE(fake.runningProcesses(), std::vector<int> {});
        QCOMPARE(fake.pkexecCalls(), 0);
        const auto calls = fake.calls();
        QCOMPARE(streamsStarted(), row.trackDevicesStreams);
        if (row.reverseLists) {
            QCOMPARE(std::count_if(calls.begin(), calls.end(),
                         [](const auto &call) {
                             return call.size() == 4 && call[2] == "reverse" && call[3] == "--list";
                         }),
                *row.reverseLists);
        }
        // Devices that come later are reversed as the user, each by its serial.
        for (const auto &call : calls) {
            if (call.size() >= 4 && call[0] == "-s" && call[2] == "reverse" && call[3] != "--list"
                && call[3] != "--remove")
                QCOMPARE(call.size(), size_t(5));
        }
    }
};

QTEST_GUILESS_MAIN(TestLocalServerDeviceTracker)
#include "test_local_server_device_tracker.moc"
