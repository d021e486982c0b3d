#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "config.h"
#include "main_controller.h"
#include "platform.h"
#include "system_builder.h"
#include "system_builder_cache.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using vyr::DevToolHomePageState;

namespace {

// Wraps the content build: counts the builds and notices two running at once.
struct BuildProbe
{
    std::atomic<int> running { 0 };
    std::atomic<int> overlaps { 0 };
    std::atomic<int> builds { 0 };
    std::atomic<int> abandoned { 0 };
    std::atomic<int> lastResources { -1 };
    std::mutex mutex;
    QStringList calls; // "dev|release input -> output"
    std::function<void(const vyr::BuildOptions &)> duringBuild;

    void build(
        const std::string &input, const std::string &output, const vyr::BuildOptions &options)
    {
        if (running.fetch_add(1) != 0)
            ++overlaps;
        ++builds;
        {
            std::lock_guard lock(mutex);
            calls << QString::fromStdString(
                (options.isDev ? "dev " : "release ") + input + " -> " + output);
        }
        struct Leave
        {
            std::atomic<int> &running;
            ~Leave() { running.fetch_sub(1); }
        } leave { running };
        if (duringBuild)
            duringBuild(options);
        if (holdNext.exchange(false)) {
            std::mutex waitMutex;
            std::condition_variable_any stopped;
            std::unique_lock lock(waitMutex);
            stopped.wait_for(lock, options.stop, std::chrono::seconds(10), [] { return false; });
        }
        try {
            lastResources = vyr::generateAllFiles(input, output, options).resources;
        } catch (const vyr::BuildAbandoned &) {
            ++abandoned;
            throw;
        }
    }

    // Makes the next build wait until it is asked to stop (for at most ten seconds).
    void holdNextBuildUntilStopped() { holdNext = true; }
    std::atomic<bool> holdNext { false };
};

QString line(const std::string &prefix, const std::string &path = {})
{
    return QString::fromStdString(prefix + path);
}

} // namespace

// The controller driven through a fake view, with a real watcher, real folders and the settings
// file in a private data folder.
class TestMainController : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _home;
    std::unique_ptr<QTemporaryDir> _temp;
    std::string _input;
    std::string _devOutput;
    BuildProbe *_probe = nullptr;
    std::unique_ptr<BuildProbe> _probeOwner;
    vyr::test::FakeView _view;
    std::unique_ptr<DevToolHomePageState> _state;
    std::chrono::steady_clock::time_point _now;

    std::string at(const std::string &relative) const { return vyr::joinPath(_input, relative); }

    static void writeSystem(const std::string &folder, const std::string &id)
    {
        vyr::test::writeTextFile(folder + "/" + id + "/system.vyr.json",
            R"({"id":")" + id + R"(","name":"System )" + id
                + R"(","abbreviation":"S","version":"1.4.0","min_app_version":"2.0"})");
        writeResource(folder + "/" + id + "/resources/" + "first.json", "first");
    }
    // A document packs to a file name of its own path, whatever `id` says, so that an edit leaves
    // no stale document (and no warning) in the dev output folder that the tests share.
    static void writeResource(const std::string &path, const std::string &id)
    {
        const std::string fileName = path.substr(path.rfind('/') + 1);
        vyr::test::writeTextFile(path,
            R"({"resource_id":")" + fileName.substr(0, fileName.find('.')) + R"(","stats":{"id":")"
                + id
                + R"(","name":{"value":"Name"},"source":{"value":"core"},)"
                  R"("updated_at":{"value":"2024-01-01"}}})");
    }

    void makeState()
    {
        vyr::ControllerOptions options;
        options.deviceReversal = false;
        options.build = [probe = _probe](const std::string &input, const std::string &output,
                            const vyr::BuildOptions &build) { probe->build(input, output, build); };
        options.monotonicNow = [this] { return _now; };
        _state = std::make_unique<DevToolHomePageState>(_view, options);
    }

    // Starts the controller and waits until the settings are loaded and any watch is ready.
    void startState()
    {
        makeState();
        QSignalSpy loaded(_state.get(), &DevToolHomePageState::loaded);
        QSignalSpy ready(_state.get(), &DevToolHomePageState::watchReady);
        _state->start();
        QVERIFY(_state->isLoading());
        QVERIFY(loaded.wait());
        QVERIFY(!_state->isLoading());
        if (_state->inputFolder())
            QVERIFY(ready.count() > 0 || ready.wait());
    }

    void saveSettings(const std::optional<std::string> &input)
    {
        vyr::DevConfig config;
        config.inputFolder = input;
        config.save();
    }

    QStringList logsFrom(int first) const { return _state->logs().mid(first); }

    // Waits until lines have been added after `first`, the log ends with a finished build and
    // no build is under way.
    bool waitForBuildToSettle(int first)
    {
        return QTest::qWaitFor(
            [&] {
                const QStringList &logs = _state->logs();
                return logs.size() > first && _probe->running == 0
                    && (logs.last() == u"✅ Build complete."_s
                        || logs.last().startsWith(u"❌ Error during build: "_s));
            },
            10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        qputenv("XDG_DATA_HOME", _home.path().toUtf8());
        _devOutput = vyr::getDevOutputDirectory();
    }

    void init()
    {
        _temp = std::make_unique<QTemporaryDir>();
        _input = vyr::joinPath(_temp->path().toStdString(), "content");
        writeSystem(_input, "alpha");
        fs::remove(vyr::joinPath(vyr::applicationSupportDirectory(), ".vyr_dev_config.json"));
        _probeOwner = std::make_unique<BuildProbe>();
        _probe = _probeOwner.get();
        _view = vyr::test::FakeView();
        _now = {};
    }

    void cleanup()
    {
        if (_state)
            _state->dispose();
        _state.reset();
    }

    void firstStartWithoutSettings()
    {
        startState();
        QCOMPARE(_state->logs(), QStringList());
        QCOMPARE(_state->inputFolder(), std::nullopt);
        _state->buildNow();
        QCOMPARE(_state->logs(),
            (QStringList { u"Build triggered manually"_s, u"⚠️ Input folder not set."_s }));
        QCOMPARE(_probe->builds.load(), 0);
        QTRY_VERIFY(_view.scrolls >= 2);
    }

    void restoreWatchAndBuildOnChanges()
    {
        saveSettings(_input);
        startState();
        QCOMPARE(_state->inputFolder(), QString::fromStdString(_input));
        QCOMPARE(_state->logs(),
            (QStringList { line("📂 Restored input folder: ", _input),
                line("👁️ Watching ", _input + " for changes...") }));
        QCOMPARE(_probe->builds.load(), 0);

        _state->buildNow();
        QVERIFY(waitForBuildToSettle(2));
        QCOMPARE(logsFrom(2),
            (QStringList { u"Build triggered manually"_s, u"🛠️ Building systems..."_s,
                u"✅ Build complete."_s }));
        QCOMPARE(_probe->calls, QStringList { line("dev ", _input + " -> " + _devOutput) });
        QVERIFY(vyr::readFile(vyr::joinPath(_devOutput, "systems.json")).find(R"("version": "dev")")
            != std::string::npos);

        // Overwriting a document in place.
        int first = int(_state->logs().size());
        writeResource(at("alpha/resources/first.json"), "changed");
        QVERIFY(waitForBuildToSettle(first));
        QCOMPARE(logsFrom(first),
            (QStringList { line("📁 Detected modify at ", at("alpha/resources/first.json")),
                u"🛠️ Building systems..."_s, u"✅ Build complete."_s }));

        // An empty folder gives nothing; a new document two folders deep gives one "add".
        first = int(_state->logs().size());
        fs::create_directories(at("alpha/empty/deeper"));
        writeResource(at("beta/resources/second.json"), "second");
        QVERIFY(waitForBuildToSettle(first));
        // beta is no system (it has no system.vyr.json): the build says so, once while it stands.
        QCOMPARE(logsFrom(first),
            (QStringList { line("📁 Detected add at ", at("beta/resources/second.json")),
                u"🛠️ Building systems..."_s,
                line("⚠️ Skipped ",
                    at("beta")
                        + ": holds a resources folder but no system.vyr.json, so it is no "
                          "system folder"),
                u"✅ Build complete."_s }));

        first = int(_state->logs().size());
        fs::remove(at("beta/resources/second.json"));
        QVERIFY(waitForBuildToSettle(first));
        QCOMPARE(logsFrom(first),
            (QStringList { line("📁 Detected remove at ", at("beta/resources/second.json")),
                u"🛠️ Building systems..."_s, u"✅ Build complete."_s }));
        QCOMPARE(_probe->overlaps.load(), 0);
    }

    void switchingFolderSilencesTheOldOne()
    {
        saveSettings(_input);
        startState();
        const std::string second = vyr::joinPath(_temp->path().toStdString(), "second");
        writeSystem(second, "beta");
        _view.folderAnswers = { QString(), QString::fromStdString(second) };
        _view.folderAnswers.front().reset(); // the first opening is cancelled
        _state->selectInputFolder();
        QTRY_COMPARE(_view.pickerOpenings, 1);
        QTest::qWait(0);
        QCOMPARE(_state->logs().size(), 2);

        QSignalSpy ready(_state.get(), &DevToolHomePageState::watchReady);
        _state->selectInputFolder();
        QVERIFY(ready.wait());
        QVERIFY(waitForBuildToSettle(2));
        QCOMPARE(logsFrom(2),
            (QStringList { line("Input folder set to: ", second),
                line("👁️ Watching ", second + " for changes..."),
                u"🛠️ Building systems..."_s, u"✅ Build complete."_s }));
        QCOMPARE(vyr::DevConfig::load().inputFolder, second);
        QCOMPARE(_state->inputFolder(), QString::fromStdString(second));

        // A change in the old folder, then one in the new folder: only the second is seen.
        const int first = int(_state->logs().size());
        writeResource(at("alpha/resources/first.json"), "old");
        writeResource(second + "/beta/resources/first.json", "new");
        QVERIFY(waitForBuildToSettle(first));
        // Compared as one text, so that a failure shows the lines themselves.
        QCOMPARE(logsFrom(first).join(u'\n'),
            (QStringList { line("📁 Detected modify at ", second + "/beta/resources/first.json"),
                 u"🛠️ Building systems..."_s, u"✅ Build complete."_s })
                .join(u'\n'));
    }

    // "Build Now" and the first build are full; a change's build reuses what is unchanged.
    void buildNowIsFullAndChangesReuse()
    {
        saveSettings(_input);
        startState();
        _state->buildNow();
        QVERIFY(waitForBuildToSettle(2));
        QCOMPARE(_probe->lastResources.load(), 1);
        int first = int(_state->logs().size());
        _state->triggerBuild();
        QVERIFY(waitForBuildToSettle(first));
        QCOMPARE(_probe->lastResources.load(), 0);
        first = int(_state->logs().size());
        _state->buildNow();
        QVERIFY(waitForBuildToSettle(first));
        QCOMPARE(_probe->lastResources.load(), 1);
    }

    void switchingFolderAbandonsTheRunningBuild()
    {
        saveSettings(_input);
        startState();
        const std::string second = vyr::joinPath(_temp->path().toStdString(), "second");
        writeSystem(second, "beta");
        _probe->holdNextBuildUntilStopped();
        _state->buildNow();
        QTRY_COMPARE(_probe->running.load(), 1);
        _view.folderAnswers = { QString::fromStdString(second) };
        _state->selectInputFolder();
        QVERIFY(waitForBuildToSettle(2));
        QCOMPARE(_probe->abandoned.load(), 1);
        // The abandoned build writes no line of its own.
        QCOMPARE(logsFrom(2).join(u'\n'),
            (QStringList { u"Build triggered manually"_s, u"🛠️ Building systems..."_s,
                 line("Input folder set to: ", second),
                 line("👁️ Watching ", second + " for changes..."),
                 u"🛠️ Building systems..."_s, u"✅ Build complete."_s })
                .join(u'\n'));
        QCOMPARE(_probe->calls.last(), line("dev ", second + " -> " + _devOutput));
    }

    void disposeAbandonsTheRunningBuild()
    {
        saveSettings(_input);
        startState();
        _probe->holdNextBuildUntilStopped();
        _state->buildNow();
        QTRY_COMPARE(_probe->running.load(), 1);
        _state->dispose();
        _state.reset();
        QCOMPARE(_probe->abandoned.load(), 1);
        QCOMPARE(_probe->running.load(), 0);
    }

    void failedBuildAndRecovery()
    {
        saveSettings(_input);
        startState();
        vyr::test::CapturedOutput console;
        vyr::test::writeTextFile(at("alpha/resources/broken.json"), "{");
        QVERIFY(waitForBuildToSettle(2));
        const QString failure = _state->logs().last();
        QVERIFY2(failure.startsWith(u"❌ Error during build: "_s), qPrintable(failure));
        QVERIFY2(failure.contains(u"broken.json"_s), qPrintable(failure));
        const QString consoleText = QString::fromStdString(console.standardOutput());
        QVERIFY2(consoleText.contains(failure.mid(QStringLiteral("❌ Error during build: ").size())),
            qPrintable(consoleText));

        const int first = int(_state->logs().size());
        fs::remove(at("alpha/resources/broken.json"));
        QVERIFY(waitForBuildToSettle(first));
        QCOMPARE(logsFrom(first),
            (QStringList { line("📁 Detected remove at ", at("alpha/resources/broken.json")),
                u"🛠️ Building systems..."_s, u"✅ Build complete."_s }));
    }

    void burstOfChangesNeverOverlaps()
    {
        saveSettings(_input);
        startState();
        for (int change = 0; change < 50; ++change)
            writeResource(at("alpha/resources/burst" + std::to_string(change) + ".json"),
                "burst" + std::to_string(change));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return _state->logs()
                           .filter(QRegularExpression(u"^📁 Detected add at .*/burst\\d+\\.json$"_s))
                           .size()
                    == 50
                    && _state->logs().last() == u"✅ Build complete."_s && _probe->running == 0;
            },
            20000));
        const QStringList &logs = _state->logs();
        QCOMPARE(_probe->overlaps.load(), 0);
        // Build lines alternate: no build starts before the one before it has ended.
        const QStringList buildLines
            = logs.filter(QRegularExpression(u"^(🛠️ Building|✅ Build|❌ Error)"_s));
        for (int index = 0; index < buildLines.size(); ++index)
            QCOMPARE(buildLines[index].startsWith(u"🛠️"_s), index % 2 == 0);
        QCOMPARE(_probe->builds.load(), int(buildLines.size() / 2));
        // The last build started after the last change was reported.
        qsizetype lastDetected = -1, lastBuildStart = -1;
        for (qsizetype index = 0; index < logs.size(); ++index) {
            if (logs[index].startsWith(u"📁"_s))
                lastDetected = index;
            if (logs[index] == u"🛠️ Building systems..."_s)
                lastBuildStart = index;
        }
        QVERIFY(lastBuildStart > lastDetected);
    }

    void clearOutput_data()
    {
        QTest::addColumn<std::optional<bool>>("answer");
        QTest::newRow("cancel") << std::optional<bool>(false);
        QTest::newRow("no answer") << std::optional<bool>();
        QTest::newRow("delete") << std::optional<bool>(true);
    }

    void clearOutput()
    {
        QFETCH(std::optional<bool>, answer);
        startState();
        const std::string elsewhere = vyr::joinPath(_temp->path().toStdString(), "elsewhere");
        vyr::test::writeTextFile(elsewhere + "/kept.txt", "kept");
        vyr::test::writeTextFile(vyr::joinPath(_devOutput, "systems.vyr"), "x");
        vyr::test::writeTextFile(vyr::joinPath(_devOutput, "alpha/resources/a.vyr"), "x");
        fs::create_directory_symlink(elsewhere, vyr::joinPath(_devOutput, "link"));
        fs::create_directory_symlink(elsewhere, vyr::joinPath(_devOutput, "alpha/inner-link"));

        _view.confirmAnswers = { answer };
        _state->clearOutput();
        QTRY_COMPARE(_view.confirmations, 1);
        if (answer == true) {
            QTRY_COMPARE(_state->logs(), QStringList { u"🧹 Output folder cleared."_s });
            QVERIFY(fs::is_empty(_devOutput));
        } else {
            QTest::qWait(0);
            QCOMPARE(_state->logs(), QStringList());
            QVERIFY(fs::is_symlink(vyr::joinPath(_devOutput, "link")));
            QVERIFY(fs::exists(vyr::joinPath(_devOutput, "alpha/resources/a.vyr")));
            fs::remove_all(_devOutput);
            fs::create_directories(_devOutput);
        }
        QCOMPARE(vyr::readFile(elsewhere + "/kept.txt"), std::string("kept"));
        QVERIFY(fs::exists(_devOutput));
    }

    void releaseFlows()
    {
        // Without an input folder no picker opens.
        startState();
        _state->createRelease();
        QCOMPARE(_state->logs(), QStringList { u"Please select an input directory first."_s });
        QCOMPARE(_view.pickerOpenings, 0);
        _state.reset();

        saveSettings(_input);
        startState();
        // Cancelled while no release folder was chosen.
        _state->createRelease();
        QTRY_COMPARE(_state->logs().last(), u"Release packaging cancelled."_s);

        // A chosen folder; the build takes 0.9 s.
        const std::string release = vyr::joinPath(_temp->path().toStdString(), "release");
        _view.folderAnswers = { QString::fromStdString(release) };
        _probe->duringBuild
            = [this](const vyr::BuildOptions &) { _now += std::chrono::milliseconds(900); };
        int first = int(_state->logs().size());
        _state->createRelease();
        QTRY_COMPARE(logsFrom(first),
            (QStringList { u"Generating release package..."_s,
                line("✅ Release package created in ", release + " (0s)") }));
        QCOMPARE(vyr::DevConfig::load().outputFolder, release);
        QCOMPARE(_state->outputFolder(), QString::fromStdString(release));

        // Cancelled after a folder was chosen: the last one is used again; this one takes 61.9 s.
        _probe->duringBuild
            = [this](const vyr::BuildOptions &) { _now += std::chrono::milliseconds(61900); };
        first = int(_state->logs().size());
        _state->createRelease();
        QTRY_COMPARE(logsFrom(first),
            (QStringList { u"Generating release package..."_s,
                line("✅ Release package created in ", release + " (61s)") }));
        QCOMPARE(_probe->calls,
            (QStringList { line("release ", _input + " -> " + release),
                line("release ", _input + " -> " + release) }));
        QCOMPARE(_view.pickerOpenings, 3);
        QVERIFY(vyr::readFile(vyr::joinPath(release, "systems.json")).find(R"("version": "1.4.0")")
            != std::string::npos);

        // A failing release ends with its error line.
        _probe->duringBuild = [](const vyr::BuildOptions &) {
            throw vyr::Error("cannot read x.json: line 1, column 2");
        };
        first = int(_state->logs().size());
        _state->createRelease();
        QTRY_COMPARE(logsFrom(first),
            (QStringList { u"Generating release package..."_s,
                u"❌ Error during release: cannot read x.json: line 1, column 2"_s }));
    }

    void openInBrowser()
    {
        startState();
        _view.urlsCanOpen = false;
        _state->openInBrowser();
        QCOMPARE(_state->logs(),
            (QStringList { u"Opening browser..."_s, u"❌ Could not launch browser."_s }));
        _view.urlsCanOpen = true;
        _state->openInBrowser();
        QCOMPARE(_state->logs().size(), 3);
        QCOMPARE(_view.openedUrls, QList<QUrl> { QUrl(u"http://localhost:9090"_s) });
    }
};

QTEST_GUILESS_MAIN(TestMainController)
#include "test_main_controller.moc"
