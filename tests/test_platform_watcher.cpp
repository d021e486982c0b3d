#include <filesystem>

#include <QTemporaryDir>
#include <QTest>

#include "platform.h"
#include "platform_watcher.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using vyr::WatchEvent;

namespace {

// Collects what one watch reports.
struct Recorder
{
    QStringList events; // "kind relative/path"
    QString error;
    bool ready = false;
    std::string root;
    std::unique_ptr<vyr::FolderWatch> watch;

    explicit Recorder(const std::string &folder, bool pollOnly = false) : root(folder)
    {
        vyr::NativeFolderWatcher watcher(pollOnly);
        watch = watcher.watch(folder,
            { [this](const WatchEvent &event) {
                 QString path = QString::fromStdString(event.path);
                 if (path.startsWith(QString::fromStdString(root) + u'/'))
                     path = path.mid(int(root.size()) + 1);
                 events << QString::fromUtf8(vyr::watchEventKindName(event.kind)) + u' ' + path;
             },
                [this](const std::string &message) { error = QString::fromStdString(message); },
                [this] { ready = true; }, {}, {} });
    }
};

} // namespace

// The recursive watcher on a real folder: per-file events for changes at any depth, nothing for
// folders alone, an error when the folder goes, and silence after a cancel. Where a test expects
// no event, it makes a later change and waits for that one instead of sleeping.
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
    std::unique_ptr<Recorder> startWatch(bool pollOnly = false)
    {
        auto recorder = std::make_unique<Recorder>(_root, pollOnly);
        if (!QTest::qWaitFor([&] { return recorder->ready || !recorder->error.isEmpty(); }, 5000))
            qWarning("watch did not become ready");
        return recorder;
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

    void vanishedFolderEndsTheWatch()
    {
        auto recorder = startWatch();
        fs::rename(_root, _root + ".moved");
        QTRY_COMPARE(recorder->error,
            QString::fromStdString("cannot watch " + _root + ": the folder no longer exists"));
        QCOMPARE(recorder->events, QStringList());
    }

    void missingFolderIsAnError()
    {
        _root = at("missing");
        auto recorder = startWatch();
        QCOMPARE(recorder->error,
            QString::fromStdString("cannot watch " + _root + ": No such file or directory"));
        QVERIFY(!recorder->ready);
    }

    // Where the platform sends no notifications, the folders are compared once a second.
    void pollingFindsTheSameChanges()
    {
        auto recorder = startWatch(true);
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
        QTRY_COMPARE_WITH_TIMEOUT(recorder->error,
            QString::fromStdString("cannot watch " + _root + ": the folder no longer exists"),
            10000);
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

    // A handler that throws costs one line on the console, "cannot ...: cause"; the watch goes
    // on, so the next change still arrives.
    void throwingHandlersKeepTheWatch()
    {
        vyr::test::CapturedOutput console;
        QStringList seen;
        bool ready = false;
        vyr::NativeFolderWatcher watcher;
        auto watch = watcher.watch(_root,
            { [&](const WatchEvent &event) {
                 seen << QString::fromStdString(event.path);
                 throw vyr::Error("cannot build " + event.path + ": broken");
             },
                {},
                [&] {
                    ready = true;
                    throw 42;
                },
                {}, {} });
        QTRY_VERIFY(ready);
        write("alpha/first.json");
        QTRY_COMPARE(seen.size(), 1);
        write("alpha/second.json");
        QTRY_COMPARE(seen.size(), 2);
        QCOMPARE(seen.last(), QString::fromStdString(at("alpha/second.json")));

        bool ended = false;
        auto missing = watcher.watch(at("missing"),
            { [](const WatchEvent &) {},
                [&](const std::string &) {
                    ended = true;
                    throw std::runtime_error("no handler for that");
                },
                {}, {}, {} });
        QTRY_VERIFY(ended);

        const std::string text = console.standardOutput();
        for (const std::string &line : { "cannot start watching " + _root + ": unknown error",
                 "cannot handle add of " + at("alpha/first.json") + ": cannot build "
                     + at("alpha/first.json") + ": broken",
                 "cannot handle add of " + at("alpha/second.json") + ": cannot build "
                     + at("alpha/second.json") + ": broken",
                 "cannot handle the end of the watch of " + at("missing")
                     + ": no handler for that" })
            QVERIFY2(text.find(line + '\n') != std::string::npos, line.c_str());
    }
};

QTEST_GUILESS_MAIN(TestPlatformWatcher)
#include "test_platform_watcher.moc"
