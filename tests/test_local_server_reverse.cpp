/*
 * Runs the set-up and removal of adb's port reversal against fake command line tools and checks
 * three traces of each run: the lines given to the log sink, the text on the standard output and
 * the adb calls the fakes recorded. A case makes its fakes first, tells them which devices to list
 * and which reversals to fail, and then calls a small runner that collects the traces for
 * comparison. The set-up asks adb for its devices before any reversal, so that listing heads the
 * expected calls wherever adb could be started. The last tables feed text straight to the parser
 * of the device list and to the cleaner of adb's error texts, without any tool.
 */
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
// Q_DECLARE_METATYPE specialises a Qt template, so it has to stand outside the unnamed namespace
// and before the tables that use Calls as a column type.
Q_DECLARE_METATYPE(Words)
Q_DECLARE_METATYPE(Calls)

namespace {

// Android Studio's folder for the SDK in the home folder of the system the tests run on.
#ifdef __APPLE__
const QString homeSdk = u"Library/Android/sdk"_s;
#else
// Relative to the home folder: the tests look for it under "/home/" in the fakes' root, never in
// the real home of the user.
const QString homeSdk = u"Android/Sdk"_s;
#endif

// Four devices of which two are ready, with an unauthorized one between them: a reversal must go
// to R58M and emulator-5554 and skip ZX1 and old. The daemon's lines before the header must not be
// read as devices.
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
    // The two values go by position: the first is true for macOS alone, the second for root alone.
    if (name == u"macOS")
        return { true, false };
    if (name == u"Linux root")
        return { false, true };
    // Every other name ends here, "Linux user" included, so a host name in a table has to match
    // the texts above exactly.
    return { false, false };
}

// Puts a word in single quotes as a POSIX shell reads it. A quote inside closes the quoted part,
// adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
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
    // The arguments are quoted twice: 'adb' is quoted for the inner shell, then the whole command
    // becomes one word after -c. For "reverse tcp:9090 tcp:8080" the line ends in ''\''adb'\''
    // reverse tcp:9090 tcp:8080'.
    return "$ pkexec /bin/sh -c " + quoted("'adb' " + arguments) + "\n";
}

// The expected arguments of one reversal. The device's side is fixed at 9090 and `port` is the
// host's side; an empty serial stands for the call made when a single device is attached.
Words reverseCall(int port, const std::string &serial = {})
{
    Words call;
    // -s is an option of adb itself and not of `reverse`, so it comes before the command: 8080
    // with "R58M" gives -s R58M reverse tcp:9090 tcp:8080.
    if (!serial.empty())
        call = { "-s", serial };
    call.insert(call.end(), { "reverse", "tcp:9090", "tcp:" + std::to_string(port) });
    return call;
}

// Each recorded adb call without its $0.
Calls argumentsOf(const Calls &calls)
{
    Calls arguments;
    // The start at begin() + 1 relies on each record holding at least its $0. Without the $0 one
    // expected list fits whatever path adb was started by.
    for (const Words &call : calls)
        arguments.emplace_back(call.begin() + 1, call.end());
    return arguments;
}

// What one set-up left behind. An empty `error` means that no Error was thrown, which the cases
// here expect even when adb fails.
struct SetupRun
{
    std::vector<std::string> sinkLines;
    std::string console;
    std::string error;
};

// Without a host the shorter overload is called, which finds out the platform by itself; with one,
// the case decides how the elevation is done, whatever system the tests run on.
SetupRun runSetup(int port = 9090, std::optional<ElevationHost> host = std::nullopt)
{
    SetupRun run;
    // Has to exist before the set-up runs, since the console text is read back from it afterwards.
    test::CapturedOutput output;
    // Writes into `run` by reference, so it may be used only until this function returns.
    const LogSink sink = [&](const std::string &line) { run.sinkLines.push_back(line); };
    // An Error becomes text so that a case can compare it and show it; any other exception passes
    // through and fails the test.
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

// The removal takes no sink, so a case can tell its outcome only from the standard output and the
// recorded calls. A failed removal shows as a missing line.
std::string teardownConsole(const std::string &adbPath, int port)
{
    test::CapturedOutput output;
    teardownAdbReverse(adbPath, port);
    return output.standardOutput();
}

// The set-up's first call. The removal lists devices with plain `devices`, so its tables do not
// use this.
const Words listing { "devices", "-l" };

// The console names the working directory when a command fails. The tables write "@cwd" there, and
// the tests put this path in its place.
std::string cwd()
{
    return std::filesystem::current_path().string();
}

} // namespace

// A slot with a partner ending in _data runs once for each row of that table. QFETCH finds a
// column by its name and type, so both have to change together in the two functions.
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
        // Both variables are set and all the folders exist, so only the order of the candidates
        // decides this row.
        QTest::addColumn<QString>("adbPath");
        // "@" stands for the fakes' root folder; a folder named in the adb path is created.
        QTest::newRow("ANDROID_SDK_ROOT first")
            << "@/root-sdk"
            << "@/home-sdk" << true << "@/root-sdk/platform-tools/adb";
        // An empty text leaves the variable alone.
        QTest::newRow("ANDROID_HOME when ANDROID_SDK_ROOT is not set")
            << ""
            << "@/home-sdk" << true << "@/home-sdk/platform-tools/adb";
        // A variable that names a folder that does not exist is passed over: what counts is the
        // folder, not that the variable is set.
        QTest::newRow("Android Studio's folder when the others do not exist")
            << "@/missing"
            << "" << true << u"@/home/"_s + homeSdk + u"/platform-tools/adb"_s;
        QTest::newRow("bare adb when no candidate exists") << "@/missing"
                                                           << "@/missing2" << false << "adb";
        // The path holds the characters that a shell or an AppleScript string would treat as
        // special. If one level of quoting were lost on the way through osascript, the recorded $0
        // would differ from this path or the call would not be recorded.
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
        // Turns "@/root-sdk" into the fakes' root followed by "/root-sdk". Texts without a leading
        // "@", such as the bare "adb", stay as they are.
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
        // Both folders exist in every row, so only the names with "missing" in them stand for a
        // folder that is not there.
        std::filesystem::create_directories(fakes.root() + "/root-sdk");
        std::filesystem::create_directories(fakes.root() + "/home-sdk");
        if (homeSdkExists)
            std::filesystem::create_directories(fakes.root() + "/home/" + homeSdk.toStdString());
        const std::string expected = resolve(adbPath);
        // The bare name needs no file here: it is found in the fakes' bin folder along PATH.
        if (expected != "adb")
            fakes.writeAdb(expected);

        // Asked directly first, so that a wrong choice of folder shows here and not as a
        // difference in the longer console text.
        QCOMPARE(findAdbPath(), expected);
        const SetupRun run = runSetup();
        QCOMPARE(run.error, std::string());
        QCOMPARE(run.sinkLines, Words {});
        QCOMPARE(run.console,
            "🔍 Using adb at: " + expected + "\n🔄 adb reverse tcp:9090 → tcp:9090 set up\n");
        // A script's $0 is the file the shell found along PATH.
        const std::string invoked = expected == "adb" ? fakes.binFolder() + "/adb" : expected;
        // One listing and one reversal: a first attempt that succeeds is not followed by a second.
        QCOMPARE(fakes.adbCalls(),
            (std::vector<Words> {
                { invoked, "devices", "-l" }, { invoked, "reverse", "tcp:9090", "tcp:9090" } }));
        // Only the reversal goes through osascript; the listing before it runs adb directly, which
        // is why two adb calls stand against one osascript call.
        QCOMPARE(fakes.osascriptCalls(), 1);
    }

    void firstAttemptFailsSecondSucceeds()
    {
        test::DeviceFakes fakes;
        // The second attempt uses the adb path in normal form.
        const std::string sdk = fakes.root() + "/sdk";
        fakes.writeAdb(sdk + "/platform-tools/adb");
        // The system follows x/.. through the real folder, so without "x" the raw path below could
        // not be opened.
        std::filesystem::create_directories(sdk + "/x");
        // The double slash, the ".", the "x/.." and the slash at the end each give the normal form
        // something to remove.
        fakes.environment.set("ANDROID_SDK_ROOT", fakes.root() + "//sdk/./x/../");
        // The first attempt keeps the folder as the variable spells it. Only the slash at its end
        // is not doubled when platform-tools/adb is added.
        const std::string rawPath = fakes.root() + "//sdk/./x/../platform-tools/adb";
        const std::string normalPath = sdk + "/platform-tools/adb";
        // The count applies to reversals and not to the listing before them: the first reversal
        // fails and the second works.
        fakes.setAdbFailures(1);

        const SetupRun run = runSetup();
        QCOMPARE(run.error, std::string());
        // The failure of the first attempt is the only warning. That the second one worked is said
        // on the console.
        QCOMPARE(run.sinkLines.size(), size_t(1));
        // osascript's error text, as one line.
        const std::string prefix = "⚠️ adb reverse failed: 0:";
        QCOMPARE(run.sinkLines[0].substr(0, prefix.size()), prefix);
        // Only the start and the end of the line are compared. The "adb: " inside stays, because
        // osascript's own text stands before it.
        QVERIFY(run.sinkLines[0].ends_with(": execution error: adb: error: closed (1)"));
        // The path is in single quotes for the shell that osascript starts, and the whole command
        // is an AppleScript string in double quotes.
        const std::string script = "do shell script \"'" + normalPath
            + "' reverse tcp:9090 tcp:9090\" with administrator privileges";
        // Only the elevated attempt is echoed as a command. The path is shown raw in the first
        // line and in normal form in the echo.
        QCOMPARE(run.console,
            "🔍 Using adb at: " + rawPath + "\n$ osascript -e " + singleQuoteShellWordForTest(script)
                + "\n🔄 adb reverse attempted with elevation\n");
        // The $0 of each call proves which form was used: raw for the listing and the first
        // attempt, normal for the elevated one.
        QCOMPARE(fakes.adbCalls(),
            (std::vector<Words> { { rawPath, "devices", "-l" },
                { rawPath, "reverse", "tcp:9090", "tcp:9090" },
                { normalPath, "reverse", "tcp:9090", "tcp:9090" } }));
    }

    // A reversal that fails in both attempts is a warning that carries adb's text: the start
    // goes on. The quoted command line is for the console only.
    void bothAttemptsFail()
    {
        test::DeviceFakes fakes;
        // Two failures use up both attempts, so nothing is left that could succeed.
        fakes.setAdbFailures(2);
        const SetupRun run = runSetup();
        QCOMPARE(run.error, std::string());
        QCOMPARE(run.sinkLines.size(), size_t(2));
        QVERIFY(run.sinkLines[0].starts_with("⚠️ adb reverse failed: 0:"));
        const std::string again = "⚠️ adb reverse failed again with elevation: 0:";
        QCOMPARE(run.sinkLines[1].substr(0, again.size()), again);
        // The end of the warning tells the user that the server still runs, and that the reversal
        // is not given up for good.
        QVERIFY2(run.sinkLines[1].ends_with(
                     ": execution error: adb: error: closed (1); it is tried again at each check; "
                     "meanwhile serving http://localhost:9090 on this machine only"),
            run.sinkLines[1].c_str());
        for (const std::string &line : run.sinkLines)
            QVERIFY2(line.find("osascript") == std::string::npos
                    && line.find("working directory") == std::string::npos,
                line.c_str());
        // The echoed command is quoted once more as a shell word, which turns each quote around
        // adb into '\''. Only the end is compared, as the lines before it are covered by the case
        // above.
        QVERIFY(
            run.console.ends_with("\ncommand failed: osascript -e 'do shell script \"'\\''adb'\\'' "
                                  "reverse tcp:9090 tcp:9090\" with administrator privileges': "
                                  "exit code 1 (working directory "
                + cwd() + ")\n"));
        // Both lines that report a reversal begin with this sign, so its absence means that
        // neither was printed.
        QVERIFY(run.console.find("🔄") == std::string::npos);
        // The listing and two attempts.
        QCOMPARE(fakes.adbCalls().size(), size_t(3));
    }

    // Without osascript (Linux) the command runs through /bin/sh, or pkexec when not root; the
    // attempts and lines are the same.
    void withoutOsascriptTheShellRunsElevated()
    {
        test::DeviceFakes fakes(/*withOsascript=*/false);
        fakes.setAdbFailures(1);
        const SetupRun run = runSetup();
        QCOMPARE(run.error, std::string());
        // Without osascript around it, adb's text is at the start of the error, so its "adb: " is
        // taken off and the whole line can be compared.
        QCOMPARE(run.sinkLines, Words { "⚠️ adb reverse failed: error: closed" });
        // No host is passed to runSetup here, so the code decides by the real user. The test has
        // to make the same choice, or it would fail when run as root.
        const std::string prefix = ::geteuid() == 0 ? "$ /bin/sh -c " : "$ pkexec /bin/sh -c ";
        QCOMPARE(run.console,
            "🔍 Using adb at: adb\n" + prefix + "''\\''adb'\\'' reverse tcp:9090 tcp:9090'\n"
                + "🔄 adb reverse attempted with elevation\n");
        QCOMPARE(fakes.adbCalls().size(), size_t(3));
    }

    // Before any attempt, adb is asked as the user which devices are ready: without one, or
    // without adb, the start asks for no password and says in one line what happens next.
    void noReadyDevice_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("adbOnPath");
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QString>("sinkLine");
        QTest::addColumn<int>("adbCalls");
        // The "@" is replaced by the fakes' root when the test runs. Every "@" in the text is
        // replaced, so none may stand for itself.
        const QString missing = u"⚠️ No adb found: looked in ANDROID_SDK_ROOT (not set), "
                                "ANDROID_HOME (not set), @/home/"_s
            + homeSdk
            + u" (no such folder) and along PATH. Serving http://localhost:8080 on this "
              "machine only; to reach a phone, set ANDROID_SDK_ROOT to your "
              "Android SDK folder (the one that holds platform-tools/adb), or "
              "install adb"_s;
        const QString none = u"⚠️ No phone attached: serving http://localhost:8080 on this "
                             "machine only; a phone plugged in later gets the port as soon as it "
                             "is ready"_s;
        // The outcome without adb or without a device must not depend on the way of elevation, so
        // each host gets the same two rows.
        for (const QString &host : { u"macOS"_s, u"Linux user"_s, u"Linux root"_s }) {
            QTest::addRow("%s, no adb", qPrintable(host)) << host << false << "" << missing << 0;
            QTest::addRow("%s, no device", qPrintable(host))
                << host << true << "List of devices attached\n\n"
                << none << 1;
        }
        // The daemon's start-up lines must not count as devices: the message is the same as for an
        // empty list.
        QTest::newRow("daemon starting, no device")
            << "Linux user" << true
            << "* daemon not running; starting now at tcp:5037\n* daemon started "
               "successfully\nList of devices attached\n\n"
            << none << 1;
        // A phone that is attached but not ready is named with its state, and the advice fits that
        // state.
        QTest::newRow("unauthorized only")
            << "macOS" << true << "List of devices attached\nZX1\tunauthorized\n\n"
            << "⚠️ No phone ready (ZX1: unauthorized): serving http://localhost:8080 on this "
               "machine only; allow USB debugging on the phone, and it gets the port at once"
            << 1;
        // Two phones in different states share one line. "no permissions" is shown as "no USB
        // permission", and the advice given is the one for the missing permission.
        QTest::newRow("offline and without permission")
            << "Linux user" << true
            << "List of devices attached\nold\toffline\n0123\tno permissions (user in plugdev "
               "group); see [http://developer.android.com/tools/device.html]\n\n"
            << "⚠️ No phone ready (old: offline, 0123: no USB permission): serving "
               "http://localhost:8080 on this machine only; give your user access to its USB "
               "device (a udev rule and the plugdev group), plug it in again, and it gets the "
               "port as soon as it is ready"
            << 1;
    }

    void noReadyDevice()
    {
        QFETCH(QString, host);
        QFETCH(bool, adbOnPath);
        QFETCH(QString, listing);
        QFETCH(QString, sinkLine);
        QFETCH(int, adbCalls);
        // osascript is there for macOS only, so a host that reaches for the wrong tool would show
        // in the counts below.
        test::DeviceFakes fakes(/*withOsascript=*/host == u"macOS", adbOnPath);
        // Nothing runs without adb: a search path of the fakes alone keeps a real adb out.
        if (!adbOnPath)
            fakes.environment.set("PATH", fakes.binFolder());
        fakes.setAdbDevices(listing.toStdString());
        // 8080 differs from the device's 9090, so a message that named the wrong side of the
        // reversal would fail.
        const SetupRun run = runSetup(8080, hostNamed(host));
        QCOMPARE(QString::fromStdString(run.error), QString());
        // The whole list is compared: exactly one line, with nothing before or after it.
        QCOMPARE(run.sinkLines,
            Words { QString(sinkLine)
                        .replace(u"@"_s, QString::fromStdString(fakes.root()))
                        .toStdString() });
        QCOMPARE(run.console, std::string("🔍 Using adb at: adb\n"));
        // The round brackets make `adbCalls` copies of the listing call: 0 gives an empty list,
        // and 1 a single listing with no reversal after it.
        QCOMPARE(
            fakes.adbCalls(), Calls(adbCalls, { fakes.binFolder() + "/adb", "devices", "-l" }));
        // osascript and pkexec are what would ask for a password, so neither may have run.
        QCOMPARE(fakes.osascriptCalls(), 0);
        QCOMPARE(fakes.pkexecCalls(), 0);
    }

    void adbMissingInTheSdkFolder()
    {
        test::DeviceFakes fakes;
        // The folder exists but has no platform-tools/adb. It is still the one chosen, because the
        // choice goes by the folder and not by the adb in it.
        std::filesystem::create_directories(fakes.root() + "/sdk");
        fakes.environment.set("ANDROID_SDK_ROOT", fakes.root() + "/sdk");
        const SetupRun run = runSetup(9090);
        const std::string adb = fakes.root() + "/sdk/platform-tools/adb";
        // The reason is the system's own text for a file that is not there, followed by the same
        // advice as when no adb is found at all.
        QCOMPARE(run.sinkLines,
            Words { "⚠️ No adb found: cannot start " + adb
                + ": No such file or directory. Serving http://localhost:9090 on this machine "
                  "only; to reach a phone, set ANDROID_SDK_ROOT to your Android SDK folder (the "
                  "one that holds platform-tools/adb), or install adb" });
        // The adb along PATH is another one: it is left alone.
        QCOMPARE(fakes.adbCalls(), Calls {});
        QCOMPARE(fakes.osascriptCalls(), 0);
    }

    // The removal runs the adb that the start used, as the user: never another one found along
    // PATH (a second adb server would drop every device).
    void removal_data()
    {
        QTest::addColumn<bool>("adbInSdk");
        QTest::addColumn<int>("failures");
        QTest::addColumn<QString>("console");
        // "adb fails" and "adb gone" expect the same empty console; only the recorded calls tell
        // them apart.
        QTest::newRow("removed") << true << 0 << "🛑 adb reverse tcp:9090 removed\n";
        QTest::newRow("adb fails") << true << 1 << "";
        QTest::newRow("adb gone") << false << 0 << "";
    }

    void removal()
    {
        QFETCH(bool, adbInSdk);
        QFETCH(int, failures);
        QFETCH(QString, console);
        // The adb along PATH is a decoy: if the removal ran it, its call would be recorded and the
        // comparison below would fail.
        test::DeviceFakes fakes(true, /*adbOnPath=*/true);
        fakes.setAdbFailures(failures);
        const std::string sdkAdb = fakes.root() + "/sdk/platform-tools/adb";
        if (adbInSdk)
            fakes.writeAdb(sdkAdb);
        QCOMPARE(QString::fromStdString(teardownConsole(sdkAdb, 9090)), console);
        // One call without a serial, also when it fails: this failure leads to no listing and no
        // second attempt.
        if (adbInSdk)
            QCOMPARE(fakes.adbCalls(),
                (std::vector<Words> { { sdkAdb, "reverse", "--remove", "tcp:9090" } }));
        else
            QCOMPARE(fakes.adbCalls(), std::vector<Words> {});
        QCOMPARE(fakes.osascriptCalls() + fakes.pkexecCalls(), 0);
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
        QTest::addColumn<int>("osascriptCalls");
        QTest::addColumn<int>("pkexecCalls");
        const QString using_ = u"🔍 Using adb at: adb\n"_s;
        const QString elevated = u"🔄 adb reverse attempted with elevation\n"_s;
        // Without osascript the text is the same for the plain and the elevated attempt, so the
        // Linux rows share it.
        const QStringList closed { u"⚠️ adb reverse failed: error: closed"_s };
        QTest::newRow("macOS, first attempt, port 8080")
            << "macOS" << 8080 << 0 << using_ + u"🔄 adb reverse tcp:9090 → tcp:8080 set up\n"_s
            << QStringList() << 1 << 0;
        // The sink text stops after "0:" because the rows hold only the start of each line; the
        // rest is osascript's wording. Both attempts go through osascript, hence 2 calls.
        QTest::newRow("macOS, second attempt, port 8080") << "macOS" << 8080 << 1
                                                          << using_
                + QString::fromStdString("$ osascript -e "
                    + quoted("do shell script \"'adb' reverse tcp:9090 tcp:8080\" with "
                             "administrator privileges")
                    + "\n")
                + elevated << QStringList { u"⚠️ adb reverse failed: 0:"_s }
                                                          << 2 << 0;
        // The ordinary case on Linux: adb works as the user, so pkexec is never started and no
        // command is echoed.
        QTest::newRow("Linux user, first attempt without a password")
            << "Linux user" << 9090 << 0 << using_ + u"🔄 adb reverse tcp:9090 → tcp:9090 set up\n"_s
            << QStringList() << 0 << 0;
        QTest::newRow("Linux user, second attempt elevated, port 8080")
            << "Linux user" << 8080 << 1
            << using_ + QString::fromStdString(pkexecEcho("reverse tcp:9090 tcp:8080")) + elevated
            << closed << 0 << 1;
        // The console has the echo and then the failed command with its exit code, while the sink
        // gets only adb's text, once for each attempt.
        QTest::newRow("Linux user, both attempts fail")
            << "Linux user" << 9090 << 2
            << using_
                + QString::fromStdString(pkexecEcho("reverse tcp:9090 tcp:9090")
                    + "command failed: pkexec /bin/sh -c "
                    + quoted("'adb' reverse tcp:9090 tcp:9090")
                    + ": exit code 1 (working directory @cwd)\n")
            << QStringList { closed.first(),
                   u"⚠️ adb reverse failed again with elevation: error: closed; it is tried "
                   u"again at "
                   "each check; meanwhile serving http://localhost:9090 on this machine only"_s }
            << 0 << 1;
        // Root needs no pkexec, so the second attempt goes straight to /bin/sh and the pkexec
        // count stays at 0.
        QTest::newRow("Linux root, second attempt through the shell") << "Linux root" << 9090 << 1
                                                                      << using_ + u"$ /bin/sh -c "_s
                + QString::fromStdString(quoted("'adb' reverse tcp:9090 tcp:9090")) + u"\n"_s
                + elevated << closed << 0 << 0;
    }

    void attemptsPerPlatform()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, failures);
        QFETCH(QString, console);
        QFETCH(QStringList, sinkLines);
        QFETCH(int, osascriptCalls);
        QFETCH(int, pkexecCalls);
        test::DeviceFakes fakes(/*withOsascript=*/host == u"macOS");
        fakes.setAdbFailures(failures);

        const SetupRun run = runSetup(port, hostNamed(host));
        QCOMPARE(QString::fromStdString(run.console),
            QString(console).replace(u"@cwd"_s, QString::fromStdString(cwd())));
        QCOMPARE(QString::fromStdString(run.error), QString());
        // Comes before the loop because a failed QCOMPARE leaves the function: after it, the index
        // into `sinkLines` cannot run past the end.
        QCOMPARE(run.sinkLines.size(), size_t(sinkLines.size()));
        for (size_t i = 0; i < run.sinkLines.size(); ++i)
            QVERIFY2(run.sinkLines[i].starts_with(sinkLines[int(i)].toStdString()),
                run.sinkLines[i].c_str());
        // One call more than the failures, but at most two: 0 failures give 1 reversal, while 1
        // and 2 both give 2.
        Calls expected(std::min(failures + 1, 2), reverseCall(port));
        // Every row has adb and a ready device, so the listing comes first in each of them.
        expected.insert(expected.begin(), listing);
        QCOMPARE(argumentsOf(fakes.adbCalls()), expected);
        QCOMPARE(fakes.osascriptCalls(), osascriptCalls);
        QCOMPARE(fakes.pkexecCalls(), pkexecCalls);
    }

    // With several devices attached, adb needs a serial: each ready device gets its own
    // reversal, and each one's attempts are made as for a single device.
    void severalDevices_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<int>("failures");
        QTest::addColumn<QString>("console");
        // Prefixes: the error texts differ between the ways of running adb.
        QTest::addColumn<QStringList>("sinkLines");
        QTest::addColumn<Calls>("calls");
        const QString using_ = u"🔍 Using adb at: adb\n"_s;
        const QString setUp = u"🔄 adb reverse tcp:9090 → tcp:8080 set up on "_s;
        // ZX1 and old have no call here, as they are not ready. The calls follow the order of the
        // listing.
        const Calls eachDevice { listing, reverseCall(8080, "R58M"),
            reverseCall(8080, "emulator-5554") };
        // The console and the calls are the same on each host; only the tool that starts adb
        // differs.
        for (const QString &host : { u"macOS"_s, u"Linux user"_s, u"Linux root"_s }) {
            QTest::addRow("%s, every ready device", qPrintable(host))
                << host << twoReadyDevices << QStringList() << 0
                << using_ + setUp + u"R58M\n"_s + setUp + u"emulator-5554\n"_s << QStringList()
                << eachDevice;
        }
        // Serials come from the device: each must reach adb as one unchanged argument.
        const std::string odd = R"(it's "odd" $HOME \x `id`)";
        for (const QString &host : { u"macOS"_s, u"Linux user"_s, u"Linux root"_s }) {
            // A blank in a serial must not split it, neither when the list is read nor when the
            // command passes through a shell.
            QTest::addRow("%s, serials with blanks and quotes", qPrintable(host))
                << host
                << QString::fromStdString(
                       "List of devices attached\nmy phone\tdevice\n" + odd + "\tdevice\n")
                << QStringList() << 0
                << using_ + setUp + u"my phone\n"_s + setUp + QString::fromStdString(odd + "\n")
                << QStringList()
                << Calls { listing, reverseCall(8080, "my phone"), reverseCall(8080, odd) };
        }
        // Serials of plain letters, digits and dashes need no quotes.
        const auto failedElevated = [](const std::string &serial) {
            return pkexecEcho("-s " + serial + " reverse tcp:9090 tcp:8080")
                + "command failed: pkexec /bin/sh -c "
                + quoted("'adb' -s " + serial + " reverse tcp:9090 tcp:8080")
                + ": exit code 1 (working directory @cwd)\n";
        };
        // A serial in `failing` fails at each attempt, whereas the count in `failures` is used up.
        // R58M's two failures do not keep emulator-5554 from getting its reversal.
        QTest::newRow("Linux user, one device fails")
            << "Linux user" << twoReadyDevices << QStringList { u"R58M"_s } << 0
            << using_ + QString::fromStdString(failedElevated("R58M")) + setUp
                + u"emulator-5554\n"_s
            << QStringList { u"⚠️ adb reverse failed on R58M: error: closed"_s,
                   u"⚠️ adb reverse failed again with elevation on R58M: error: closed; it is "
                   "tried again at each check"_s }
            << Calls { listing, reverseCall(8080, "R58M"), reverseCall(8080, "R58M"),
                   reverseCall(8080, "emulator-5554") };
        // The single failure hits the first reversal made, which is R58M's. Its second attempt
        // follows at once, before emulator-5554 is tried.
        QTest::newRow("Linux user, second attempt on one device")
            << "Linux user" << twoReadyDevices << QStringList() << 1
            << using_ + QString::fromStdString(pkexecEcho("-s R58M reverse tcp:9090 tcp:8080"))
                + u"🔄 adb reverse attempted with elevation on R58M\n"_s + setUp
                + u"emulator-5554\n"_s
            << QStringList { u"⚠️ adb reverse failed on R58M: error: closed"_s }
            << Calls { listing, reverseCall(8080, "R58M"), reverseCall(8080, "R58M"),
                   reverseCall(8080, "emulator-5554") };
        // The calls go device by device, but the sink gets both first warnings before both second
        // ones: a second failure is reported only after the last device was tried. With no device
        // left that has the port, the last line adds that only this machine is served.
        QTest::newRow("Linux user, every device fails in both attempts")
            << "Linux user" << twoReadyDevices << QStringList { u"R58M"_s, u"emulator-5554"_s } << 0
            << using_
                + QString::fromStdString(failedElevated("R58M") + failedElevated("emulator-5554"))
            << QStringList { u"⚠️ adb reverse failed on R58M: error: closed"_s,
                   u"⚠️ adb reverse failed on emulator-5554: error: closed"_s,
                   u"⚠️ adb reverse failed again with elevation on R58M: error: closed; it is "
                   "tried again at each check"_s,
                   u"⚠️ adb reverse failed again with elevation on emulator-5554: error: "
                   u"closed; "
                   "it is tried again at each check; meanwhile serving http://localhost:8080 on "
                   "this machine only"_s }
            << Calls { listing, reverseCall(8080, "R58M"), reverseCall(8080, "R58M"),
                   reverseCall(8080, "emulator-5554"), reverseCall(8080, "emulator-5554") };
    }

    void severalDevices()
    {
        QFETCH(QString, host);
        QFETCH(QString, listing);
        QFETCH(QStringList, failing);
        QFETCH(int, failures);
        QFETCH(QString, console);
        QFETCH(QStringList, sinkLines);
        QFETCH(Calls, calls);
        test::DeviceFakes fakes(/*withOsascript=*/host == u"macOS");
        fakes.setAdbDevices(listing.toStdString());
        Words failingSerials;
        for (const QString &serial : failing)
            failingSerials.push_back(serial.toStdString());
        // Set next to the count of failures: a row uses one or the other, or neither.
        fakes.setFailingSerials(failingSerials);
        fakes.setAdbFailures(failures);

        const SetupRun run = runSetup(8080, hostNamed(host));
        QCOMPARE(QString::fromStdString(run.console),
            QString(console).replace(u"@cwd"_s, QString::fromStdString(cwd())));
        QCOMPARE(QString::fromStdString(run.error), QString());
        // A surplus or missing warning fails here; the loop compares only the start of each line.
        QCOMPARE(run.sinkLines.size(), size_t(sinkLines.size()));
        for (size_t i = 0; i < run.sinkLines.size(); ++i)
            QVERIFY2(run.sinkLines[i].starts_with(sinkLines[int(i)].toStdString()),
                run.sinkLines[i].c_str());
        // Compared argument by argument, so a serial that was split or had lost a quote shows as a
        // different call.
        QCOMPARE(argumentsOf(fakes.adbCalls()), calls);
    }

    void removalFromEachDevice_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<QString>("console");
        QTest::addColumn<Calls>("calls");
        // The removal is tried without a serial first. The listings here hold more than one
        // device, so `devices` is asked next and each ready device gets a call of its own.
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
        // The failure on R58M prints nothing and does not stop the loop: the next device still
        // loses its reversal.
        QTest::newRow("one device fails")
            << twoReadyDevices << QStringList { u"R58M"_s }
            << "🛑 adb reverse tcp:9090 removed from emulator-5554\n"
            << Calls { remove, { "devices" }, removeFrom("R58M"), removeFrom("emulator-5554") };
        // Only one of the two devices is ready, yet its serial is still given: ZX1 is attached
        // too, and gets no call.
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
        // The bare name is passed on as it is, so the adb along PATH answers.
        QCOMPARE(QString::fromStdString(teardownConsole("adb", 9090)), console);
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
        // A carriage return must not become part of the state, and a last line without a line
        // break still counts.
        QTest::newRow("carriage returns, no final line break")
            << "List of devices attached\r\nR58M\tdevice\r\nZX1\tdevice"
            << QStringList { u"R58M=device"_s, u"ZX1=device"_s };
        // The state is only the first word after the serial: "no permissions (user in ..." becomes
        // "no".
        QTest::newRow("no permissions, with its explanation")
            << "List of devices attached\n0123\tno permissions (user in plugdev group); see "
               "[http://developer.android.com/tools/device.html]\n"
            << QStringList { u"0123=no"_s };
        // Text before the header is skipped, and blanks around the state are cut. A line without a
        // serial, "\tdevice", or without a state, "lonely\t", gives no device.
        QTest::newRow("version mismatch message, blanks in a serial")
            << "adb server version (40) doesn't match this client (41); killing...\n"
               "List of devices attached\nmy phone\t  device  \n\tdevice\nlonely\t\n"
            << QStringList { u"my phone=device"_s };
        // adb 29's `devices -l`: the serial padded to 22 columns, then the state and the rest.
        QTest::newRow("long form")
            << "List of devices attached\n"
               "R58M12ABCDE            device usb:1-1 product:panther model:Pixel_7 "
               "device:panther transport_id:1\n"
               "127.0.0.1:15555        offline transport_id:2\n"
               "ZX1                    unauthorized usb:1-2 transport_id:3\n"
               "0123                   no permissions (user in plugdev group); see "
               "[http://developer.android.com/tools/device.html] usb:1-3 transport_id:4\n"
               "my phone               device usb:1-4 transport_id:5\n"
               "a-serial-longer-than-22-columns device usb:1-5 model:x transport_id:6\n\n"
            << QStringList { u"R58M12ABCDE=device(Pixel_7)"_s, u"127.0.0.1:15555=offline"_s,
                   u"ZX1=unauthorized"_s, u"0123=no"_s, u"my phone=device"_s,
                   u"a-serial-longer-than-22-columns=device(x)"_s };
    }

    void parseDevices()
    {
        QFETCH(QString, output);
        QFETCH(QStringList, devices);
        QStringList parsed;
        // The model is added in brackets only when the line had one, so
        // "R58M12ABCDE=device(Pixel_7)" and "my phone=device" both come from the long form. The
        // order of the devices is compared too.
        for (const AdbDevice &device : parseAdbDevices(output.toStdString()))
            parsed << QString::fromStdString(device.serial + "=" + device.state
                + (device.model.empty() ? "" : "(" + device.model + ")"));
        QCOMPARE(parsed, devices);
    }

    void errorTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        // The "adb: " at the start is dropped, so the text reads the same as that of a command
        // that does not print it, as in the next row.
        QTest::newRow("reversal") << "adb: error: device offline\n"
                                  << "error: device offline";
        QTest::newRow("reversal list") << "error: device offline\n"
                                       << "error: device offline";
        // The lines are joined with single blanks, because a warning has to fit on one line of the
        // log.
        QTest::newRow("unauthorized, four lines")
            << "adb: error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not "
               "set\nTry 'adb kill-server' if that seems wrong.\nOtherwise check for a "
               "confirmation dialog on your device.\n"
            << "error: device unauthorized. This adb server's $ADB_VENDOR_KEYS is not set Try "
               "'adb kill-server' if that seems wrong. Otherwise check for a confirmation dialog "
               "on your device.";
        // An empty line between two others adds no second blank, and the carriage returns go as
        // well.
        QTest::newRow("blank lines and carriage returns")
            << "Error executing command as another user: Not authorized\r\n\r\nThis incident "
               "has been reported.\r\n"
            << "Error executing command as another user: Not authorized This incident has been "
               "reported.";
        // A text of line breaks alone gives an empty line, not a blank.
        QTest::newRow("nothing") << "\n"
                                 << "";
    }

    void errorTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QCOMPARE(QString::fromStdString(adbErrorText(text.toStdString())), line);
    }

private:
    // Quotes by the same rule as quoted() above: adb in single quotes becomes ''\''adb'\'''.
    static std::string singleQuoteShellWordForTest(const std::string &word)
    {
        std::string quoted = "'";
        for (char c : word)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The .moc file included below
// belongs to the class with Q_OBJECT in this source file and has to come after it.
QTEST_GUILESS_MAIN(TestLocalServerReverse)
#include "test_local_server_reverse.moc"
