#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include <QTemporaryDir>
#include <QTest>

#include "platform.h"
#include "platform_watcher.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using vyr::WatchEvent;

namespace {

// What a build reads below its input folder.
const std::vector<std::string> buildInputs { "*/system.vyr.json", "*/resources/*.json" };

// Collects what one watch reports.
struct Recorder
{
    QStringList events; // "kind relative/path"
    QString error;
    bool ready = false;
    int gone = 0;
    int back = 0;
    QStringList polling;
    QStringList ignored;
    std::string root;
    std::unique_ptr<vyr::FolderWatch> watch;

    explicit Recorder(const std::string &folder, const vyr::WatchScope &scope = {},
        vyr::NativeWatcherOptions options = {})
        : root(folder)
    {
        vyr::NativeFolderWatcher watcher(options);
        vyr::FolderWatchHandlers handlers;
        handlers.onEvent = [this](const WatchEvent &event) {
            events << QString::fromUtf8(vyr::watchEventKindName(event.kind)) + u' '
                    + relative(event.path);
        };
        handlers.onError
            = [this](const std::string &message) { error = QString::fromStdString(message); };
        handlers.onReady = [this] { ready = true; };
        handlers.onGone = [this] { ++gone; };
        handlers.onBack = [this] { ++back; };
        handlers.onPolling
            = [this](const std::string &reason) { polling << QString::fromStdString(reason); };
        handlers.onIgnoredReached = [this](const std::string &path) { ignored << relative(path); };
        watch = watcher.watch(folder, scope, std::move(handlers));
    }

    QString relative(const std::string &path) const
    {
        QString text = QString::fromStdString(path);
        if (text.startsWith(QString::fromStdString(root) + u'/'))
            text = text.mid(int(root.size()) + 1);
        return text;
    }
};

// The kernel's watches that this process holds, over all its inotify instances; -1 where that
// cannot be read.
int inotifyWatchesHeld()
{
    std::error_code error;
    int watches = 0;
    bool found = false;
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc/self/fdinfo", error)) {
        std::ifstream info(entry.path());
        std::string line;
        while (std::getline(info, line)) {
            if (line.starts_with("inotify wd:")) {
                ++watches;
                found = true;
            }
        }
    }
    return found || !error ? watches : -1;
}

// A change made to the tree at `root`.
using Change = std::function<void(const std::string &root)>;

} // namespace

Q_DECLARE_METATYPE(Change)

// The watcher on a real folder: per-file events for changes at any depth (or those in scope),
// nothing for folders alone, a wait while the folder is gone, and silence after a cancel. Where a
// test expects no event, it makes a later change and waits for that one instead of sleeping.
class TestPlatformWatcher : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _temp;
    std::string _root;

    std::string at(const std::string &relative) const { return vyr::joinPath(_root, relative); }
    void write(const std::string &relative, const std::string &content = "{}")
    {
        vyr::test::writeTextFile(at(relative), content);
    }
    static void overwriteInPlace(const std::string &path, const std::string &content)
    {
        FILE *file = std::fopen(path.c_str(), "r+");
        QVERIFY(file);
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
    std::unique_ptr<Recorder> startWatch(
        const vyr::WatchScope &scope = {}, vyr::NativeWatcherOptions options = {})
    {
        auto recorder = std::make_unique<Recorder>(_root, scope, options);
        if (!QTest::qWaitFor(
                [&] { return recorder->ready || recorder->gone > 0 || !recorder->error.isEmpty(); },
                5000))
            qWarning("watch did not become ready");
        return recorder;
    }
    std::unique_ptr<Recorder> startPolling()
    {
        vyr::NativeWatcherOptions options;
        options.pollOnly = true;
        return startWatch({}, options);
    }

private slots:
    void init()
    {
        _temp = std::make_unique<QTemporaryDir>();
        _root = vyr::joinPath(_temp->path().toStdString(), "input");
        fs::create_directories(at("alpha/resources"));
        write("alpha/system.vyr.json");
        write("alpha/resources/one.json");
        write("alpha/resources/two.json");
    }

    void modifyInPlace()
    {
        auto recorder = startWatch();
        QVERIFY(recorder->ready);
        overwriteInPlace(at("alpha/resources/one.json"), "[1]");
        QTRY_COMPARE(recorder->events, QStringList { u"modify alpha/resources/one.json"_s });
    }

    void addTwoFoldersDeepAndRemove()
    {
        auto recorder = startWatch();
        fs::create_directories(at("beta/resources"));
        write("beta/resources/new.json");
        QTRY_COMPARE(recorder->events, QStringList { u"add beta/resources/new.json"_s });
        fs::remove(at("alpha/resources/two.json"));
        QTRY_COMPARE(recorder->events.size(), 2);
        QCOMPARE(recorder->events.last(), u"remove alpha/resources/two.json"_s);
    }

    void foldersAreReportedAsTheirFiles()
    {
        auto recorder = startWatch();
        // An empty folder and a change of the watched folder itself give nothing; the file
        // written afterwards proves that the watcher has seen both.
        fs::create_directories(at("empty/deeper"));
        fs::permissions(_root, fs::perms::others_read, fs::perm_options::remove);
        write("alpha/marker.json");
        QTRY_COMPARE(recorder->events, QStringList { u"add alpha/marker.json"_s });

        // A folder moved in from elsewhere: one add per file inside.
        const std::string outside = vyr::joinPath(_temp->path().toStdString(), "outside");
        vyr::test::writeTextFile(outside + "/gamma/system.vyr.json", "{}");
        vyr::test::writeTextFile(outside + "/gamma/resources/r.json", "{}");
        fs::rename(outside + "/gamma", at("gamma"));
        QTRY_COMPARE(recorder->events.size(), 3);
        QCOMPARE(recorder->events.mid(1),
            (QStringList { u"add gamma/resources/r.json"_s, u"add gamma/system.vyr.json"_s }));

        // A removed folder: one remove per file it held.
        fs::remove_all(at("alpha"));
        QTRY_COMPARE(recorder->events.size(), 7);
        QStringList removed = recorder->events.mid(3);
        removed.sort();
        QCOMPARE(removed,
            (QStringList { u"remove alpha/marker.json"_s, u"remove alpha/resources/one.json"_s,
                u"remove alpha/resources/two.json"_s, u"remove alpha/system.vyr.json"_s }));
    }

    void atomicSaveIsAModify()
    {
        auto recorder = startWatch();
        for (int round = 1; round <= 3; ++round) {
            vyr::writeFileAtomically(at("alpha/resources/one.json"), std::to_string(round));
            QTRY_VERIFY(recorder->events.contains(u"modify alpha/resources/one.json"_s));
            for (const QString &event : std::as_const(recorder->events))
                QVERIFY2(!event.endsWith(u" alpha/resources/one.json"_s)
                        || event.startsWith(u"modify"_s),
                    qPrintable(event));
            recorder->events.clear();
            // The watch on the new file works: the next in-place write is seen as well.
            overwriteInPlace(at("alpha/resources/one.json"), "x");
            QTRY_VERIFY(recorder->events.contains(u"modify alpha/resources/one.json"_s));
            recorder->events.clear();
        }
    }

    // A file reached through a link, or with a second name outside the tree, can be written
    // without touching its folder: it is still reported, also after its target was replaced.
    void changesThroughOtherNamesAreSeen()
    {
        const std::string outside = vyr::joinPath(_temp->path().toStdString(), "outside");
        vyr::test::writeTextFile(outside + "/target.json", "{}");
        vyr::test::writeTextFile(outside + "/twin.json", "{}");
        fs::create_symlink(outside + "/target.json", at("alpha/resources/linked.json"));
        fs::create_hard_link(outside + "/twin.json", at("alpha/resources/twin.json"));
        auto recorder = startWatch();
        QVERIFY(recorder->ready);

        overwriteInPlace(outside + "/twin.json", "[1]");
        QTRY_COMPARE(recorder->events, QStringList { u"modify alpha/resources/twin.json"_s });
        recorder->events.clear();
        for (int round = 1; round <= 2; ++round) {
            overwriteInPlace(outside + "/target.json", "[" + std::to_string(round) + "]");
            QTRY_COMPARE(recorder->events, QStringList { u"modify alpha/resources/linked.json"_s });
            recorder->events.clear();
            vyr::writeFileAtomically(outside + "/target.json", "{\"round\": 1}");
            QTRY_COMPARE(recorder->events, QStringList { u"modify alpha/resources/linked.json"_s });
            recorder->events.clear();
        }
    }

    void notAFolderIsAnError()
    {
        _root = at("alpha/system.vyr.json");
        auto recorder = startWatch();
        QCOMPARE(
            recorder->error, QString::fromStdString("cannot watch " + _root + ": not a folder"));
        QVERIFY(!recorder->ready);
        QCOMPARE(recorder->gone, 0);
    }

    // Where the platform sends no notifications, the folders are compared once a second.
    void pollingFindsTheSameChanges()
    {
        auto recorder = startPolling();
        QVERIFY(recorder->ready);
        overwriteInPlace(at("alpha/resources/one.json"), "[1, 2, 3]");
        fs::create_directories(at("beta/resources"));
        write("beta/resources/new.json");
        fs::remove(at("alpha/resources/two.json"));
        QTRY_COMPARE_WITH_TIMEOUT(recorder->events.size(), 3, 10000);
        recorder->events.sort();
        QCOMPARE(recorder->events,
            (QStringList { u"add beta/resources/new.json"_s, u"modify alpha/resources/one.json"_s,
                u"remove alpha/resources/two.json"_s }));
        fs::remove_all(_root);
        QTRY_COMPARE_WITH_TIMEOUT(recorder->gone, 1, 10000);
        QCOMPARE(recorder->polling, QStringList());
    }

    void cancelStopsEventsAtOnce()
    {
        auto first = startWatch();
        auto second = startWatch();
        write("alpha/resources/three.json");
        // The change is on its way to the first watch too; cancel before it is handed over.
        first->watch->cancel();
        QTRY_COMPARE(second->events, QStringList { u"add alpha/resources/three.json"_s });
        write("alpha/resources/four.json");
        QTRY_COMPARE(second->events.size(), 2);
        QCOMPARE(first->events, QStringList());
    }

    // With the build's inputs as its scope, a watch reports what a build reads and nothing
    // else. Each row makes a change that no build reads; the document written afterwards must
    // be the only event.
    void unreadFilesGiveNoEvent_data()
    {
        QTest::addColumn<Change>("change");
        QTest::newRow("swap file beside a document") << Change([](const std::string &root) {
            vyr::test::writeTextFile(root + "/alpha/resources/.one.json.swp", "x");
            vyr::test::writeTextFile(root + "/alpha/resources/one.json~", "x");
        });
        QTest::newRow("README in a system folder") << Change([](const std::string &root) {
            vyr::test::writeTextFile(root + "/alpha/README.txt", "notes");
        });
        QTest::newRow("draft in a sub-folder of resources") << Change([](const std::string &root) {
            vyr::test::writeTextFile(root + "/alpha/resources/drafts/draft.json", "{}");
            vyr::test::writeTextFile(root + "/alpha/resources/drafts/deeper/old.json", "{}");
        });
        QTest::newRow("file directly in the input folder") << Change(
            [](const std::string &root) { vyr::test::writeTextFile(root + "/notes.json", "{}"); });
        QTest::newRow("upper-case extension") << Change([](const std::string &root) {
            vyr::test::writeTextFile(root + "/alpha/resources/loud.JSON", "{}");
        });
        QTest::newRow("document of a folder deeper than a system folder")
            << Change([](const std::string &root) {
                   vyr::test::writeTextFile(root + "/alpha/nested/system.vyr.json", "{}");
                   vyr::test::writeTextFile(root + "/alpha/nested/resources/n.json", "{}");
               });
    }

    void unreadFilesGiveNoEvent()
    {
        QFETCH(Change, change);
        auto recorder = startWatch({ buildInputs, {} });
        QVERIFY(recorder->ready);
        change(_root);
        write("alpha/resources/marker.json");
        QTRY_COMPARE(recorder->events, QStringList { u"add alpha/resources/marker.json"_s });
        // The system document of a new folder counts, also before the folder holds one.
        write("beta/resources/early.json");
        write("beta/system.vyr.json");
        QTRY_COMPARE(recorder->events.size(), 3);
        QCOMPARE(recorder->events.mid(1),
            (QStringList { u"add beta/resources/early.json"_s, u"add beta/system.vyr.json"_s }));
    }

    // Links out of the input folder lead the watch no deeper than a build reads: a link to a
    // large tree, to "/" or back up the tree costs a watch or two, and changes out there are no
    // events. A system folder that is a link is read, and watched, under its own name.
    void linksOutAreNotFollowedDeep()
    {
        const std::string outside = vyr::joinPath(_temp->path().toStdString(), "outside");
        vyr::test::writeTextFile(outside + "/home/deep/a/b/c.json", "{}");
        vyr::test::writeTextFile(outside + "/home/top.json", "{}");
        vyr::test::writeTextFile(outside + "/system/system.vyr.json", "{}");
        fs::create_directory_symlink(outside + "/home", at("alpha/resources/home"));
        fs::create_directory_symlink("/", at("alpha/resources/root"));
        fs::create_directory_symlink("/", at("slash"));
        fs::create_directory_symlink(_root, at("alpha/loop"));
        fs::create_directory_symlink(_root, at("loop"));
        fs::create_directory_symlink(outside + "/system", at("linked"));
        fs::create_directory_symlink(outside + "/system", at("twin"));
        const int before = inotifyWatchesHeld();
        auto recorder = startWatch({ buildInputs, {} });
        QVERIFY(recorder->ready);
        if (before >= 0)
            QVERIFY2(inotifyWatchesHeld() - before < 40,
                qPrintable(QString::number(inotifyWatchesHeld() - before)));

        vyr::test::writeTextFile(outside + "/home/deep/a/b/c.json", "[1]");
        vyr::test::writeTextFile(outside + "/home/top.json", "[1]");
        vyr::test::writeTextFile(outside + "/home/deep/new.json", "{}");
        overwriteInPlace(outside + "/system/system.vyr.json", "[1]");
        QTRY_COMPARE(recorder->events.size(), 2);
        recorder->events.sort();
        QCOMPARE(recorder->events,
            (QStringList { u"modify linked/system.vyr.json"_s, u"modify twin/system.vyr.json"_s }));
        recorder->events.clear();
        write("alpha/resources/marker.json");
        QTRY_COMPARE(recorder->events, QStringList { u"add alpha/resources/marker.json"_s });
    }

    // The builds' output folder is never watched, however the input reaches it: a system
    // folder, a resources folder or a document that leads there is left out, and told once.
    void ignoredFolderGivesNoEvent()
    {
        const std::string output = vyr::joinPath(_temp->path().toStdString(), "dev_output");
        vyr::test::writeTextFile(output + "/beta/system.vyr.json", "{}");
        vyr::test::writeTextFile(output + "/beta/resources/b.json", "{}");
        vyr::test::writeTextFile(output + "/alpha/resources.json", "{}");
        vyr::test::writeTextFile(output + "/catalogue.json", "{}");
        fs::create_directory_symlink(output + "/beta", at("beta"));
        fs::create_directories(at("gamma"));
        write("gamma/system.vyr.json");
        fs::create_directory_symlink(output + "/alpha", at("gamma/resources"));
        fs::create_symlink(output + "/catalogue.json", at("alpha/resources/catalogue.json"));
        auto recorder = startWatch({ buildInputs, { output } });
        QVERIFY(recorder->ready);
        QCOMPARE(recorder->events, QStringList());
        recorder->ignored.sort();
        const QStringList ignored { u"alpha/resources/catalogue.json"_s, u"beta"_s,
            u"gamma/resources"_s };
        QCOMPARE(recorder->ignored, ignored);

        // What a build would write there.
        vyr::writeFileAtomically(output + "/beta/system.vyr.json", "[1]");
        vyr::writeFileAtomically(output + "/beta/resources/b.json", "[1]");
        vyr::writeFileAtomically(output + "/alpha/resources.json", "[1]");
        vyr::writeFileAtomically(output + "/catalogue.json", "[1]");
        write("alpha/resources/marker.json");
        QTRY_COMPARE(recorder->events, QStringList { u"add alpha/resources/marker.json"_s });
        recorder->ignored.sort();
        QCOMPARE(recorder->ignored, ignored);
    }

    // Where Linux has no inotify instance left, every folder is compared once a second, and the
    // subscriber is told once.
    void noInotifyInstanceLeftPollsAndSaysSo()
    {
        vyr::NativeWatcherOptions options;
        options.inotifyRefusal = EMFILE;
        auto recorder = startWatch({ buildInputs, {} }, options);
        QVERIFY(recorder->ready);
        QCOMPARE(recorder->polling,
            QStringList { QString::fromStdString("cannot watch " + _root
                + ": no inotify instance is left (fs.inotify.max_user_instances)") });
        overwriteInPlace(at("alpha/resources/one.json"), "[1, 2, 3]");
        write("beta/resources/new.json");
        QTRY_COMPARE_WITH_TIMEOUT(recorder->events.size(), 2, 10000);
        write("beta/resources/newer.json");
        QTRY_COMPARE_WITH_TIMEOUT(recorder->events.size(), 3, 10000);
        recorder->events.sort();
        QCOMPARE(recorder->events,
            (QStringList { u"add beta/resources/new.json"_s, u"add beta/resources/newer.json"_s,
                u"modify alpha/resources/one.json"_s }));
        QCOMPARE(recorder->polling.size(), 1);
    }

    // A folder that goes is told once and looked for; once it is back (or there at last), it is
    // told again and watched anew. What happens meanwhile to the folder moved away is no event.
    void goneAndBack_data()
    {
        QTest::addColumn<bool>("missingAtStart");
        QTest::addColumn<Change>("takeAway");
        QTest::addColumn<Change>("bringBack");
        QTest::newRow("removed and made again")
            << false << Change([](const std::string &root) { fs::remove_all(root); })
            << Change([](const std::string &root) {
                   vyr::test::writeTextFile(root + "/alpha/system.vyr.json", "{}");
                   vyr::test::writeTextFile(root + "/alpha/resources/one.json", "{}");
               });
        QTest::newRow("renamed away and back")
            << false << Change([](const std::string &root) { fs::rename(root, root + ".away"); })
            << Change([](const std::string &root) {
                   vyr::test::writeTextFile(root + ".away/alpha/resources/away.json", "{}");
                   fs::rename(root + ".away", root);
               });
        QTest::newRow("missing at the start")
            << true << Change([](const std::string &root) { fs::remove_all(root); })
            << Change([](const std::string &root) {
                   vyr::test::writeTextFile(root + "/alpha/system.vyr.json", "{}");
               });
    }

    void goneAndBack()
    {
        QFETCH(bool, missingAtStart);
        QFETCH(Change, takeAway);
        QFETCH(Change, bringBack);
        std::unique_ptr<Recorder> recorder;
        if (missingAtStart) {
            takeAway(_root);
            recorder = startWatch({ buildInputs, {} });
        } else {
            recorder = startWatch({ buildInputs, {} });
            QVERIFY(recorder->ready);
            takeAway(_root);
        }
        QTRY_COMPARE_WITH_TIMEOUT(recorder->gone, 1, 10000);
        recorder->events.clear();
        bringBack(_root);
        QTRY_COMPARE_WITH_TIMEOUT(recorder->back, 1, 10000);
        QCOMPARE(recorder->ready, !missingAtStart);
        QCOMPARE(recorder->events, QStringList());
        QCOMPARE(recorder->error, QString());

        write("alpha/resources/marker.json");
        QTRY_COMPARE(recorder->events, QStringList { u"add alpha/resources/marker.json"_s });
        // Gone a second time: told again.
        fs::remove_all(_root);
        QTRY_COMPARE_WITH_TIMEOUT(recorder->gone, 2, 10000);
        QCOMPARE(recorder->back, 1);
    }

    // A handler that throws costs one line on the console, "cannot ...: cause"; the watch goes
    // on, so the next change still arrives.
    void throwingHandlersKeepTheWatch()
    {
        vyr::test::CapturedOutput console;
        QStringList seen;
        bool ready = false;
        vyr::NativeFolderWatcher watcher;
        auto watch = watcher.watch(_root, {},
            { [&](const WatchEvent &event) {
                 seen << QString::fromStdString(event.path);
                 throw vyr::Error("cannot build " + event.path + ": broken");
             },
                {},
                [&] {
                    ready = true;
                    throw 42;
                },
                {}, {}, {}, {}, {} });
        QTRY_VERIFY(ready);
        write("alpha/first.json");
        QTRY_COMPARE(seen.size(), 1);
        write("alpha/second.json");
        QTRY_COMPARE(seen.size(), 2);
        QCOMPARE(seen.last(), QString::fromStdString(at("alpha/second.json")));

        bool ended = false;
        auto notAFolder = watcher.watch(at("alpha/system.vyr.json"), {},
            { [](const WatchEvent &) {},
                [&](const std::string &) {
                    ended = true;
                    throw std::runtime_error("no handler for that");
                },
                {}, {}, {}, {}, {}, {} });
        QTRY_VERIFY(ended);

        const std::string text = console.standardOutput();
        for (const std::string &line : { "cannot start watching " + _root + ": unknown error",
                 "cannot handle add of " + at("alpha/first.json") + ": cannot build "
                     + at("alpha/first.json") + ": broken",
                 "cannot handle add of " + at("alpha/second.json") + ": cannot build "
                     + at("alpha/second.json") + ": broken",
                 "cannot handle the end of the watch of " + at("alpha/system.vyr.json")
                     + ": no handler for that" })
            QVERIFY2(text.find(line + '\n') != std::string::npos, line.c_str());
    }
};

QTEST_GUILESS_MAIN(TestPlatformWatcher)
#include "test_platform_watcher.moc"
