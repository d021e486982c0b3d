#include <filesystem>

#include <QtTest>

#include "local_server_reverse.h"
#include "platform.h"
#include "test_device_fakes.h"

using namespace vyr;

using Words = std::vector<std::string>;

namespace {

struct SetupRun
{
    std::vector<std::string> sinkLines;
    std::string console;
    std::string error;
};

SetupRun runSetup()
{
    SetupRun run;
    test::CapturedOutput output;
    try {
        setupAdbReverse([&](const std::string &line) { run.sinkLines.push_back(line); });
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
        const std::string expected
            = "command failed: osascript -e 'do shell script \"'\\''adb'\\'' "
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
