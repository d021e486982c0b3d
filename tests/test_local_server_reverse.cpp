#include <algorithm>
#include <filesystem>
#include <optional>

#include <QtTest>

#include "local_server_reverse.h"
#include "platform.h"
#include "test_device_fakes.h"

using namespace vyr;
using namespace Qt::StringLiterals;

using Words = std::vector<std::string>;
using Calls = std::vector<Words>;
Q_DECLARE_METATYPE(Words)
Q_DECLARE_METATYPE(Calls)

namespace {

const char twoReadyDevices[] = "* daemon not running; starting now at tcp:5037\n"
                               "* daemon started successfully\n"
                               "List of devices attached\n"
                               "R58M\tdevice\n"
                               "ZX1\tunauthorized\n"
                               "emulator-5554\tdevice\n"
                               "old\toffline\n"
                               "\n";

// The fake tools found along PATH stand for each platform: osascript for macOS; without it,
// Linux as a user (pkexec) or as root.
ElevationHost hostNamed(const QString &name)
{
    if (name == u"macOS")
        return { true, false };
    if (name == u"Linux root")
        return { false, true };
    return { false, false };
}

std::string quoted(const std::string &word)
{
    std::string text = "'";
    for (char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// The runner's echo of a second attempt on Linux as a user.
std::string pkexecEcho(const std::string &arguments)
{
    return "$ pkexec /bin/sh -c " + quoted("'adb' " + arguments) + "\n";
}

Words reverseCall(int port, const std::string &serial = {})
{
    Words call;
    if (!serial.empty())
        call = { "-s", serial };
    call.insert(call.end(), { "reverse", "tcp:9090", "tcp:" + std::to_string(port) });
    return call;
}

// Each recorded adb call without its $0.
Calls argumentsOf(const Calls &calls)
{
    Calls arguments;
    for (const Words &call : calls)
        arguments.emplace_back(call.begin() + 1, call.end());
    return arguments;
}

struct SetupRun
{
    std::vector<std::string> sinkLines;
    std::string console;
    std::string error;
};

SetupRun runSetup(int port = 9090, std::optional<ElevationHost> host = std::nullopt)
{
    SetupRun run;
    test::CapturedOutput output;
    const LogSink sink = [&](const std::string &line) { run.sinkLines.push_back(line); };
    try {
        if (host)
            setupAdbReverse(sink, port, *host);
        else
            setupAdbReverse(sink, port);
    } catch (const Error &error) {
        run.error = error.what();
    }
    run.console = output.standardOutput();
    return run;
}

std::string teardownConsole(int port)
{
    test::CapturedOutput output;
    teardownAdbReverse(port);
    return output.standardOutput();
}

} // namespace

class TestLocalServerReverse : public QObject
{
    Q_OBJECT

private slots:
    // Which SDK folder is chosen, and that its adb reaches the elevated shell as one word.
    void sdkFolderCandidates_data()
    {
        QTest::addColumn<QString>("sdkRoot");
        QTest::addColumn<QString>("androidHome");
        QTest::addColumn<bool>("homeSdkExists");
        QTest::addColumn<QString>("adbPath");
        // "@" stands for the fakes' root folder; a folder named in the adb path is created.
        QTest::newRow("ANDROID_SDK_ROOT first")
            << "@/root-sdk"
            << "@/home-sdk" << true << "@/root-sdk/platform-tools/adb";
        QTest::newRow("ANDROID_HOME when ANDROID_SDK_ROOT is not set")
            << ""
            << "@/home-sdk" << true << "@/home-sdk/platform-tools/adb";
        QTest::newRow("HOME/Library/Android/sdk when the others do not exist")
            << "@/missing"
            << "" << true << "@/home/Library/Android/sdk/platform-tools/adb";
        QTest::newRow("bare adb when no candidate exists") << "@/missing"
                                                           << "@/missing2" << false << "adb";
        QTest::newRow("quotes, spaces and backslashes")
            << R"(@/sdk dir "q" 'x' back\slash $HOME `id`)"
            << "" << false << R"(@/sdk dir "q" 'x' back\slash $HOME `id`/platform-tools/adb)";
    }

    void sdkFolderCandidates()
    {
        QFETCH(QString, sdkRoot);
        QFETCH(QString, androidHome);
        QFETCH(bool, homeSdkExists);
        QFETCH(QString, adbPath);
        test::DeviceFakes fakes;
        auto resolve = [&](const QString &text) {
            std::string value = text.toStdString();
            if (!value.empty() && value.front() == '@')
                value = fakes.root() + value.substr(1);
            return value;
        };
        if (!sdkRoot.isEmpty())
            fakes.environment.set("ANDROID_SDK_ROOT", resolve(sdkRoot));
        if (!androidHome.isEmpty())
            fakes.environment.set("ANDROID_HOME", resolve(androidHome));
        std::filesystem::create_directories(fakes.root() + "/root-sdk");
        std::filesystem::create_directories(fakes.root() + "/home-sdk");
        if (homeSdkExists)
            std::filesystem::create_directories(fakes.root() + "/home/Library/Android/sdk");
        const std::string expected = resolve(adbPath);
        if (expected != "adb")
            fakes.writeAdb(expected);

        QCOMPARE(findAdbPath(), expected);
        const SetupRun run = runSetup();
        QCOMPARE(run.error, std::string());
        QCOMPARE(run.sinkLines, Words {});
        QCOMPARE(run.console,
            "🔍 Using adb at: " + expected + "\n🔄 adb reverse tcp:9090 → tcp:9090 set up\n");
        // A script's $0 is the file the shell found along PATH.
        const std::string invoked = expected == "adb" ? fakes.binFolder() + "/adb" : expected;
        QCOMPARE(fakes.adbCalls(),
            (std::vector<Words> { { invoked, "reverse", "tcp:9090", "tcp:9090" } }));
        QCOMPARE(fakes.osascriptCalls(), 1);
    }

    void firstAttemptFailsSecondSucceeds()
    {
        test::DeviceFakes fakes;
        // The second attempt uses the adb path in normal form.
        const std::string sdk = fakes.root() + "/sdk";
        fakes.writeAdb(sdk + "/platform-tools/adb");
        std::filesystem::create_directories(sdk + "/x");
        fakes.environment.set("ANDROID_SDK_ROOT", fakes.root() + "//sdk/./x/../");
        const std::string rawPath = fakes.root() + "//sdk/./x/../platform-tools/adb";
        const std::string normalPath = sdk + "/platform-tools/adb";
        fakes.setAdbFailures(1);

        const SetupRun run = runSetup();
        QCOMPARE(run.error, std::string());
        QCOMPARE(run.sinkLines.size(), size_t(1));
        // osascript's error text, final line break included, unchanged.
        const std::string prefix = "⚠️ adb reverse failed: 0:";
        QCOMPARE(run.sinkLines[0].substr(0, prefix.size()), prefix);
        QVERIFY(run.sinkLines[0].ends_with(
            ": execution error: error: no devices/emulators found (1)\n"));
        const std::string script = "do shell script \"'" + normalPath
            + "' reverse tcp:9090 tcp:9090\" with administrator privileges";
        QCOMPARE(run.console,
            "🔍 Using adb at: " + rawPath + "\n$ osascript -e " + singleQuoteShellWordForTest(script)
                + "\n🔄 adb reverse attempted with elevation\n");
        QCOMPARE(fakes.adbCalls(),
            (std::vector<Words> { { rawPath, "reverse", "tcp:9090", "tcp:9090" },
                { normalPath, "reverse", "tcp:9090", "tcp:9090" } }));
    }

    void bothAttemptsFail()
    {
        test::DeviceFakes fakes;
        fakes.setAdbFailures(2);
        const SetupRun run = runSetup();
        QCOMPARE(run.sinkLines.size(), size_t(1));
        QVERIFY(run.sinkLines[0].starts_with("⚠️ adb reverse failed: "));
        const std::string expected = "cannot set up adb reverse: command failed: osascript -e 'do "
                                     "shell script \"'\\''adb'\\'' "
                                     "reverse tcp:9090 tcp:9090\" with administrator privileges': "
                                     "exit code 1 (working directory "
            + std::filesystem::current_path().string() + ")";
        QCOMPARE(run.error, expected);
        QVERIFY(run.console.find("🔄") == std::string::npos);
        QCOMPARE(fakes.adbCalls().size(), size_t(2));
    }

    // Without osascript (Linux) the command runs through /bin/sh, or pkexec when not root; the
    // attempts and lines are the same.
    void withoutOsascriptTheShellRunsElevated()
    {
        test::DeviceFakes fakes(/*withOsascript=*/false);
        fakes.setAdbFailures(1);
        const SetupRun run = runSetup();
        QCOMPARE(run.error, std::string());
        QCOMPARE(run.sinkLines,
            Words { "⚠️ adb reverse failed: error: no devices/emulators found\n" });
        const std::string prefix = ::geteuid() == 0 ? "$ /bin/sh -c " : "$ pkexec /bin/sh -c ";
        QCOMPARE(run.console,
            "🔍 Using adb at: adb\n" + prefix + "''\\''adb'\\'' reverse tcp:9090 tcp:9090'\n"
                + "🔄 adb reverse attempted with elevation\n");
        QCOMPARE(fakes.adbCalls().size(), size_t(2));
    }

    void removal_data()
    {
        QTest::addColumn<bool>("adbOnPath");
        QTest::addColumn<int>("failures");
        QTest::addColumn<QString>("console");
        QTest::newRow("removed") << true << 0 << "🛑 adb reverse tcp:9090 removed\n";
        QTest::newRow("adb fails") << true << 1 << "";
        QTest::newRow("adb not on the search path") << false << 0 << "";
    }

    void removal()
    {
        QFETCH(bool, adbOnPath);
        QFETCH(int, failures);
        QFETCH(QString, console);
        test::DeviceFakes fakes(true, adbOnPath);
        fakes.setAdbFailures(failures);
        // An SDK folder is never searched for the removal.
        fakes.environment.set("ANDROID_SDK_ROOT", fakes.root() + "/sdk");
        fakes.writeAdb(fakes.root() + "/sdk/platform-tools/adb");
        QCOMPARE(QString::fromStdString(teardownConsole(9090)), console);
        if (adbOnPath)
            QCOMPARE(fakes.adbCalls(),
                (std::vector<Words> {
                    { fakes.binFolder() + "/adb", "reverse", "--remove", "tcp:9090" } }));
        else
            QCOMPARE(fakes.adbCalls(), std::vector<Words> {});
    }

    // The host's port may differ from the device's 9090. On Linux adb runs as the user first and
    // only the second attempt is elevated (pkexec unless root); macOS asks osascript both times.
    void attemptsPerPlatform_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("failures");
        QTest::addColumn<QString>("console");
        QTest::addColumn<QStringList>("sinkLines");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("osascriptCalls");
        QTest::addColumn<int>("pkexecCalls");
        const QString using_ = u"🔍 Using adb at: adb\n"_s;
        const QString elevated = u"🔄 adb reverse attempted with elevation\n"_s;
        const QStringList noDevice {
            u"⚠️ adb reverse failed: error: no devices/emulators found\n"_s
        };
        QTest::newRow("macOS, first attempt, port 8080")
            << "macOS" << 8080 << 0 << using_ + u"🔄 adb reverse tcp:9090 → tcp:8080 set up\n"_s
            << QStringList() << "" << 1 << 0;
        QTest::newRow("macOS, second attempt, port 8080") << "macOS" << 8080 << 1
                                                          << using_
                + QString::fromStdString("$ osascript -e "
                    + quoted("do shell script \"'adb' reverse tcp:9090 tcp:8080\" with "
                             "administrator privileges")
                    + "\n")
                + elevated << QStringList { u"⚠️ adb reverse failed: 0:"_s }
                                                          << "" << 2 << 0;
        QTest::newRow("Linux user, first attempt without a password")
            << "Linux user" << 9090 << 0 << using_ + u"🔄 adb reverse tcp:9090 → tcp:9090 set up\n"_s
            << QStringList() << "" << 0 << 0;
        QTest::newRow("Linux user, second attempt elevated, port 8080")
            << "Linux user" << 8080 << 1
            << using_ + QString::fromStdString(pkexecEcho("reverse tcp:9090 tcp:8080")) + elevated
            << noDevice << "" << 0 << 1;
        QTest::newRow("Linux user, both attempts fail")
            << "Linux user" << 9090 << 2
            << using_ + QString::fromStdString(pkexecEcho("reverse tcp:9090 tcp:9090")) << noDevice
            << QString::fromStdString(
                   "cannot set up adb reverse: command failed: pkexec /bin/sh -c "
                   + quoted("'adb' reverse tcp:9090 tcp:9090")
                   + ": exit code 1 (working directory @cwd)")
            << 0 << 1;
        QTest::newRow("Linux root, second attempt through the shell") << "Linux root" << 9090 << 1
                                                                      << using_ + u"$ /bin/sh -c "_s
                + QString::fromStdString(quoted("'adb' reverse tcp:9090 tcp:9090")) + u"\n"_s
                + elevated << noDevice << "" << 0 << 0;
    }

    void attemptsPerPlatform()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, failures);
        QFETCH(QString, console);
        QFETCH(QStringList, sinkLines);
        QFETCH(QString, error);
        QFETCH(int, osascriptCalls);
        QFETCH(int, pkexecCalls);
        test::DeviceFakes fakes(/*withOsascript=*/host == u"macOS");
        fakes.setAdbFailures(failures);

        const SetupRun run = runSetup(port, hostNamed(host));
        QCOMPARE(QString::fromStdString(run.console), console);
        QCOMPARE(QString::fromStdString(run.error),
            QString(error).replace(
                u"@cwd"_s, QString::fromStdString(std::filesystem::current_path().string())));
        QCOMPARE(run.sinkLines.size(), size_t(sinkLines.size()));
        for (size_t i = 0; i < run.sinkLines.size(); ++i)
            QVERIFY2(run.sinkLines[i].starts_with(sinkLines[int(i)].toStdString()),
                run.sinkLines[i].c_str());
        const Calls expected(std::min(failures + 1, 2), reverseCall(port));
        QCOMPARE(argumentsOf(fakes.adbCalls()), expected);
        QCOMPARE(fakes.osascriptCalls(), osascriptCalls);
        QCOMPARE(fakes.pkexecCalls(), pkexecCalls);
    }

    // adb refuses a reversal without a serial when several devices are attached: each ready
    // device then gets its own, and the start goes on when at least one of them has it.
    void severalDevices_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<int>("failures");
        QTest::addColumn<QString>("console");
        // Prefixes: the error texts differ between the ways of running adb.
        QTest::addColumn<QStringList>("sinkLines");
        QTest::addColumn<QString>("error");
        QTest::addColumn<Calls>("calls");
        const QString using_ = u"🔍 Using adb at: adb\n"_s;
        const QString setUp = u"🔄 adb reverse tcp:9090 → tcp:8080 set up on "_s;
        const Calls eachDevice { reverseCall(8080), { "devices" }, reverseCall(8080, "R58M"),
            reverseCall(8080, "emulator-5554") };
        for (const QString &host : { u"macOS"_s, u"Linux user"_s, u"Linux root"_s }) {
            QTest::addRow("%s, every ready device", qPrintable(host))
                << host << twoReadyDevices << QStringList() << 0
                << using_ + setUp + u"R58M\n"_s + setUp + u"emulator-5554\n"_s << QStringList()
                << "" << eachDevice;
            QTest::addRow("%s, one device fails", qPrintable(host))
                << host << twoReadyDevices << QStringList { u"R58M"_s } << 0
                << using_ + setUp + u"emulator-5554\n"_s
                << QStringList { u"⚠️ adb reverse failed on R58M: "_s } << "" << eachDevice;
        }
        // Serials come from the device: each must reach adb as one unchanged argument.
        const std::string odd = R"(it's "odd" $HOME \x `id`)";
        for (const QString &host : { u"macOS"_s, u"Linux user"_s, u"Linux root"_s }) {
            QTest::addRow("%s, serials with blanks and quotes", qPrintable(host))
                << host
                << QString::fromStdString(
                       "List of devices attached\nmy phone\tdevice\n" + odd + "\tdevice\n")
                << QStringList() << 0
                << using_ + setUp + u"my phone\n"_s + setUp + QString::fromStdString(odd + "\n")
                << QStringList() << ""
                << Calls { reverseCall(8080), { "devices" }, reverseCall(8080, "my phone"),
                       reverseCall(8080, odd) };
        }
        QTest::newRow("Linux user, second attempt reverses each device")
            << "Linux user" << twoReadyDevices << QStringList() << 1
            << using_
                + QString::fromStdString(pkexecEcho("reverse tcp:9090 tcp:8080")
                    + pkexecEcho("-s 'R58M' reverse tcp:9090 tcp:8080"))
                + u"🔄 adb reverse attempted with elevation on R58M\n"_s
                + QString::fromStdString(pkexecEcho("-s 'emulator-5554' reverse tcp:9090 tcp:8080"))
                + u"🔄 adb reverse attempted with elevation on emulator-5554\n"_s
            << QStringList { u"⚠️ adb reverse failed: error: no devices/emulators found\n"_s }
            << ""
            << Calls { reverseCall(8080), reverseCall(8080), { "devices" },
                   reverseCall(8080, "R58M"), reverseCall(8080, "emulator-5554") };
        QTest::newRow("Linux user, every device fails in both attempts")
            << "Linux user" << twoReadyDevices << QStringList { u"R58M"_s, u"emulator-5554"_s } << 0
            << using_
                + QString::fromStdString(pkexecEcho("reverse tcp:9090 tcp:8080")
                    + pkexecEcho("-s 'R58M' reverse tcp:9090 tcp:8080")
                    + pkexecEcho("-s 'emulator-5554' reverse tcp:9090 tcp:8080"))
            << QStringList { u"⚠️ adb reverse failed on R58M: error: closed\n"_s,
                   u"⚠️ adb reverse failed on emulator-5554: error: closed\n"_s,
                   u"⚠️ adb reverse failed: every device failed (R58M, emulator-5554)"_s,
                   u"⚠️ adb reverse failed on R58M: command failed: pkexec "_s,
                   u"⚠️ adb reverse failed on emulator-5554: command failed: pkexec "_s }
            << "cannot set up adb reverse: every device failed (R58M, emulator-5554)"
            << Calls { reverseCall(8080), { "devices" }, reverseCall(8080, "R58M"),
                   reverseCall(8080, "emulator-5554"), reverseCall(8080), { "devices" },
                   reverseCall(8080, "R58M"), reverseCall(8080, "emulator-5554") };
        QTest::newRow("Linux user, no device ready")
            << "Linux user"
            << "List of devices attached\r\nZX1\tunauthorized\r\nold\toffline\r\n\r\n"
            << QStringList() << 0
            << using_ + QString::fromStdString(pkexecEcho("reverse tcp:9090 tcp:8080"))
            << QStringList { u"⚠️ adb reverse failed: no attached device is ready (ZX1: "
                             "unauthorized, old: offline)"_s }
            << "cannot set up adb reverse: no attached device is ready (ZX1: unauthorized, old: "
               "offline)"
            << Calls { reverseCall(8080), { "devices" }, reverseCall(8080), { "devices" } };
    }

    void severalDevices()
    {
        QFETCH(QString, host);
        QFETCH(QString, listing);
        QFETCH(QStringList, failing);
        QFETCH(int, failures);
        QFETCH(QString, console);
        QFETCH(QStringList, sinkLines);
        QFETCH(QString, error);
        QFETCH(Calls, calls);
        test::DeviceFakes fakes(/*withOsascript=*/host == u"macOS");
        fakes.setAdbDevices(listing.toStdString());
        Words failingSerials;
        for (const QString &serial : failing)
            failingSerials.push_back(serial.toStdString());
        fakes.setFailingSerials(failingSerials);
        fakes.setAdbFailures(failures);

        const SetupRun run = runSetup(8080, hostNamed(host));
        QCOMPARE(QString::fromStdString(run.console), console);
        QCOMPARE(QString::fromStdString(run.error), error);
        QCOMPARE(run.sinkLines.size(), size_t(sinkLines.size()));
        for (size_t i = 0; i < run.sinkLines.size(); ++i)
            QVERIFY2(run.sinkLines[i].starts_with(sinkLines[int(i)].toStdString()),
                run.sinkLines[i].c_str());
        QCOMPARE(argumentsOf(fakes.adbCalls()), calls);
    }

    void removalFromEachDevice_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<QString>("console");
        QTest::addColumn<Calls>("calls");
        const Words remove { "reverse", "--remove", "tcp:9090" };
        auto removeFrom = [&](const std::string &serial) {
            Words call { "-s", serial };
            call.insert(call.end(), remove.begin(), remove.end());
            return call;
        };
        QTest::newRow("every ready device")
            << twoReadyDevices << QStringList()
            << "🛑 adb reverse tcp:9090 removed from R58M\n"
               "🛑 adb reverse tcp:9090 removed from emulator-5554\n"
            << Calls { remove, { "devices" }, removeFrom("R58M"), removeFrom("emulator-5554") };
        QTest::newRow("one device fails")
            << twoReadyDevices << QStringList { u"R58M"_s }
            << "🛑 adb reverse tcp:9090 removed from emulator-5554\n"
            << Calls { remove, { "devices" }, removeFrom("R58M"), removeFrom("emulator-5554") };
        QTest::newRow("serial with quotes")
            << "List of devices attached\nit's \"x\"\tdevice\nZX1\tunauthorized\n"
            << QStringList() << "🛑 adb reverse tcp:9090 removed from it's \"x\"\n"
            << Calls { remove, { "devices" }, removeFrom("it's \"x\"") };
    }

    void removalFromEachDevice()
    {
        QFETCH(QString, listing);
        QFETCH(QStringList, failing);
        QFETCH(QString, console);
        QFETCH(Calls, calls);
        test::DeviceFakes fakes;
        fakes.setAdbDevices(listing.toStdString());
        Words failingSerials;
        for (const QString &serial : failing)
            failingSerials.push_back(serial.toStdString());
        fakes.setFailingSerials(failingSerials);
        QCOMPARE(QString::fromStdString(teardownConsole(9090)), console);
        QCOMPARE(argumentsOf(fakes.adbCalls()), calls);
    }

    void parseDevices_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("devices");
        QTest::newRow("header only") << "List of devices attached\n\n" << QStringList();
        QTest::newRow("empty") << "" << QStringList();
        QTest::newRow("daemon start-up, several states")
            << twoReadyDevices
            << QStringList { u"R58M=device"_s, u"ZX1=unauthorized"_s, u"emulator-5554=device"_s,
                   u"old=offline"_s };
        QTest::newRow("carriage returns, no final line break")
            << "List of devices attached\r\nR58M\tdevice\r\nZX1\tdevice"
            << QStringList { u"R58M=device"_s, u"ZX1=device"_s };
        QTest::newRow("no permissions, with its explanation")
            << "List of devices attached\n0123\tno permissions (user in plugdev group); see "
               "[http://developer.android.com/tools/device.html]\n"
            << QStringList { u"0123=no"_s };
        QTest::newRow("version mismatch message, blanks in a serial")
            << "adb server version (40) doesn't match this client (41); killing...\n"
               "List of devices attached\nmy phone\t  device  \n\tdevice\nlonely\t\n"
            << QStringList { u"my phone=device"_s };
    }

    void parseDevices()
    {
        QFETCH(QString, output);
        QFETCH(QStringList, devices);
        QStringList parsed;
        for (const AdbDevice &device : parseAdbDevices(output.toStdString()))
            parsed << QString::fromStdString(device.serial + "=" + device.state);
        QCOMPARE(parsed, devices);
    }

private:
    static std::string singleQuoteShellWordForTest(const std::string &word)
    {
        std::string quoted = "'";
        for (char c : word)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
};

QTEST_GUILESS_MAIN(TestLocalServerReverse)
#include "test_local_server_reverse.moc"
