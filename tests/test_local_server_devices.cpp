#include <QtTest>

#include "local_server_devices.h"
#include "platform.h"

using namespace vyr;
using namespace Qt::StringLiterals;

namespace {

QString listText(const std::vector<AdbDevice> &devices)
{
    QStringList parts;
    for (const AdbDevice &device : devices)
        parts << QString::fromStdString(device.serial + "=" + device.state);
    return parts.join(u',');
}

} // namespace

class TestLocalServerDevices : public QObject
{
    Q_OBJECT

private slots:
    // The stream arrives in pieces of any size; a list counts only once its block is whole.
    void trackDevicesStream_data()
    {
        QTest::addColumn<QStringList>("pieces");
        // The lists completed after each piece, ";" between lists.
        QTest::addColumn<QStringList>("lists");
        QTest::newRow("one block") << QStringList { u"0018R58M\tdevice\nZX1\toffline\n"_s }
                                   << QStringList { u"R58M=device,ZX1=offline"_s };
        QTest::newRow("an empty list") << QStringList { u"0000"_s } << QStringList { QString() };
        QTest::newRow("split inside the length and the body")
            << QStringList { u"00"_s, u"0cR58M\tdev"_s, u"ice\n0000"_s }
            << QStringList { u"<none>"_s, u"<none>"_s, u"R58M=device;"_s };
        QTest::newRow("two blocks at once, upper-case hex") << QStringList {
            u"000CR58M\tdevice\n0010R58M\tunauthorized\n"_s.replace(u"0010"_s, u"0012"_s)
        } << QStringList { u"R58M=device;R58M=unauthorized"_s };
    }

    void trackDevicesStream()
    {
        QFETCH(QStringList, pieces);
        QFETCH(QStringList, lists);
        TrackDevicesReader reader;
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            QStringList completed;
            for (const auto &list : reader.feed(pieces[i].toStdString()))
                completed << listText(list);
            QCOMPARE(completed.isEmpty() ? u"<none>"_s : completed.join(u';'), lists[i]);
        }
    }

    void trackDevicesRefusesOtherOutput()
    {
        TrackDevicesReader reader;
        try {
            reader.feed("List of devices attached\n");
            QFAIL("no error");
        } catch (const Error &error) {
            QCOMPARE(std::string(error.what()),
                std::string("cannot read adb track-devices: expected four hex digits, got "
                            "\"List\""));
        }
    }

    void modelsAndReversals()
    {
        const auto models = parseAdbDeviceModels(
            "List of devices attached\n"
            "R58M12ABCDE            device usb:1-1 product:panther model:Pixel_7 device:panther "
            "transport_id:1\n"
            "ZX1                    unauthorized usb:1-2 transport_id:2\n"
            "emulator-5554          device product:sdk_gphone64 model:sdk_gphone64_x86_64 "
            "device:emu64x transport_id:3\n\n");
        QCOMPARE(models,
            (std::map<std::string, std::string> {
                { "R58M12ABCDE", "Pixel 7" }, { "emulator-5554", "sdk gphone64 x86 64" } }));

        QVERIFY(listsReversal("host-19 tcp:9090 tcp:8080\n", 8080));
        QVERIFY(listsReversal("UsbFfs tcp:5000 tcp:5000\r\nUsbFfs tcp:9090 tcp:9090\r\n", 9090));
        QVERIFY(!listsReversal("host-19 tcp:9090 tcp:9091\n", 9090));
        QVERIFY(!listsReversal("", 9090));
    }

    // What the window shows and what each change writes to the log.
    void texts()
    {
        const DeviceStatus pixel { "R58M", "device", "Pixel 7", true, false };
        const DeviceStatus failed { "emulator-5554", "device", "", false, true };
        const DeviceStatus waiting { "ZX1", "unauthorized", "", false, false };
        const DeviceStatus noPermission { "0123", "no", "", false, false };
        QCOMPARE(deviceListLine({}), std::string("No device attached"));
        QCOMPARE(deviceListLine({ pixel, failed, waiting, noPermission }),
            std::string("📱 Pixel 7 (R58M) · emulator-5554: adb reverse failed · ZX1: allow USB "
                        "debugging · 0123: no USB permission"));
        QCOMPARE(deviceReversedLine(pixel, 9090),
            std::string("📱 Pixel 7 (R58M) connected: tcp:9090 → tcp:9090 reversed"));
        QCOMPARE(deviceGoneLine(pixel), std::string("📱 Pixel 7 (R58M) disconnected"));
        QCOMPARE(deviceReverseFailedLine(failed, "error: closed\n"),
            std::string("⚠️ adb reverse failed: emulator-5554: error: closed"));
        QCOMPARE(deviceAttentionLine(pixel), std::nullopt);
        QCOMPARE(deviceAttentionLine({ "X", "authorizing", "", false, false }), std::nullopt);
        QCOMPARE(deviceAttentionLine({ "X", "recovery", "", false, false }),
            std::optional<std::string>(
                "📱 X is in state \"recovery\": the preview reaches it once it is back to normal"));
    }
};

QTEST_GUILESS_MAIN(TestLocalServerDevices)
#include "test_local_server_devices.moc"
