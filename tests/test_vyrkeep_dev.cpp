#include <filesystem>
#include <functional>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "builder_support.h"
#include "config.h"
#include "platform.h"
#include "platform_folder_lock.h"
#include "test_support.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// A resource document whose file name comes from its id, `name` and source.
std::string spell(const std::string &name)
{
    return "{\"resource_id\": \"spell\", \"stats\": {\"id\": \"1\", \"name\": {\"value\": \"" + name
        + "\"}, \"source\": {\"value\": \"core\"}}}";
}

} // namespace

// `vyrkeep dev` as a user runs it: the settings it reads and writes, the log lines on stdout,
// and a clean exit on SIGTERM.
class TestVyrkeepDev : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _home;

    void prepare(QProcess &process)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_DATA_HOME"_s, _home.path());
        process.setProcessEnvironment(environment);
        process.setProgram(QStringLiteral(VYR_CLI_PATH));
    }

    // Reads what `process` prints into `output` until `done` holds, for at most `timeout` ms.
    static bool readUntil(
        QProcess &process, QByteArray &output, const std::function<bool()> &done, int timeout)
    {
        return QTest::qWaitFor(
            [&] {
                process.waitForReadyRead(50);
                output += process.readAllStandardOutput();
                return done();
            },
            timeout);
    }

    static void writeSystem(const QString &input, const std::string &id)
    {
        vyr::test::writeTextFile(input.toStdString() + "/" + id + "/system.vyr.json",
            R"({"id":")" + id + R"(","name":"N","abbreviation":"A","version":"1"})");
        vyr::test::writeTextFile(
            input.toStdString() + "/" + id + "/resources/bolt.json", spell("Fire Bolt"));
    }

    // Starts `vyrkeep dev INPUT --no-serve` and waits for its first build's end.
    bool startBuilt(QProcess &process, const QString &input, QByteArray &output)
    {
        prepare(process);
        process.setArguments({ u"dev"_s, input, u"--no-serve"_s });
        process.start();
        return process.waitForStarted()
            && readUntil(
                process, output, [&] { return output.contains("✅ Build complete."); }, 10000);
    }

private slots:
    void initTestCase() { qputenv("XDG_DATA_HOME", _home.path().toUtf8()); }

    void withoutAnyInputFolderIsAUsageError()
    {
        QProcess process;
        prepare(process);
        process.setArguments({ u"dev"_s, u"--no-serve"_s });
        process.start();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(process.readAllStandardError().contains("no input folder"));
    }

    // A folder from the command line is logged as a choice, as the picker's would be, also on a
    // first start; only one taken from the settings file is "restored".
    void watchesBuildsAndStopsOnSigterm_data()
    {
        QTest::addColumn<bool>("saved"); // the settings hold the folder before the start
        QTest::addColumn<bool>("given"); // the folder is given on the command line
        QTest::addColumn<QString>("firstLine"); // without the folder
        QTest::newRow("first start with INPUT") << false << true << u"Input folder set to: "_s;
        QTest::newRow("INPUT that was saved before") << true << true << u"Input folder set to: "_s;
        QTest::newRow("from the settings") << true << false << u"📂 Restored input folder: "_s;
    }

    void watchesBuildsAndStopsOnSigterm()
    {
        QFETCH(bool, saved);
        QFETCH(bool, given);
        QFETCH(QString, firstLine);
        QTemporaryDir input;
        vyr::test::writeTextFile(input.path().toStdString() + "/alpha/system.vyr.json",
            R"({"id":"alpha","name":"Alpha","abbreviation":"A","version":"1","min_app_version":"1"})");
        std::filesystem::remove(
            vyr::joinPath(vyr::applicationSupportDirectory(), ".vyr_dev_config.json"));
        if (saved) {
            vyr::DevConfig config;
            config.inputFolder = input.path().toStdString();
            config.save();
        }
        QProcess process;
        prepare(process);
        process.setArguments(given ? QStringList { u"dev"_s, input.path(), u"--no-serve"_s }
                                   : QStringList { u"dev"_s, u"--no-serve"_s });
        process.start();
        QVERIFY(process.waitForStarted());

        QByteArray output;
        auto waitForLine = [&](const QByteArray &prefix, const QByteArray &other = {}) {
            auto has = [&](const QByteArray &start) {
                return !start.isEmpty()
                    && (output.contains("\n" + start) || output.startsWith(start));
            };
            return readUntil(
                process, output, [&] { return has(prefix) || has(other); }, 10000);
        };
        QVERIFY(waitForLine("🛠️ Building systems..."));
        const QString folder = input.path();
        const QStringList lines = QString::fromUtf8(output).split(u'\n');
        QCOMPARE(lines.mid(0, 3),
            (QStringList { firstLine + folder,
                u"👁️ Watching "_s + folder + u" for changes..."_s,
                u"🛠️ Building systems..."_s }));
        QCOMPARE(vyr::DevConfig::load().inputFolder, folder.toStdString());

        // A change after the first build's end line builds again.
        QVERIFY(waitForLine("✅ Build complete.", "❌ Error during build: "));
        output.clear();
        vyr::test::writeTextFile(input.path().toStdString() + "/alpha/resources/new.json", "{}");
        QVERIFY(waitForLine(
            "📁 Detected add at " + input.path().toUtf8() + "/alpha/resources/new.json"));
        QVERIFY(waitForLine("🛠️ Building systems..."));

        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    // The server starts only once the first build has ended, and every event is printed once:
    // the server's start and stop, and a build's error (here the first build's).
    void printsEachThingOnceAndServesAfterTheFirstBuild()
    {
        QTemporaryDir input;
        const std::string root = input.path().toStdString();
        vyr::test::writeTextFile(root + "/alpha/system.vyr.json",
            R"({"id":"alpha","name":"Alpha","abbreviation":"A","version":"1","min_app_version":"1"})");
        vyr::test::writeTextFile(root + "/alpha/resources/broken.json", "{");
        QProcess process;
        prepare(process);
        process.setArguments({ u"dev"_s, input.path(), u"--no-device"_s, u"--port"_s, u"0"_s });
        process.start();
        QVERIFY(process.waitForStarted());
        QByteArray output;
        QVERIFY(readUntil(
            process, output, [&] { return output.contains("🚀"); }, 15000));
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        output += process.readAllStandardOutput();

        const QStringList lines = QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
        const auto count = [&](const QString &part) { return lines.filter(part).size(); };
        QCOMPARE(count(u"🚀"_s), 1);
        QCOMPARE(count(u"🛑 Server stopped."_s), 1);
        QCOMPARE(count(u"broken.json"_s), 1);
        const qsizetype failed = lines.indexOf(QRegularExpression(
            u"^❌ Error during build: cannot parse .*/alpha/resources/broken\\.json:1:2: .*"_s));
        QVERIFY2(failed > 0, output.constData());
        const qsizetype started = lines.indexOf(QRegularExpression(u"^🚀 .*"_s));
        QVERIFY2(started > failed, output.constData());
        QCOMPARE(lines.filter(u"🛠️ Building systems..."_s).size(), 1);
    }

    // A build's warnings reach the log on the controller's thread, ahead of its end line.
    void logsTheBuildsWarnings()
    {
        QTemporaryDir input;
        const std::string root = input.path().toStdString();
        vyr::test::writeTextFile(root + "/arcane/system.vyr.json",
            R"({"id":"arcane","name":"Arcane","abbreviation":"A","version":"1","min_app_version":"1"})");
        vyr::test::writeTextFile(root + "/arcane/resources/bolt.json", spell("Fire Bolt"));
        vyr::test::writeTextFile(root + "/arcane/resources/bolt2.json", spell("Fire-Bolt"));
        QProcess process;
        prepare(process);
        process.setArguments({ u"dev"_s, input.path(), u"--no-serve"_s });
        process.start();
        QVERIFY(process.waitForStarted());
        QByteArray output;
        QVERIFY(readUntil(
            process, output,
            [&] { return output.contains("✅ Build complete.") || output.contains("❌"); }, 10000));
        const QStringList lines = QString::fromUtf8(output).split(u'\n');
        const qsizetype warning = lines.indexOf(QRegularExpression(
            u"^⚠️ Resources .*/arcane/resources/bolt2?\\.json and "
            u".*/arcane/resources/bolt2?\\.json "
            u"both pack to resources/spell_fire_bolt_core\\.vyr: the later one overwrites the "
            u"earlier one$"_s));
        QVERIFY2(warning > 0, output.constData());
        QCOMPARE(lines.indexOf(u"✅ Build complete."_s), warning + 1);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
    }

    // Two loops on one dev output folder: the second fails on the lock before it builds or
    // saves anything, naming the first with its pid; the folder and the settings stay as the
    // first left them, byte for byte, and so they do for `vyrkeep build` into it.
    void aSecondToolOnTheDevOutputFolderWritesNothing()
    {
        QTemporaryDir first;
        QTemporaryDir second;
        writeSystem(first.path(), "alpha");
        writeSystem(second.path(), "beta");
        QProcess holder;
        QByteArray output;
        QVERIFY(startBuilt(holder, first.path(), output));

        const std::string devOutput = vyr::getDevOutputDirectory();
        const std::string settings
            = vyr::joinPath(vyr::applicationSupportDirectory(), ".vyr_dev_config.json");
        const std::map<std::string, std::string> tree = vyr::test::folderTree(devOutput);
        const std::string settingsBefore = vyr::readFile(settings);
        const vyr::FolderLockHolder expected = vyr::folderLockHoldersKnown()
            ? vyr::FolderLockHolder { vyr::FolderLockHolder::Kind::devCommand, holder.processId() }
            : vyr::FolderLockHolder {};

        QProcess loser;
        prepare(loser);
        loser.setArguments({ u"dev"_s, second.path(), u"--no-device"_s, u"--port"_s, u"0"_s });
        loser.start();
        QVERIFY(loser.waitForFinished(10000));
        QCOMPARE(loser.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(loser.readAllStandardOutput()), QString());
        QCOMPARE(QString::fromUtf8(loser.readAllStandardError()),
            u"❌ "_s
                + QString::fromStdString(
                    vyr::folderInUseText("The dev output folder", expected, "then build again"))
                + u'\n');

        const vyr::test::CliRun build
            = vyr::test::runCli(u"build"_s, { second.path(), QString::fromStdString(devOutput) });
        QCOMPARE(build.status, 1);
        QCOMPARE(build.err,
            u"❌ "_s
                + QString::fromStdString(vyr::folderInUseText(
                    "The output folder " + devOutput, expected, "then build again"))
                + u'\n');

        QVERIFY(vyr::test::folderTree(devOutput) == tree);
        QCOMPARE(vyr::readFile(settings), settingsBefore);
        holder.terminate();
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(holder.exitCode(), 0);
        // Its end frees the folder.
        QVERIFY(vyr::FolderLock::tryTake(devOutput));
    }

    // A loop ended by SIGKILL cannot let go of anything itself: the folder is free at once all
    // the same, and the next loop builds there.
    void aKilledLoopLeavesTheFolderFree()
    {
        QTemporaryDir input;
        writeSystem(input.path(), "alpha");
        QProcess killed;
        QByteArray output;
        QVERIFY(startBuilt(killed, input.path(), output));
        const std::string devOutput = vyr::getDevOutputDirectory();
        QVERIFY(!vyr::FolderLock::tryTake(devOutput));
        killed.kill();
        QVERIFY(killed.waitForFinished(10000));
        QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        QVERIFY(vyr::FolderLock::tryTake(devOutput));

        QProcess next;
        output.clear();
        QVERIFY(startBuilt(next, input.path(), output));
        next.terminate();
        QVERIFY(next.waitForFinished(10000));
        QCOMPARE(next.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestVyrkeepDev)
#include "test_vyrkeep_dev.moc"
