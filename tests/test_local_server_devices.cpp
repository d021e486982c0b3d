/*
 * Checks the code that follows attached phones through adb: the parsers of its output, the fake
 * adb used in its place, the reading of phone logs and crashes, and the lines shown to the user.
 * Several slots are data driven: a _data slot fills a table and the slot of the same name runs
 * once per row. The parsers get literal text and are compared with literal results, while the two
 * fakeAdb slots start child processes named adb and so create a FakeAdb first. Device lists are
 * flattened to strings such as "R58M=device,ZX1=offline", so that one comparison covers serials,
 * states and order.
 */
#include <optional>

#include <QtTest>

#include "local_server_devices.h"
#include "local_server_phone_log.h"
#include "platform.h"
#include "platform_process.h"
#include "test_fake_adb.h"
#include "test_support.h"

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

// Runs adb by its bare name and collects what it printed, so a FakeAdb has to exist before the
// call. Both out parameters may be null, for callers that want the standard output or just the
// side effect.
QString runFake(const QStringList &arguments, int *exitCode = nullptr, QString *errors = nullptr)
{
    std::vector<std::string> words;
    for (const QString &argument : arguments)
        words.push_back(argument.toStdString());
    const ProcessResult result = runProcess("adb", words);
    if (exitCode)
        *exitCode = result.exitCode;
    if (errors)
        *errors = QString::fromStdString(result.standardError);
    return QString::fromStdString(result.standardOutput);
}

// Reads what the stream of `adb track-devices` wrote so far; yields every list it gave.
QStringList streamLists(ChildProcess &stream, TrackDevicesReader &reader, QStringList &lists)
{
    // Reading comes before takeOutput so that feed gets the newest bytes. Half a block stays in
    // the reader until the rest arrives, so repeated calls must pass the same reader.
    stream.readAvailable();
    for (const auto &list : reader.feed(stream.takeOutput()))
        lists << listText(list);
    // The return value is the whole history, not just the new lists, so a QTRY macro can call this
    // again and again and compare against everything seen so far.
    return lists;
}

std::vector<test::FakeAdb::Device> devicesOf(const QStringList &texts)
{
    std::vector<test::FakeAdb::Device> devices;
    for (const QString &text : texts) {
        const QStringList parts = text.split(u'|');
        // value() gives an empty string for a part that is missing, where an index past the end
        // would stop the test.
        devices.push_back({ parts.value(0).toStdString(), parts.value(1).toStdString(),
            parts.value(2).toStdString() });
    }
    return devices;
}

} // namespace

// The uids column of appUidsFromProcNet carries this type through Qt's meta-type system, in
// addColumn as well as in QFETCH.
Q_DECLARE_METATYPE(std::vector<int>)

class TestLocalServerDevices : public QObject
{
    Q_OBJECT

private slots:
    // The stream arrives in pieces of any size; a list counts only once its block is whole.
    void trackDevicesStream_data()
    {
        // The two columns run in parallel: lists[i] is what feeding pieces[i] completes, so a row
        // needs as many entries in one as in the other.
        QTest::addColumn<QStringList>("pieces");
        // The lists completed after each piece, ";" between lists.
        QTest::addColumn<QStringList>("lists");
        // A block is four hex digits of byte count, then that many bytes. 0018 is 24: 12 for
        // "R58M", tab, "device" and line feed, and 12 for the ZX1 line.
        QTest::newRow("one block") << QStringList { u"0018R58M\tdevice\nZX1\toffline\n"_s }
                                   << QStringList { u"R58M=device,ZX1=offline"_s };
        QTest::newRow("an empty list") << QStringList { u"0000"_s } << QStringList { QString() };
        // The first piece ends inside the length, the second inside the 12 bytes that 000c
        // announces. The third completes that block and adds 0000, an empty list; joining
        // "R58M=device" and "" with ";" leaves the semicolon at the end.
        QTest::newRow("split inside the length and the body")
            << QStringList { u"00"_s, u"0cR58M\tdev"_s, u"ice\n0000"_s }
            << QStringList { u"<none>"_s, u"<none>"_s, u"R58M=device;"_s };
        // The second length reaches the reader as 0012, which is 18: four for the serial, the tab,
        // twelve for "unauthorized" and the line feed.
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
            // The emptiness of the list is tested before joining, because a single empty device
            // list also joins to an empty string.
            QCOMPARE(completed.isEmpty() ? u"<none>"_s : completed.join(u';'), lists[i]);
        }
    }

    void trackDevicesRefusesOtherOutput()
    {
        // This heading belongs to `adb devices`, not to the stream. The reader takes the first
        // four bytes, "List", for a length, finds no hex digits and reports them in its error.
        TrackDevicesReader reader;
        QCOMPARE(test::errorOf([&] { reader.feed("List of devices attached\n"); }),
            QStringLiteral(
                "cannot read adb track-devices: expected four hex digits, got \"List\""));
    }

    void modelsAndReversals()
    {
        // The name comes from the model: field, with underscores turned into spaces. The
        // unauthorized ZX1 has no such field, so three devices give two map entries.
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

        // The port is looked for in the last column, this computer's end of the reversal: 8080 is
        // found in "tcp:9090 tcp:8080", but 9090 is not found in "tcp:9090 tcp:9091".
        QVERIFY(listsReversal("host-19 tcp:9090 tcp:8080\n", 8080));
        // A match may stand on a later line, and a carriage return before the line feed must not
        // become part of the port.
        QVERIFY(listsReversal("UsbFfs tcp:5000 tcp:5000\r\nUsbFfs tcp:9090 tcp:9090\r\n", 9090));
        QVERIFY(!listsReversal("host-19 tcp:9090 tcp:9091\n", 9090));
        QVERIFY(!listsReversal("", 9090));
    }

    // The fake adb that the device tests run against answers as adb 29 does (its texts were
    // taken from the real one).
    void fakeAdbAnswersAsAdb29_data()
    {
        QTest::addColumn<QStringList>("devices");
        // A command run first for its effect, with its result ignored; an empty list means that
        // none is run.
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errors");
        const QStringList none;
        const QStringList reverse { u"reverse"_s, u"tcp:9090"_s, u"tcp:9090"_s };
        const QStringList list { u"reverse"_s, u"--list"_s };
        QTest::newRow("reversal, no device") << none << none << reverse << 1 << ""
                                             << "adb: error: no devices/emulators found\n";
        // The wording depends on the command: setting up a reversal fails with "adb: error:",
        // listing them with plain "error:". Code that looks at these texts has to accept both.
        QTest::newRow("reversal list, no device") << none << none << list << 1 << ""
                                                  << "error: no devices/emulators found\n";
        QTest::newRow("reversal, several devices")
            << QStringList { u"A|device|"_s, u"B|device|"_s } << none << reverse << 1 << ""
            << "adb: error: more than one device/emulator\n";
        QTest::newRow("reversal, unauthorized: four lines")
            << QStringList { u"ZX1|unauthorized|"_s } << none << reverse << 1 << ""
            << "adb: error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not "
               "set\nTry 'adb kill-server' if that seems wrong.\nOtherwise check for a "
               "confirmation dialog on your device.\n";
        QTest::newRow("reversal list, offline")
            << QStringList { u"old|offline|"_s } << none << list << 1 << ""
            << "error: device offline\n";
        QTest::newRow("removal of a missing reversal")
            << QStringList { u"R58M|device|"_s } << none
            << QStringList { u"reverse"_s, u"--remove"_s, u"tcp:9090"_s } << 1 << ""
            << "adb: error: listener 'tcp:9090' not found\n";
        // The first column of the listing depends on how the device is attached: UsbFfs over USB,
        // host-19 for the emulator, (reverse) for a network address. The command in the before
        // column creates the reversal that --list then prints.
        for (const auto &[serial, owner] :
            { std::pair { u"R58M"_s, u"UsbFfs"_s }, std::pair { u"emulator-5554"_s, u"host-19"_s },
                std::pair { u"10.0.0.2:5555"_s, u"(reverse)"_s } }) {
            QTest::addRow("reversal list of %s", qPrintable(serial))
                << QStringList { serial + u"|device|"_s } << reverse << list << 0
                << owner + u" tcp:9090 tcp:9090\n\n"_s << "";
        }
        // The amount of detail follows the state: the ready phone has product, model and device
        // fields, the unauthorized one keeps usb and transport_id, the offline one has
        // transport_id alone. The ids count from 1 in list order.
        QTest::newRow("long listing")
            << QStringList { u"R58M|device|Pixel_7"_s, u"ZX1|unauthorized|"_s, u"old|offline|"_s }
            << none << QStringList { u"devices"_s, u"-l"_s } << 0
            << "List of devices attached\n"
               "R58M                   device usb:1-1 product:x model:Pixel_7 device:x "
               "transport_id:1\n"
               "ZX1                    unauthorized usb:1-1 transport_id:2\n"
               "old                    offline transport_id:3\n\n"
            << "";
        QTest::newRow("kill-server") << none << none << QStringList { u"kill-server"_s } << 0 << ""
                                     << "";
    }

    void fakeAdbAnswersAsAdb29()
    {
        QFETCH(QStringList, devices);
        QFETCH(QStringList, before);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QFETCH(QString, errors);
        test::FakeAdb fake;
        // Devices are set before the preparing command runs, since a reversal with no device
        // attached fails, as the first row shows.
        fake.setDevices(devicesOf(devices));
        if (!before.isEmpty())
            runFake(before);
        // Starts at a value that no row expects, so a status that was not filled in cannot pass
        // for success.
        int exit = -1;
        QString errorText;
        // The command runs inside this comparison, and exit and errorText have their values only
        // after it.
        QCOMPARE(runFake(arguments, &exit, &errorText), output);
        QCOMPARE(errorText, errors);
        QCOMPARE(exit, exitCode);
    }

    // The fake's stream: a device that comes is offline first; offline to unauthorized goes
    // unannounced; identical lists can repeat; `adb kill-server` ends it with status 0 and no
    // text.
    void fakeAdbStreamsAsAdb29()
    {
        test::FakeAdb fake;
        fake.setDevices(devicesOf({ u"R58M|device|Pixel_7"_s }));
        // The stream starts once a device is set, so its first block already names R58M. One
        // stream, one reader and one history serve the whole slot, because later steps count from
        // the first list.
        ChildProcess stream("adb", { "track-devices" });
        TrackDevicesReader reader;
        QStringList lists;
        QTRY_COMPARE(streamLists(stream, reader, lists), QStringList { u"R58M=device"_s });

        // Set before ZX1 is added. It stays offline for 1.5 seconds, long enough for the stream to
        // report that state before it turns unauthorized.
        fake.setOfflineFirst(std::chrono::milliseconds(1500));
        fake.setDevices(devicesOf({ u"R58M|device|Pixel_7"_s, u"ZX1|unauthorized|"_s }));
        QTRY_COMPARE(streamLists(stream, reader, lists).value(1), u"R58M=device,ZX1=offline"_s);
        // The turn to unauthorized sends no block, so it can be seen only by asking `adb devices`.
        // Ten seconds, not the usual five of QTRY_COMPARE, leave room for the offline time and a
        // new process per try.
        QTRY_COMPARE_WITH_TIMEOUT(runFake({ u"devices"_s }),
            u"List of devices attached\nR58M\tdevice\nZX1\tunauthorized\n\n"_s, 10000);
        fake.setDevices(devicesOf({ u"R58M|device|Pixel_7"_s, u"ZX1|device|"_s }));
        // value(2) is an empty string until the third list has come, so the polling can go on.
        QTRY_COMPARE(streamLists(stream, reader, lists).value(2), u"R58M=device,ZX1=device"_s);
        // Exactly three lists: R58M alone, ZX1 offline, ZX1 ready. An announced change to
        // unauthorized would have made a fourth.
        QCOMPARE(lists.size(), 3);

        fake.setRepeatingLists(true);
        // First the fake must have sent three repeats, then the stream must have delivered them:
        // three earlier lists and three repeats make six.
        QTRY_VERIFY(fake.repeatedLists() >= 3);
        QTRY_VERIFY(streamLists(stream, reader, lists).size() >= 6);
        // From the third list on, the entries have to be equal; the count is taken from lists
        // because more than three repeats may have arrived.
        QCOMPARE(lists.mid(2), QStringList(lists.size() - 2, u"R58M=device,ZX1=device"_s));

        runFake({ u"kill-server"_s });
        // The comma expression reads again on each try before it asks whether the process has
        // finished, so output that is still pending gets taken in.
        QTRY_VERIFY((stream.readAvailable(), stream.finished()));
        QCOMPARE(stream.exitCode(), 0);
        QCOMPARE(QString::fromStdString(stream.errorOutput()), QString());
    }

    // The app's uid from the phone's sockets: established ones whose remote port is 9090, adbd's
    // (uid 2000, or 0 when rooted) left out, each uid once.
    void appUidsFromProcNet_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::vector<int>>("uids");
        const QString head = u"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                             "retrnsmt   uid  timeout inode\n"_s;
        const auto row = [](const char *local, const char *remote, const char *state, int uid) {
            return QString::asprintf("   0: %s %s %s 00000000:00000000 00:00000000 00000000 %5d "
                                     "       0 4242 1 0000000000000000 20 4 30 10 -1\n",
                local, remote, state, uid);
        };
        // A connection within the phone is listed from both ends. The app's end has 2382 as remote
        // port; adbd's end has it as local port and belongs to uid 2000.
        QTest::newRow("the app's connection, and adbd's end of it") << head
                + row("0100007F:A028", "0100007F:2382", "01", 10123)
                + row("0100007F:2382", "0100007F:A028", "01", 2000) << std::vector<int> { 10123 };
        QTest::newRow("IPv4 mapped into IPv6, twice") << head
                + row("0000000000000000FFFF00000100007F:A028",
                    "0000000000000000FFFF00000100007F:2382", "01", 10123)
                + row("0000000000000000FFFF00000100007F:A029",
                    "0000000000000000FFFF00000100007F:2382", "01", 10123)
                                                      << std::vector<int> { 10123 };
        // Each line fails for a reason of its own: uid 0, state 06 (TIME_WAIT), state 0A (LISTEN)
        // with remote port 0, and remote port 2383, which is 9091. State 01 is an established
        // connection.
        QTest::newRow("adbd as root, a closed socket, a listener, another port") << head
                + row("0100007F:A028", "0100007F:2382", "01", 0)
                + row("0100007F:A029", "0100007F:2382", "06", 10123)
                + row("0100007F:2382", "00000000:0000", "0A", 10123)
                + row("0100007F:A02A", "0100007F:2383", "01", 10123) << std::vector<int> {};
        QTest::newRow("not a table")
            << u"cat: /proc/net/tcp6: Permission denied\n"_s << std::vector<int> {};
    }

    void appUidsFromProcNet()
    {
        QFETCH(QString, text);
        QFETCH(std::vector<int>, uids);
        // The vyr:: is needed: inside this class the bare name finds the slot itself.
        QCOMPARE(vyr::appUidsFromProcNet(text.toStdString()), uids);
    }

    void packagesAndVersion()
    {
        // A line counts if it starts with "package:", with or without a uid after the name; blank
        // lines and warnings are passed over.
        QCOMPARE(
            packagesFromPmList("package:com.example.app uid:10123\npackage:com.example.shared\n"
                               "\nWarning: x\n"),
            (std::vector<std::string> { "com.example.app", "com.example.shared" }));
        // The first package block wins, so versionName=9 from block b must not replace 1.4.2. The
        // uid stays -1 and the package list empty, because this text tells neither.
        QCOMPARE(versionFromDumpsys("  Package [a]:\n    versionCode=42 minSdk=24 targetSdk=34\n"
                                    "    versionName=1.4.2\n  Package [b]:\n    versionName=9\n"),
            (PhoneApp { -1, {}, "1.4.2", "42" }));
        // Packages that share a uid are joined by commas and followed by the version name; the
        // version code, 3, is not shown.
        QCOMPARE(phoneAppText({ 1, { "a.b", "a.c" }, "2.0", "3" }), std::string("a.b, a.c 2.0"));
        const std::vector<PhoneState> twins { { "S1", "Pixel 7" }, { "S2", "Pixel 7" },
            { "S3", "moto g" }, { "S4", "" } };
        // The serial is added where another phone in the list has the same model. A model that
        // occurs once stands alone, and a phone without a model is named by its serial.
        QCOMPARE(phoneShortName(twins[0], twins), std::string("Pixel 7 (S1)"));
        QCOMPARE(phoneShortName(twins[2], twins), std::string("moto g"));
        QCOMPARE(phoneShortName(twins[3], twins), std::string("S4"));
    }

    // Text from the phone reaches no terminal or widget as it came.
    void harmlessDeviceText_data()
    {
        // Bytes rather than QString, because a QString could not carry the invalid UTF-8 of some
        // rows unchanged.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("shown");
        // The literal is split after \x07 because a hex escape swallows the hex digits that
        // follow, and "end" begins with one. The control characters become "?"; the printable rest
        // of the sequences stays.
        QTest::newRow("terminal escape and bell") << QByteArray("\x1b[2J\x1b]8;;x\x07"
                                                                "end")
                                                  << QByteArray("?[2J?]8;;x?end");
        // C2 9B is one valid character, U+009B, so two bytes give a single question mark.
        QTest::newRow("C1 control (CSI)") << QByteArray("a\xc2\x9b"
                                                        "31mb")
                                          << QByteArray("a?31mb");
        // None of FF, C0 and AF forms a valid character here, and each of the three bytes gives
        // its own question mark.
        QTest::newRow("invalid UTF-8 and an overlong form") << QByteArray("a\xff\xc0\xaf"
                                                                          "b")
                                                            << QByteArray("a???b");
        // Markup passes unchanged: escaping it for rich text is not part of this function.
        QTest::newRow("letters, emoji and markup kept")
            << QByteArray("é 📱 <b>&amp;</b>") << QByteArray("é 📱 <b>&amp;</b>");
        QTest::newRow("tab and line breaks") << QByteArray("a\tb\r\n") << QByteArray("a?b??");
    }

    void harmlessDeviceText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, shown);
        QCOMPARE(QByteArray::fromStdString(vyr::harmlessDeviceText(text.toStdString())), shown);
    }

    void phoneLogLines()
    {
        // The columns are date, time, pid, tid, level, tag and text. The pid 4000 is kept and the
        // tid dropped, and the tag ends at its first colon, so "bad: x" stays whole.
        QCOMPARE(parseThreadtimeLine("01-04 10:30:08.123  4000  4012 E Catalogue: bad: x"),
            (std::optional<PhoneLogLine>(PhoneLogLine { "", 'E', "Catalogue", "bad: x", 4000 })));
        // Logcat pads short tags with spaces, which must not stay in the tag.
        QCOMPARE(parseThreadtimeLine("01-04 10:30:08.123  4000  4012 I chatty  : uid=10123 expire"),
            (std::optional<PhoneLogLine>(
                PhoneLogLine { "", 'I', "chatty", "uid=10123 expire", 4000 })));
        QCOMPARE(parseThreadtimeLine("--------- beginning of main"), std::nullopt);
        // A pid past int's range is no line (it ended the reader once: found by fuzzing).
        QCOMPARE(
            parseThreadtimeLine("01-04 10:30:08.123  00000000000000000110000208003  4012 E T: x"),
            std::nullopt);
        // A text past 4 KB is cut; a multi-byte character is never split.
        const std::string cut = "01-04 10:30:08.123  1  1 W T: " + std::string(4095, 'x') + "é";
        // 4095 letters and the two bytes of "é" make 4097. A cut at 4096 would leave half a
        // character, so "é" goes altogether and 4095 bytes remain.
        QCOMPARE(parseThreadtimeLine(cut)->text, std::string(4095, 'x'));

        PhoneLogLine line { "S", 'E', "Tag", "text", 1, "Pixel 7", false };
        QCOMPARE(appLogConsoleLine(line, false), std::string("E/Tag: text"));
        // The second argument turns colour on: red for E, yellow for W, none for I. The reset at
        // the end keeps the colour from running into later output.
        QCOMPARE(appLogConsoleLine(line, true), std::string("\x1b[31mE/Tag: text\x1b[0m"));
        // With several phones the name goes in front, inside the coloured part.
        line.severalPhones = true;
        line.level = 'W';
        QCOMPARE(
            appLogConsoleLine(line, true), std::string("\x1b[33mPixel 7 │ W/Tag: text\x1b[0m"));
        line.level = 'I';
        QCOMPARE(appLogConsoleLine(line, true), std::string("Pixel 7 │ I/Tag: text"));

        // The reader keeps state between lines: a Java crash arrives as heading, process line and
        // exception, and the report comes with the third. The calls below therefore depend on
        // their order.
        CrashReader crashes("Pixel 7", "com.example.app");
        const auto feed = [&](const char *tag, const char *text) {
            return crashes.feed(PhoneLogLine { "S", 'E', tag, text, 1 });
        };
        QCOMPARE(feed("AndroidRuntime", "FATAL EXCEPTION: main"), std::nullopt);
        QCOMPARE(feed("AndroidRuntime", "Process: com.example.app, PID: 1"), std::nullopt);
        QCOMPARE(feed("AndroidRuntime", "java.lang.NullPointerException: x"),
            std::optional<std::string>("💥 Pixel 7: com.example.app crashed: "
                                       "java.lang.NullPointerException: x (the phone log has the "
                                       "trace)"));
        // Once the crash is reported, the stack frames that follow add no second report.
        QCOMPARE(feed("AndroidRuntime", "\tat a.b.C.d(C.java:1)"), std::nullopt);
        // A native crash is complete in one line. The report leaves out "Fatal" and what follows
        // from "in tid" on.
        QCOMPARE(
            feed("libc", "Fatal signal 6 (SIGABRT), code -1 (SI_QUEUE) in tid 5 (main), pid 1"),
            std::optional<std::string>("💥 Pixel 7: com.example.app crashed: signal 6 (SIGABRT), "
                                       "code -1 (SI_QUEUE) (the phone log has the trace)"));
    }

    void dottedVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("missing parts count as 0") << "1.5"
                                                  << "1.5.0" << 0;
        QTest::newRow("older") << "1.4.2"
                               << "1.5.0" << -1;
        // As text "1.10" would sort before "1.9"; by number 10 is greater than 9.
        QTest::newRow("newer, by number not by text") << "1.10"
                                                      << "1.9" << 1;
        QTest::newRow("not dotted numbers") << "2.0-beta"
                                            << "1.0" << 2;
        // A gap between two dots makes the version invalid, although parts missing at the end
        // count as 0.
        QTest::newRow("empty part") << "1..2"
                                    << "1.0" << 2;
    }

    // 2 stands for "not compared".
    void dottedVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const std::optional<int> compared = compareDottedVersions(a.toStdString(), b.toStdString());
        QCOMPARE(compared.value_or(2), order);
    }

    // What the window shows and what each change writes to the log.
    void texts()
    {
        // The two flags tell whether the reversal is in place and whether setting it up failed.
        // They decide between the phone sign and "adb reverse failed".
        const DeviceStatus pixel { "R58M", "device", "Pixel 7", true, false };
        const DeviceStatus failed { "emulator-5554", "device", "", false, true };
        const DeviceStatus waiting { "ZX1", "unauthorized", "", false, false };
        // adb prints "no permissions" for such a device, and its first word arrives here as the
        // state.
        const DeviceStatus noPermission { "0123", "no", "", false, false };
        QCOMPARE(deviceListLine({}), std::string("No device attached"));
        QCOMPARE(deviceListLine({ pixel, failed, waiting, noPermission }),
            std::string("📱 Pixel 7 (R58M) · emulator-5554: adb reverse failed · ZX1: allow USB "
                        "debugging · 0123: no USB permission"));
        // Each phone with a port of its own: its app once known, and how far behind it is.
        DeviceStatus emulator { "emulator-5554", "device", "", true, false };
        // A phone holds serial, model, port, app if known, and the last build it fetched: 5 for
        // the first and 3 for the emulator.
        const std::vector<PhoneState> phones {
            { "R58M", "Pixel 7", 40001, PhoneApp { 10123, { "com.example.app" }, "1.4.2", "42" },
                5 },
            { "emulator-5554", "", 40002, std::nullopt, 3 }
        };
        // The latest build is 5, so the first phone is up to date and the emulator is 5 - 3 = 2
        // builds behind.
        QCOMPARE(deviceListLine({ pixel, emulator }, phones, FetchState { 5, 5 }),
            std::string("📱 Pixel 7 (R58M) · com.example.app 1.4.2 · has the latest build · "
                        "emulator-5554 · 2 builds behind"));
        // With build 9 the first phone is 9 - 5 = 4 behind. A last build of 0 means that nothing
        // was fetched and gets words of its own, not "9 builds behind".
        QCOMPARE(deviceListLine({ pixel, emulator },
                     { phones[0], { "emulator-5554", "", 40002, std::nullopt, 0 } },
                     FetchState { 9, 0 }),
            std::string("📱 Pixel 7 (R58M) · com.example.app 1.4.2 · 4 builds behind · "
                        "emulator-5554 · has not fetched the latest build"));
        // Before the first build, and without phones of their own, as before.
        QCOMPARE(deviceListLine({ pixel }, phones, FetchState {}),
            std::string("📱 Pixel 7 (R58M) · com.example.app 1.4.2"));
        // Without phone entries the second number of the FetchState is compared: 2 of 2 is the
        // latest.
        QCOMPARE(deviceListLine({ pixel }, {}, FetchState { 2, 2 }),
            std::string("📱 Pixel 7 (R58M) · has the latest build"));
        QCOMPARE(
            deviceListLine({}, phones, FetchState { 2, 2 }), std::string("No device attached"));
        QCOMPARE(deviceReversedLine(pixel, 9090),
            std::string("📱 Pixel 7 (R58M) connected: tcp:9090 → tcp:9090 reversed"));
        QCOMPARE(deviceGoneLine(pixel), std::string("📱 Pixel 7 (R58M) disconnected"));
        // The line feed that ends adb's message is dropped, so the log entry stays one line.
        QCOMPARE(deviceReverseFailedLine(failed, "error: closed\n"),
            std::string("⚠️ adb reverse failed: emulator-5554: error: closed"));
        // No line for a ready phone, nor for one that is still authorizing, as neither asks for
        // action. A state without a text of its own is quoted as adb gave it.
        QCOMPARE(deviceAttentionLine(pixel), std::nullopt);
        QCOMPARE(deviceAttentionLine({ "X", "authorizing", "", false, false }), std::nullopt);
        QCOMPARE(deviceAttentionLine({ "X", "recovery", "", false, false }),
            std::optional<std::string>(
                "📱 X is in state \"recovery\": the preview reaches it once it is back to normal"));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The .moc include below belongs
// to it, because a Q_OBJECT class defined in a .cpp file needs its generated code there.
QTEST_GUILESS_MAIN(TestLocalServerDevices)
#include "test_local_server_devices.moc"
