#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "builder_support.h"
#include "config.h"
#include "main_controller.h"
#include "platform.h"
#include "platform_folder_lock.h"
#include "platform_watcher.h"
#include "system_builder.h"
#include "system_builder_session.h"
#include "test_http.h"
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

    vyr::BuildSummary build(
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
            vyr::BuildSummary summary = vyr::generateAllFiles(input, output, options);
            lastResources = summary.resources;
            return summary;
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
    int _started = 0;
    vyr::NativeWatcherOptions _watcherOptions;
    // How the controller tells the author's files in a release folder; empty: it asks nothing.
    decltype(vyr::ControllerOptions::foreignFiles) _foreignFiles;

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
        options.serverPort = 0;
        options.build
            = [probe = _probe](const std::string &input, const std::string &output,
                  const vyr::BuildOptions &build) { return probe->build(input, output, build); };
        options.monotonicNow = [this] { return _now; };
        options.watcher = std::make_shared<vyr::NativeFolderWatcher>(_watcherOptions);
        options.foreignFiles = _foreignFiles;
        _state = std::make_unique<DevToolHomePageState>(_view, options);
    }

    // Starts the controller and waits until the settings are loaded and a restored folder is
    // watched and has had its first build; `_started` counts the lines written until then.
    void startState()
    {
        makeState();
        QSignalSpy loaded(_state.get(), &DevToolHomePageState::loaded);
        QSignalSpy ready(_state.get(), &DevToolHomePageState::watchReady);
        QSignalSpy built(_state.get(), &DevToolHomePageState::buildFinished);
        _state->start();
        QVERIFY(_state->isLoading());
        QVERIFY(loaded.wait());
        QVERIFY(!_state->isLoading());
        if (_state->inputFolder()) {
            QVERIFY(ready.count() > 0 || ready.wait());
            QVERIFY(built.count() > 0 || built.wait(10000));
            QVERIFY(waitForBuildToSettle(0));
        }
        _started = int(_state->logs().size());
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
        _watcherOptions = {};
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
    }

    void restoreWatchAndBuildOnChanges()
    {
        saveSettings(_input);
        startState();
        QCOMPARE(_state->inputFolder(), QString::fromStdString(_input));
        // Edits made while the tool was closed are built at once: one build, once the watch is
        // ready.
        QCOMPARE(_state->logs(),
            (QStringList { line("📂 Restored input folder: ", _input),
                line("👁️ Watching ", _input + " for changes..."),
                u"🛠️ Building systems..."_s, u"✅ Build complete."_s }));
        QCOMPARE(_probe->calls, QStringList { line("dev ", _input + " -> " + _devOutput) });
        QCOMPARE(_probe->lastResources.load(), 1);
        const std::optional<vyr::BuildOutcome> outcome = _state->lastBuild();
        QVERIFY(outcome && outcome->succeeded);
        QCOMPARE(outcome->systems, 1);
        QCOMPARE(outcome->resources, 1);

        _state->buildNow();
        QVERIFY(waitForBuildToSettle(4));
        QCOMPARE(logsFrom(4),
            (QStringList { u"Build triggered manually"_s, u"🛠️ Building systems..."_s,
                u"✅ Build complete."_s }));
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
        QTRY_COMPARE(_view.pickerOpenings(), 1);
        QTest::qWait(0);
        QCOMPARE(_state->logs().size(), _started);
        // The picker says what it picks, and opens in the current input folder.
        QCOMPARE(_view.pickerRequests.first().title, u"Choose the input folder"_s);
        QCOMPARE(_view.pickerRequests.first().startFolder, QString::fromStdString(_input));

        QSignalSpy ready(_state.get(), &DevToolHomePageState::watchReady);
        _state->selectInputFolder();
        QVERIFY(ready.wait());
        QVERIFY(waitForBuildToSettle(_started));
        QCOMPARE(logsFrom(_started),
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
        QVERIFY(waitForBuildToSettle(_started));
        QCOMPARE(_probe->abandoned.load(), 1);
        // The abandoned build writes no line of its own.
        QCOMPARE(logsFrom(_started).join(u'\n'),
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
        QSignalSpy built(_state.get(), &DevToolHomePageState::buildFinished);
        vyr::test::writeTextFile(at("alpha/resources/broken.json"), "{");
        QVERIFY(waitForBuildToSettle(_started));
        const QString failure = _state->logs().last();
        QVERIFY2(failure.startsWith(u"❌ Error during build: "_s), qPrintable(failure));
        // The error's place is written as editors read it.
        QVERIFY2(failure.endsWith(u"cannot parse "_s
                     + QString::fromStdString(at("alpha/resources/broken.json"))
                     + u":1:2: unclosed '{' at the end of the file: it was opened at 1:1"_s),
            qPrintable(failure));
        QVERIFY(built.count() > 0);
        QVERIFY(!_state->lastBuild()->succeeded);
        QCOMPARE(vyr::buildStatusText(*_state->lastBuild()),
            u"❌ Build failed: alpha/resources/broken.json:1:2"_s);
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
        QVERIFY(!_state->developmentBuild());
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
        // The question names the folder that it empties.
        QCOMPARE(_view.confirmedFolders, QStringList { QString::fromStdString(_devOutput) });
        if (answer == true) {
            // Clearing builds nothing, and the author is told how to build again.
            QTRY_COMPARE(_state->logs(),
                (QStringList { u"🧹 Output folder cleared."_s,
                    u"Press \"Build Now\" to build again, or save a change in the input folder."_s }));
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
        QCOMPARE(_view.pickerOpenings(), 0);
        _state.reset();

        // The saved release folder is where the picker starts, and nothing more.
        const std::string release = vyr::joinPath(_temp->path().toStdString(), "release");
        const std::string saved = vyr::joinPath(_temp->path().toStdString(), "saved");
        vyr::DevConfig config;
        config.inputFolder = _input;
        config.outputFolder = saved;
        config.save();
        startState();
        int first = _started;
        _state->createRelease();
        QTRY_COMPARE(logsFrom(first), QStringList { u"Release packaging cancelled."_s });
        QCOMPARE(_view.pickerRequests.last().title, u"Choose the release folder"_s);
        QCOMPARE(_view.pickerRequests.last().startFolder, QString::fromStdString(saved));

        // A chosen folder; the build takes 0.9 s.
        _view.folderAnswers = { QString::fromStdString(release) };
        _probe->duringBuild
            = [this](const vyr::BuildOptions &) { _now += std::chrono::milliseconds(900); };
        first = int(_state->logs().size());
        _state->createRelease();
        QTRY_COMPARE(logsFrom(first),
            (QStringList { u"Generating release package..."_s,
                line("✅ Release package created in ", release + " (0s)") }));
        QCOMPARE(vyr::DevConfig::load().outputFolder, release);
        QCOMPARE(_state->outputFolder(), QString::fromStdString(release));
        QVERIFY(!_state->releaseBuild());
        QVERIFY(vyr::readFile(vyr::joinPath(release, "systems.json")).find(R"("version": "1.4.0")")
            != std::string::npos);

        // A cancel after a folder was chosen still cancels: nothing is built, and the next
        // picker opens in the folder chosen last.
        const int builds = _probe->builds.load();
        first = int(_state->logs().size());
        _state->createRelease();
        QTRY_COMPARE(logsFrom(first), QStringList { u"Release packaging cancelled."_s });
        QCOMPARE(_probe->builds.load(), builds);
        QCOMPARE(_view.pickerRequests.last().startFolder, QString::fromStdString(release));

        // The same folder chosen again; this one takes 61.9 s.
        _view.folderAnswers = { QString::fromStdString(release) };
        _probe->duringBuild
            = [this](const vyr::BuildOptions &) { _now += std::chrono::milliseconds(61900); };
        first = int(_state->logs().size());
        _state->createRelease();
        QTRY_COMPARE(logsFrom(first),
            (QStringList { u"Generating release package..."_s,
                line("✅ Release package created in ", release + " (61s)") }));
        QCOMPARE(_probe->calls.filter(u"release "_s),
            (QStringList { line("release ", _input + " -> " + release),
                line("release ", _input + " -> " + release) }));
        QCOMPARE(_view.pickerOpenings(), 4);

        // A failing release ends with its error line.
        _view.folderAnswers = { QString::fromStdString(release) };
        _probe->duringBuild = [](const vyr::BuildOptions &) {
            throw vyr::Error("cannot read x.json: line 1, column 2");
        };
        first = int(_state->logs().size());
        _state->createRelease();
        QTRY_COMPARE(logsFrom(first),
            (QStringList { u"Generating release package..."_s,
                u"❌ Error during release: cannot read x.json: line 1, column 2"_s }));
    }

    // A release folder is looked into on a worker; one that holds files of the author's is built
    // into only after a yes, and the question names the folder and those files.
    void releaseIntoAFolderOfTheAuthors()
    {
        const std::string release = vyr::joinPath(_temp->path().toStdString(), "release");
        vyr::test::writeTextFile(release + "/README.md", "mine");
        _foreignFiles = [](const std::string &folder) {
            std::vector<std::string> files;
            for (const auto &entry : fs::directory_iterator(folder)) {
                if (entry.path().extension() == ".md")
                    files.push_back(entry.path().filename().string());
            }
            return files;
        };
        saveSettings(_input);
        startState();
        for (const bool yes : { false, true }) {
            _view.folderAnswers = { QString::fromStdString(release) };
            _view.releaseAnswers = { yes };
            const int first = int(_state->logs().size());
            _state->createRelease();
            if (yes) {
                QTRY_COMPARE(logsFrom(first).size(), 2);
                QCOMPARE(logsFrom(first).first(), u"Generating release package..."_s);
            } else {
                QTRY_COMPARE(logsFrom(first), QStringList { u"Release packaging cancelled."_s });
            }
        }
        QCOMPARE(_view.releaseQuestions,
            QStringList(2, QString::fromStdString(release) + u": README.md"_s));
        QCOMPARE(_probe->calls.filter(u"release "_s),
            QStringList { line("release ", _input + " -> " + release) });
        QCOMPARE(vyr::readFile(release + "/README.md"), std::string("mine"));
    }

    // A build reports its progress while it runs, and the controller shows the latest.
    void progressOfARunningBuild()
    {
        saveSettings(_input);
        startState();
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        _probe->duringBuild = [&](const vyr::BuildOptions &options) {
            vyr::BuildProgress progress;
            progress.systemsTotal = 3;
            progress.resourcesTotal = 20;
            progress.systemsDone = 1;
            progress.resourcesDone = 5;
            options.onProgress(progress);
            std::unique_lock lock(mutex);
            released.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        };
        _state->buildNow();
        QTRY_VERIFY(
            _state->developmentBuild() && _state->developmentBuild()->progress.resourcesDone == 5);
        QCOMPARE(_state->developmentBuild()->progress.systemsTotal, 3);
        QVERIFY(!_state->developmentBuild()->release);
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        QVERIFY(waitForBuildToSettle(_started));
        QVERIFY(!_state->developmentBuild());
    }

    void openInBrowser()
    {
        startState();
        // A stopped server is said to be stopped; the browser is not asked.
        _state->openInBrowser();
        QCOMPARE(_state->logs(),
            (QStringList { u"Opening browser..."_s,
                u"⚠️ The server is not running: press \"Start Server\" first."_s }));
        QVERIFY(_view.openedUrls.isEmpty());

        _state->toggleServer();
        QTRY_VERIFY(_state->isServerRunning());
        const int port = vyr::test::startedPort(_state->logs().last());
        QVERIFY(port != 0);
        const QString address = u"http://localhost:"_s + QString::number(port);
        const QString failed
            = u"❌ Could not launch browser. Open "_s + address + u" in a browser yourself."_s;
        const struct
        {
            bool canOpen;
            bool opens;
            QStringList lines;
        } cases[] = {
            { false, false, { u"Opening browser..."_s, failed } },
            { true, false, { u"Opening browser..."_s, failed } },
            { true, true, { u"Opening browser..."_s } },
        };
        for (const auto &row : cases) {
            _view.urlsCanOpen = row.canOpen;
            _view.urlsOpen = row.opens;
            const int first = int(_state->logs().size());
            _state->openInBrowser();
            QTRY_COMPARE(logsFrom(first).size(), row.lines.size());
            QTest::qWait(0);
            QCOMPARE(logsFrom(first), row.lines);
        }
        QCOMPARE(_view.openedUrls, (QList<QUrl> { QUrl(address), QUrl(address) }));
        _state->toggleServer();
        QTRY_VERIFY(!_state->isServerRunning());
    }

    // A file's place in the log opens in the editor that the settings, $VISUAL or $EDITOR name,
    // and only when the file lies inside the input folder.
    void openLocation()
    {
        vyr::DevConfig config;
        config.inputFolder = _input;
        config.editor = "code --reuse-window";
        config.save();
        startState();
        const QString inside = QString::fromStdString(at("alpha/resources/first.json"));
        _state->openLocation(inside + u":3:7"_s);
        QCOMPARE(_view.editorOpenings.size(), 1);
        QCOMPARE(_view.editorOpenings[0].location.path, inside);
        QVERIFY(_view.editorOpenings[0].command);
        QCOMPARE(_view.editorOpenings[0].command->program, u"code"_s);
        QCOMPARE(_view.editorOpenings[0].command->arguments,
            (QStringList { u"--reuse-window"_s, u"-g"_s, inside + u":3:7"_s }));
        QCOMPARE(_state->logs().size(), _started);

        // A failing editor says why.
        _view.editorFailure = u"cannot start code"_s;
        _state->openLocation(inside + u":3:7"_s);
        QCOMPARE(
            _state->logs().last(), u"❌ Could not open "_s + inside + u":3:7: cannot start code"_s);

        // Outside the input folder, also through "..", nothing opens.
        const std::string outside = vyr::joinPath(_temp->path().toStdString(), "outside.json");
        vyr::test::writeTextFile(outside, "{}");
        for (const QString &path : { QString::fromStdString(outside),
                 QString::fromStdString(_input + "/../outside.json") }) {
            _state->openLocation(path + u":1:1"_s);
            QCOMPARE(_state->logs().last(),
                u"⚠️ Not opening "_s + path
                    + u": only files inside the input folder open from the log"_s);
        }
        QCOMPARE(_view.editorOpenings.size(), 2);
    }

    // The watch of the input folder: what it covers, and what it says when it cannot watch.

    // Links that lead out of the input folder, to a large tree, to "/" or into the dev output
    // folder, start no build of their own, and neither do files that no build reads: the
    // document saved afterwards is the one change seen.
    void watchCoversWhatABuildReads()
    {
        const std::string outside = vyr::joinPath(_temp->path().toStdString(), "outside");
        vyr::test::writeTextFile(outside + "/deep/a/b/c.json", "{}");
        fs::create_directory_symlink(outside, at("alpha/resources/home"));
        fs::create_directory_symlink("/", at("alpha/resources/root"));
        fs::create_directory_symlink(_devOutput, at("alpha/resources/output"));
        fs::create_directory_symlink(_devOutput, at("output"));
        // A resources folder that is the output of system alpha: the build reads its catalogue.
        fs::create_directories(vyr::joinPath(_devOutput, "alpha"));
        vyr::test::writeTextFile(at("gamma/system.vyr.json"), R"({"id":"gamma"})");
        fs::create_directory_symlink(vyr::joinPath(_devOutput, "alpha"), at("gamma/resources"));
        saveSettings(_input);
        startState();
        const QString leads = u" leads into the dev output folder: the builds' writes there are "
                              "not taken for changes"_s;
        // The build at start has its own lines, and its warnings of look-alikes (the links are
        // folders in a resources folder); only the watch's lines count here.
        QStringList told = logsFrom(2).filter(leads);
        told.sort();
        QCOMPARE(told,
            (QStringList { line("⚠️ ", at("gamma/resources")) + leads,
                line("⚠️ ", at("output")) + leads }));

        const int builds = _probe->builds.load();
        int first = int(_state->logs().size());
        vyr::test::writeTextFile(at("alpha/resources/.first.json.swp"), "draft");
        vyr::test::writeTextFile(at("alpha/README.txt"), "notes");
        vyr::test::writeTextFile(at("alpha/resources/drafts/next.json"), "{}");
        vyr::test::writeTextFile(outside + "/deep/a/b/c.json", "[1]");
        writeResource(at("alpha/resources/second.json"), "second");
        QVERIFY(waitForBuildToSettle(first));
        // The draft in a sub-folder is no change, though the build warns of it as a look-alike.
        QStringList seen = logsFrom(first);
        seen.removeIf([](const QString &text) { return text.startsWith(u"⚠️ "_s); });
        QCOMPARE(seen.join(u'\n'),
            (QStringList { line("📁 Detected add at ", at("alpha/resources/second.json")),
                 u"🛠️ Building systems..."_s, u"✅ Build complete."_s })
                .join(u'\n'));
        QCOMPARE(_probe->builds.load(), builds + 1);
    }

    // With no inotify instance left, changes are still built, a second late; the log says so
    // once, in the words it uses when watches run out.
    void noInotifyInstanceLeftIsSaidOnce()
    {
        _watcherOptions.inotifyRefusal = EMFILE;
        saveSettings(_input);
        startState();
        const QString polling = line("⚠️ cannot watch ", _input)
            + u": no inotify instance is left (fs.inotify.max_user_instances): looking for "
              "changes there once a second instead"_s;
        QCOMPARE(logsFrom(2).first(), polling);
        QCOMPARE(_state->logs().count(polling), 1);

        int first = int(_state->logs().size());
        writeResource(at("alpha/resources/first.json"), "changed");
        QVERIFY(waitForBuildToSettle(first));
        QCOMPARE(logsFrom(first).first(),
            line("📁 Detected modify at ", at("alpha/resources/first.json")));
        // A new system folder is polled too, without a further line.
        first = int(_state->logs().size());
        writeSystem(_input, "beta");
        QVERIFY(QTest::qWaitFor(
            [&] {
                return logsFrom(first).contains(
                           line("📁 Detected add at ", at("beta/system.vyr.json")))
                    && waitForBuildToSettle(first);
            },
            15000));
        QCOMPARE(_state->logs().count(polling), 1);
    }

    // The input folder gone when no build of it is served: missing at the start, or after Clear
    // Output. The line does not claim a served build.
    void inputFolderGoneWithoutAServedBuild_data()
    {
        QTest::addColumn<bool>("atStart");
        QTest::newRow("missing at the start") << true;
        QTest::newRow("after Clear Output") << false;
    }

    void inputFolderGoneWithoutAServedBuild()
    {
        QFETCH(bool, atStart);
        const QString gone
            = line("⚠️ Input folder ", _input) + u" is gone: it is built once it is back"_s;
        if (atStart) {
            fs::remove_all(_input);
            saveSettings(_input);
            makeState();
            _state->start();
        } else {
            saveSettings(_input);
            startState();
            _view.confirmAnswers = { true };
            _state->clearOutput();
            QTRY_VERIFY(_state->logs().contains(u"🧹 Output folder cleared."_s));
            fs::remove_all(_input);
        }
        QTRY_VERIFY_WITH_TIMEOUT(_state->logs().contains(gone), 10000);
        QVERIFY(!_state->logs().join(u'\n').contains(u"stays served"_s));
    }

    // The input folder gone: one line says so and that the last build stays served; once the
    // folder is back, one line says so and a build runs at once, which takes in what changed
    // while it was away.
    void inputFolderGoneAndBack_data()
    {
        QTest::addColumn<bool>("renamed");
        QTest::newRow("removed and made again") << false;
        QTest::newRow("renamed away and back") << true;
    }

    void inputFolderGoneAndBack()
    {
        QFETCH(bool, renamed);
        saveSettings(_input);
        startState();
        _state->buildNow();
        QVERIFY(waitForBuildToSettle(2));
        const int builds = _probe->builds.load();

        const std::string away = _input + ".away";
        if (renamed)
            fs::rename(_input, away);
        else
            fs::remove_all(_input);
        const QString gone = line("⚠️ Input folder ", _input)
            + u" is gone: the last build stays served until it is back"_s;
        QTRY_VERIFY_WITH_TIMEOUT(_state->logs().contains(gone), 10000);
        QVERIFY(vyr::isFile(vyr::joinPath(_devOutput, "systems.vyr")));

        // Changed while away: the build after the return must see it.
        if (renamed) {
            writeResource(away + "/alpha/resources/first.json", "edited");
            fs::rename(away, _input);
        } else {
            writeSystem(_input, "alpha");
            writeResource(at("alpha/resources/first.json"), "edited");
        }
        const QString back
            = line("👁️ Input folder ", _input) + u" is back: watching it again"_s;
        QTRY_VERIFY_WITH_TIMEOUT(_state->logs().contains(back), 10000);
        const int first = int(_state->logs().indexOf(back));
        QVERIFY(waitForBuildToSettle(first + 1));
        QCOMPARE(logsFrom(first).join(u'\n'),
            (QStringList { back, u"🛠️ Building systems..."_s, u"✅ Build complete."_s })
                .join(u'\n'));
        QCOMPARE(_state->logs().count(gone), 1);
        QVERIFY(_probe->builds.load() > builds);
        QVERIFY(vyr::readFile(vyr::joinPath(_devOutput, "alpha/resources.json"))
                    .find(R"("id": "edited")")
            != std::string::npos);

        // Watched again: the next change is seen.
        const int next = int(_state->logs().size());
        writeResource(at("alpha/resources/first.json"), "again");
        QVERIFY(waitForBuildToSettle(next));
        QCOMPARE(logsFrom(next).first(),
            line("📁 Detected modify at ", at("alpha/resources/first.json")));
    }

    // The holder that this test is, as another tool sees it.
    static vyr::FolderLockHolder thisTest()
    {
        return vyr::folderLockHoldersKnown()
            ? vyr::FolderLockHolder { vyr::FolderLockHolder::Kind::otherProgram, ::getpid() }
            : vyr::FolderLockHolder {};
    }

    // The window holds the dev output folder for as long as it runs, from its start on.
    void theWindowHoldsTheDevOutputFolderWhileItRuns()
    {
        saveSettings(_input);
        startState();
        QVERIFY(!vyr::FolderLock::tryTake(_devOutput));
        _state->dispose();
        _state.reset();
        QVERIFY(vyr::FolderLock::tryTake(_devOutput));
    }

    // A second window, while another tool holds the dev output folder (here: this test), says
    // so and who it is, builds nothing and writes nothing, not even the settings; it learns by
    // itself that the folder is free, and builds then.
    void aSecondWindowWaitsUntilTheDevOutputFolderIsFree()
    {
        saveSettings(_input);
        const std::string settings
            = vyr::joinPath(vyr::applicationSupportDirectory(), ".vyr_dev_config.json");
        // What another tool left there; none of the earlier tests' files.
        fs::remove_all(_devOutput);
        vyr::test::writeTextFile(_devOutput + "/systems.json", "{\"systems\": []}");
        const std::string settingsBefore = vyr::readFile(settings);
        const std::map<std::string, std::string> treeBefore = vyr::test::folderTree(_devOutput);
        std::optional<vyr::FolderLock> held = vyr::FolderLock::tryTake(_devOutput);
        QVERIFY(held);

        const QString inUse = u"❌ "_s
            + QString::fromStdString(vyr::folderInUseText("The dev output folder", thisTest(),
                "and this window builds there once it is free"));
        makeState();
        QSignalSpy ready(_state.get(), &DevToolHomePageState::watchReady);
        _state->start();
        QVERIFY(ready.wait());
        QTRY_VERIFY(_state->logs().contains(inUse));
        QCOMPARE(_state->logs().count(inUse), 1);

        // What would write there says so again, and does nothing.
        _state->buildNow();
        _view.folderAnswers = { _temp->path() };
        _state->selectInputFolder();
        _view.confirmAnswers = { true };
        _state->clearOutput();
        QTRY_COMPARE(_state->logs().count(inUse), 4);
        QCOMPARE(_view.pickerOpenings(), 0);
        QCOMPARE(_view.confirmations, 0);
        writeResource(at("alpha/resources/first.json"), "edited");
        QTRY_VERIFY(_state->logs().contains(
            line("📁 Detected modify at ", at("alpha/resources/first.json"))));
        QTest::qWait(300);
        QCOMPARE(_probe->builds.load(), 0);
        QVERIFY(vyr::test::folderTree(_devOutput) == treeBefore);
        QCOMPARE(vyr::readFile(settings), settingsBefore);

        // Free: the window takes the folder and builds what it holds.
        const int first = int(_state->logs().size());
        held.reset();
        QVERIFY(waitForBuildToSettle(first));
        QCOMPARE(logsFrom(first).join(u'\n'),
            (QStringList {
                 u"✅ The dev output folder is free: this window builds there from now on."_s,
                 u"🛠️ Building systems..."_s, u"✅ Build complete."_s })
                .join(u'\n'));
        QCOMPARE(_probe->builds.load(), 1);
        QVERIFY(!vyr::FolderLock::tryTake(_devOutput));
        QVERIFY(vyr::readFile(vyr::joinPath(_devOutput, "alpha/resources.json"))
                    .find(R"("id": "edited")")
            != std::string::npos);
    }

    // A release holds its folder while it builds; a folder that another tool holds is left as
    // it was, and the log names the holder.
    void aReleaseIntoAFolderInUseBuildsNothing()
    {
        saveSettings(_input);
        startState();
        const std::string release = vyr::joinPath(_temp->path().toStdString(), "release");
        vyr::test::writeTextFile(release + "/notes.txt", "mine");
        const std::map<std::string, std::string> treeBefore = vyr::test::folderTree(release);
        std::optional<vyr::FolderLock> held = vyr::FolderLock::tryTake(release);
        QVERIFY(held);
        _view.folderAnswers = { QString::fromStdString(release) };
        int first = int(_state->logs().size());
        _state->createRelease();
        QTRY_COMPARE(logsFrom(first),
            (QStringList { u"Generating release package..."_s,
                u"❌ "_s
                    + QString::fromStdString(vyr::folderInUseText(
                        "The release folder " + release, thisTest(), "then build again")) }));
        QVERIFY(_probe->calls.filter(u"release "_s).isEmpty());
        QVERIFY(vyr::test::folderTree(release) == treeBefore);

        // Free, it is built; while it builds, the release holds it.
        held.reset();
        std::atomic<bool> heldWhileBuilding = false;
        _probe->duringBuild = [&](const vyr::BuildOptions &options) {
            if (!options.isDev)
                heldWhileBuilding = !vyr::FolderLock::tryTake(release);
        };
        _view.folderAnswers = { QString::fromStdString(release) };
        first = int(_state->logs().size());
        _state->createRelease();
        QTRY_COMPARE(logsFrom(first),
            (QStringList { u"Generating release package..."_s,
                line("✅ Release package created in ", release + " (0s)") }));
        QVERIFY(heldWhileBuilding);
        QVERIFY(vyr::FolderLock::tryTake(release));
    }
};

QTEST_GUILESS_MAIN(TestMainController)
#include "test_main_controller.moc"
