// The build's machinery on its own: the ordered parallel run, the committer and the archive job,
// with items that count themselves so that nothing made is ever lost or kept.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>

#include <QTemporaryDir>
#include <QtTest>

#include "builder_support.h"
#include "platform.h"
#include "system_builder_pipeline.h"
#include "test_support.h"

using namespace vyr;
using namespace vyr::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An item that counts the live instances, so a test can tell that every made item was consumed
// or destroyed.
class Counted
{
public:
    // Counts the new item at once. The counter is atomic because several threads make items, and
    // it must outlive them.
    explicit Counted(size_t index, std::atomic<int> &live) : _index(index), _live(&live)
    {
        ++*_live;
    }
    // Moving hands over the pointer to the counter and leaves null behind, so the emptied source
    // does not count down and an item is counted once however often it is moved. Declaring this
    // also rules out copies.
    Counted(Counted &&other) noexcept : _index(other._index), _live(std::exchange(other._live, {}))
    { }
    Counted &operator=(Counted &&) = delete;
    ~Counted()
    {
        if (_live)
            --*_live;
    }
    size_t index() const { return _index; }

private:
    size_t _index;
    std::atomic<int> *_live;
};

// Work of uneven size, so that later items are often ready before earlier ones.
size_t spin(size_t index)
{
    // Volatile makes each addition really happen; otherwise the loop could be reduced to nothing
    // and the items would all take about the same time.
    volatile size_t sum = 0;
    // As 7919 leaves 2 when divided by 13, item 6 gets 12 * 20000 = 240000 rounds and item 7 only
    // 20000, so 7 is likely to be ready first.
    const size_t rounds = (index * 7919) % 13 * 20000;
    for (size_t i = 0; i < rounds; ++i)
        sum = sum + i;
    return sum;
}

} // namespace

class TestSystemBuilderPipeline : public QObject
{
    Q_OBJECT

private slots:
    void consumesInOrderWithinTheWindow_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("window");
        QTest::newRow("one thread") << 1 << 4;
        QTest::newRow("two threads") << 2 << 8;
        QTest::newRow("four threads, narrow window") << 4 << 2;
        QTest::newRow("four threads, window of one") << 4 << 1;
    }

    void consumesInOrderWithinTheWindow()
    {
        QFETCH(int, threads);
        QFETCH(int, window);
        const size_t count = 200;
        std::atomic<int> live = 0;
        std::atomic<int> ahead = 0; // made or being made, not yet fully consumed
        std::atomic<int> mostAhead = 0;
        std::vector<int> made(count, 0);
        std::vector<size_t> consumed;
        runInOrderCollecting<Counted>(
            count, threads, static_cast<size_t>(window),
            [&](size_t index) {
                const int now = ++ahead;
                int seen = mostAhead.load();
                // Raises the maximum without a lock. A failed exchange loads the current value
                // into seen, so the loop tries again only while now is still larger.
                while (now > seen && !mostAhead.compare_exchange_weak(seen, now)) { }
                spin(index);
                // Each index has its own element, so threads do not meet here; a doubled or
                // skipped item would show as a count other than 1.
                ++made[index];
                return Counted(index, live);
            },
            [&](Counted &&item) {
                consumed.push_back(item.index());
                // Counted down last, so an item still counts while it is consumed. With a window
                // of 4 that allows at most 5.
                --ahead;
            });
        QCOMPARE(consumed.size(), count);
        for (size_t i = 0; i < count; ++i) {
            QCOMPARE(consumed[i], i);
            QCOMPARE(made[i], 1);
        }
        // The item being consumed and the window behind it.
        QVERIFY2(mostAhead.load() <= window + 1, qPrintable(QString::number(mostAhead.load())));
        QCOMPARE(live.load(), 0);
    }

    // One team serves run after run, with more or fewer of its threads, also after a failed run.
    void teamServesRunAfterRun()
    {
        WorkerTeam team;
        std::atomic<int> live = 0;
        for (int run = 0; run < 30; ++run) {
            const int threads = 2 + run % 3;
            const bool fails = run % 7 == 3;
            std::vector<size_t> consumed;
            const QString error = errorOf([&] {
                runInOrderCollecting<Counted>(
                    60, threads, 8,
                    [&](size_t index) {
                        if (fails && index == 20)
                            throw Error("cannot make item 20");
                        spin(index % 5);
                        return Counted(index, live);
                    },
                    [&](Counted &&item) { consumed.push_back(item.index()); }, {}, &team);
            });
            QCOMPARE(error, fails ? QStringLiteral("cannot make item 20") : noError);
            QCOMPARE(consumed.size(), size_t(fails ? 20 : 60));
            for (size_t i = 0; i < consumed.size(); ++i)
                QCOMPARE(consumed[i], i);
            QCOMPARE(live.load(), 0);
        }
    }

    // Batch after batch, every item is made once and taken in order, while the workers run
    // ahead into the next batches no further than the windows allow.
    void batchesAreTakenInOrder_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("ahead");
        QTest::newRow("one thread") << 1 << 4 << 16;
        QTest::newRow("two threads") << 2 << 2 << 8;
        QTest::newRow("four threads, nothing ahead") << 4 << 8 << 0;
        QTest::newRow("eight threads") << 8 << 8 << 32;
    }

    void batchesAreTakenInOrder()
    {
        QFETCH(int, threads);
        QFETCH(int, window);
        QFETCH(int, ahead);
        std::atomic<int> live = 0;
        std::atomic<int> mostLive = 0;
        const std::vector<size_t> sizes { 40, 0, 1, 25, 2, 60 };
        {
            BatchQueue queue(threads, static_cast<size_t>(window), static_cast<size_t>(ahead));
            std::vector<std::vector<std::optional<Counted>>> made(sizes.size());
            std::vector<std::shared_ptr<BatchQueue::Batch>> batches;
            for (size_t b = 0; b < sizes.size(); ++b) {
                made[b].resize(sizes[b]);
                batches.push_back(queue.queue(sizes[b], [&, b](size_t i) {
                    spin(i + b);
                    QVERIFY(!made[b][i]);
                    made[b][i].emplace(i, live);
                    int seen = mostLive.load();
                    while (live > seen && !mostLive.compare_exchange_weak(seen, live)) { }
                }));
            }
            for (size_t b = 0; b < sizes.size(); ++b) {
                for (size_t i = 0; i < sizes[b]; ++i) {
                    queue.take(*batches[b], i);
                    QVERIFY(made[b][i]);
                    QCOMPARE(made[b][i]->index(), i);
                    made[b][i].reset();
                }
            }
        }
        QCOMPARE(live.load(), 0);
        // What a batch made before its turn counts against its window once it is taken.
        const int bound = std::max(window, ahead) + ahead + 1;
        QVERIFY2(mostLive.load() <= bound, qPrintable(QString::number(mostLive.load())));
    }

    // Batches queued behind the one being taken are made meanwhile, without a take.
    void workersRunAheadIntoLaterBatches()
    {
        std::atomic<int> made = 0;
        BatchQueue queue(4, 2, 12);
        auto first = queue.queue(3, [&](size_t) { ++made; });
        auto second = queue.queue(20, [&](size_t) { ++made; });
        // Items that nobody takes yet: as many as `ahead` allows, across both batches.
        QTRY_COMPARE_WITH_TIMEOUT(made.load(), 12, 5000);
        for (size_t i = 0; i < 3; ++i)
            queue.take(*first, i);
        for (size_t i = 0; i < 20; ++i)
            queue.take(*second, i);
        QCOMPARE(made.load(), 23);
    }

    // A dropped batch makes nothing more, the next one is taken as before, and a stop or a
    // halt ends the taking.
    void droppedBatchStopsAndTheQueueGoesOn()
    {
        std::atomic<int> madeFirst = 0;
        std::atomic<int> madeSecond = 0;
        BatchQueue queue(4, 4, 8);
        auto first = queue.queue(200, [&](size_t i) {
            spin(i);
            ++madeFirst;
        });
        auto second = queue.queue(10, [&](size_t) { ++madeSecond; });
        for (size_t i = 0; i < 5; ++i)
            queue.take(*first, i);
        queue.drop(*first);
        const int dropped = madeFirst.load();
        QVERIFY(dropped < 200);
        for (size_t i = 0; i < 10; ++i)
            queue.take(*second, i);
        QCOMPARE(madeFirst.load(), dropped);
        QCOMPARE(madeSecond.load(), 10);

        // A halted queue makes nothing more.
        queue.halt();
        std::atomic<int> madeThird = 0;
        auto third = queue.queue(10, [&](size_t) { ++madeThird; });
        QVERIFY_THROWS_EXCEPTION(BuildAbandoned, queue.take(*third, 0));
        QCOMPARE(madeThird.load(), 0);
    }

    // What was made before a stop request is taken; the first item made after it is not.
    void stopRequestAbandonsTheBatch()
    {
        // On the heap: GCC 12 takes a stop_source on the stack here for uninitialised.
        const auto source = std::make_unique<std::stop_source>();
        BatchQueue queue(3, 4, 8, source->get_token());
        auto batch = queue.queue(50, [](size_t index) { spin(index); });
        for (size_t i = 0; i < 10; ++i)
            queue.take(*batch, i);
        source->request_stop();
        size_t taken = 10;
        QVERIFY_THROWS_EXCEPTION(BuildAbandoned, {
            for (; taken < 50; ++taken)
                queue.take(*batch, taken);
        });
        // No more than the window held when the stop came.
        QVERIFY2(taken <= 10 + 4, qPrintable(QString::number(taken)));
    }

    void firstFailureEndsTheRun_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("failing");
        // An index beyond the 100 items, such as 2000, means that there is no second failure.
        QTest::addColumn<int>("alsoFailing");
        QTest::newRow("serial") << 1 << 17 << 40;
        QTest::newRow("parallel, first item") << 3 << 0 << 5;
        QTest::newRow("parallel, middle") << 3 << 17 << 18;
        QTest::newRow("parallel, a later failure made first") << 3 << 30 << 2000;
        QTest::newRow("parallel, last item") << 2 << 99 << 2000;
    }

    void firstFailureEndsTheRun()
    {
        QFETCH(int, threads);
        QFETCH(int, failing);
        QFETCH(int, alsoFailing);
        std::atomic<int> live = 0;
        std::vector<size_t> consumed;
        const QString error = errorOf([&] {
            runInOrderCollecting<Counted>(
                100, threads, 16,
                [&](size_t index) {
                    // The earlier failure takes longer, so a later one is often raised first.
                    if (static_cast<int>(index) == failing) {
                        // Takes 11 * 20000 = 220000 rounds, which gives another thread time to
                        // raise the error of a later item.
                        spin(12);
                        throw Error("cannot make item " + std::to_string(index));
                    }
                    if (static_cast<int>(index) == alsoFailing)
                        throw Error("cannot make item " + std::to_string(index));
                    return Counted(index, live);
                },
                [&](Counted &&item) { consumed.push_back(item.index()); });
        });
        // Whichever error is raised first, the one with the lowest index is reported, as a run on
        // one thread would do. With 17 failing, items 0 to 16 are consumed before it.
        QCOMPARE(error, QStringLiteral("cannot make item %1").arg(failing));
        QCOMPARE(consumed.size(), static_cast<size_t>(failing));
        for (size_t i = 0; i < consumed.size(); ++i)
            QCOMPARE(consumed[i], i);
        QCOMPARE(live.load(), 0);
    }

    void failureWhileConsumingEndsTheRun()
    {
        std::atomic<int> live = 0;
        std::vector<size_t> consumed;
        const QString error = errorOf([&] {
            runInOrderCollecting<Counted>(
                60, 3, 8, [&](size_t index) { return Counted(index, live); },
                [&](Counted &&item) {
                    // Throws before the item is noted, so 20 entries remain, 0 to 19. The failing
                    // item and those made after it must still be destroyed, which the live count
                    // shows.
                    if (item.index() == 20)
                        throw Error("cannot commit item 20");
                    consumed.push_back(item.index());
                });
        });
        QCOMPARE(error, QStringLiteral("cannot commit item 20"));
        QCOMPARE(consumed.size(), size_t(20));
        QCOMPARE(live.load(), 0);
    }

    void stopRequestAbandonsTheRun_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("stopAt");
        QTest::newRow("serial") << 1 << 10;
        QTest::newRow("parallel") << 3 << 10;
        QTest::newRow("parallel, before the first") << 3 << -1;
    }

    void stopRequestAbandonsTheRun()
    {
        QFETCH(int, threads);
        QFETCH(int, stopAt);
        std::stop_source source;
        // A negative index asks for the stop before the run begins, so nothing may be consumed: -1
        // + 1 = 0.
        if (stopAt < 0)
            source.request_stop();
        std::atomic<int> live = 0;
        std::atomic<int> madeAfterStop = 0;
        std::vector<size_t> consumed;
        QVERIFY_THROWS_EXCEPTION(BuildAbandoned,
            runInOrderCollecting<Counted>(
                1000, threads, 8,
                [&](size_t index) {
                    // An item claimed just before the request can get here just after it, once on
                    // each thread, so the count may go up to the number of threads.
                    if (source.stop_requested())
                        ++madeAfterStop;
                    return Counted(index, live);
                },
                [&](Counted &&item) {
                    consumed.push_back(item.index());
                    // The item is noted first and the stop asked for afterwards, so the one at
                    // stopAt still counts as consumed: with 10, items 0 to 10 make 11.
                    if (static_cast<int>(item.index()) == stopAt)
                        source.request_stop();
                },
                source.get_token()));
        QCOMPARE(consumed.size(), static_cast<size_t>(stopAt + 1));
        // Items already claimed may finish; no new ones are started.
        QVERIFY(madeAfterStop.load() <= threads);
        QCOMPARE(live.load(), 0);
    }

    // A held file that never gets its turn, and an archive given up, leave nothing behind.
    void abandonedCommitterLeavesNoTemporaryFile()
    {
        QTemporaryDir dir;
        const std::string output = dir.path().toStdString();
        for (int i = 0; i < 50; ++i)
            writeTextFile(output + "/a/resources/r" + std::to_string(i) + ".vyr",
                std::string(4000, static_cast<char>('a' + i % 26)));
        writeTextFile(output + "/b/resources/old.vyr", "old");
        const std::vector<std::string> before = filesBelow(output);

        std::stop_source source;
        const FixedClock clock(std::chrono::system_clock::time_point(1741338301s));
        BuildOptions options;
        options.clock = &clock;
        options.threads = 2;
        options.stop = source.get_token();
        BuildProgress progress;
        BuildCommit commit(output);
        Committer committer(options, progress, commit);
        // The stop comes while the archive is made: the files after it are written under their
        // temporary names and held, and must go.
        source.request_stop();
        QVERIFY_THROWS_EXCEPTION(BuildAbandoned, [&] {
            committer.startArchive(output + "/a/resources", false);
            committer.add({ PendingFile(output + "/b/system.vyr", "new"), false });
            committer.add({ PendingFile(output + "/b/resources/new.vyr", "new"), false, true });
            committer.commitRemaining();
        }());
        QCOMPARE(filesBelow(output), before);
        QCOMPARE(readFile(output + "/b/resources/old.vyr"), std::string("old"));
    }

    void archiveJobStopsBetweenEntries()
    {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString() + "/resources";
        for (int i = 0; i < 20; ++i)
            writeTextFile(folder + "/r" + std::to_string(i) + ".vyr", "x");
        std::stop_source source;
        source.request_stop();
        const FixedClock clock(std::chrono::system_clock::time_point(1741338301s));
        ArchiveJob job(folder, {}, clock, true, source.get_token());
        QVERIFY_THROWS_EXCEPTION(BuildAbandoned, job.take());
        QVERIFY(!fs::exists(folder + ".vyr.gzip"));
        // Counts from the folder above, where the archive would go, so a temporary file beside the
        // folder would show as well.
        QCOMPARE(filesBelow(dir.path().toStdString()).size(), size_t(20));
    }

    void archiveJobTakesKnownContentsInsteadOfTheFiles()
    {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString() + "/resources";
        writeTextFile(folder + "/known.vyr", "on disk");
        writeTextFile(folder + "/other.vyr", "other");
        KnownContents known;
        // The key is the full path of the file, and it has to match the path the job forms from
        // its folder for the text in memory to be used.
        known[folder + "/known.vyr"] = std::make_shared<const std::string>("in memory");
        const FixedClock clock(std::chrono::system_clock::time_point(1741338301s));
        ArchiveJob job(folder, known, clock, false, {});
        PendingFile file = job.take();
        // The job hands over a file that still has a temporary name; it becomes resources.vyr.gzip
        // only with this call.
        file.commit();
        const std::vector<TarEntry> entries
            = readTar(readGzipMember(readFile(folder + ".vyr.gzip")).data);
        QCOMPARE(entries.size(), size_t(3));
        std::map<std::string, std::string> data;
        for (const TarEntry &entry : entries)
            data[entry.name] = entry.data;
        QCOMPARE(data["resources/known.vyr"], std::string("in memory"));
        QCOMPARE(data["resources/other.vyr"], std::string("other"));
        // The map belongs to the caller, and the job may not take entries out of it.
        QVERIFY(known.count(folder + "/known.vyr"));
    }

    // The archive made on its own thread (entries read and laid out on a second one while it
    // deflates, the deflated member written there in pieces) holds the same bytes as the one
    // made in one pass.
    void archiveJobOnItsOwnThreadMatchesOnePass_data()
    {
        QTest::addColumn<std::string>("oddName");
        QTest::addColumn<int>("bytesPerFile");
        QTest::newRow("ASCII names, laid out as they are read") << std::string("plain.vyr") << 3000;
        QTest::newRow("a member written in several pieces") << std::string("plain.vyr") << 24000;
        QTest::newRow("a name with a backslash") << std::string("back\\slash.vyr") << 3000;
        // The literal is split because a hex escape takes in the hex digits that follow it, and
        // the e would otherwise become part of A9.
        QTest::newRow("a name that is not ASCII") << std::string("\xC3\xA9p\xC3\xA9"
                                                                 "e.vyr")
                                                  << 3000;
    }

    void archiveJobOnItsOwnThreadMatchesOnePass()
    {
        QFETCH(std::string, oddName);
        QFETCH(int, bytesPerFile);
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString() + "/resources";
        std::uint32_t state = 99;
        for (int i = 0; i < 400; ++i) {
            // The size runs through multiples of 37 and starts again at the limit: with 3000, r81
            // has 2997 bytes and r82 has 34. With 24000 the limit is not reached, and the 400
            // files hold 2952600 bytes.
            std::string data(static_cast<size_t>(i) * 37 % bytesPerFile, '\0');
            for (char &c : data) {
                state = state * 1103515245u + 12345u;
                c = static_cast<char>(' ' + (state >> 16) % 95);
            }
            writeTextFile(folder + "/r" + std::to_string(i) + ".vyr", data);
        }
        // With resources/ in front the name has 134 bytes, so it needs the extra entry for long
        // names.
        writeTextFile(folder + "/" + std::string(120, 'n') + ".vyr", "long name");
        writeTextFile(folder + "/exact.vyr", std::string(512, 'x'));
        writeTextFile(folder + "/sub/inner.vyr", "inner");
        writeTextFile(folder + "/" + oddName, "odd");
        KnownContents known;
        known[folder + "/r7.vyr"] = std::make_shared<const std::string>("from memory");
        const FixedClock clock(std::chrono::system_clock::time_point(1741338301s));
        ArchiveJob onePass(folder, known, clock, false, {});
        // The pending file is a temporary object that lives to the end of the whole expression, so
        // its file is still there while it is read. Neither archive is committed, so both jobs can
        // work from the same folder.
        const std::string expected = readGzipMember(readFile(onePass.take().temporary())).data;
        ArchiveJob ownThread(folder, known, clock, true, {});
        PendingFile file = ownThread.take();
        const std::string member = readFile(file.temporary());
        QVERIFY(readGzipMember(member).data == expected);
        // The 400 numbered files and the four written after them. The folder sub is not counted
        // itself, but it is why the listing is not flat.
        QCOMPARE(ownThread.listing().files.size(), size_t(404));
        QVERIFY(!ownThread.listing().flat);
        // The gzip member as a whole, deflate stream and trailer included.
        QVERIFY(member == gzipMember(expected, 1741338301));
    }

    // An archive started ahead of its turn: the files added before its turn (the catalogue) come
    // before it, and the files after its turn follow it; a failure before its turn drops it
    // and leaves what a build that made it in its turn would have left.
    void archiveStartedAheadKeepsItsTurn_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("failsBeforeTurn");
        QTest::newRow("own thread") << 2 << false;
        QTest::newRow("own thread, failure before its turn") << 2 << true;
        QTest::newRow("one thread") << 1 << false;
        QTest::newRow("one thread, failure before its turn") << 1 << true;
    }

    void archiveStartedAheadKeepsItsTurn()
    {
        QFETCH(int, threads);
        QFETCH(bool, failsBeforeTurn);
        QTemporaryDir dir;
        const std::string output = dir.path().toStdString();
        for (int i = 0; i < 50; ++i)
            writeTextFile(output + "/a/resources/r" + std::to_string(i) + ".vyr",
                std::string(4000, static_cast<char>('a' + i % 26)));
        const FixedClock clock(std::chrono::system_clock::time_point(1741338301s));
        BuildOptions options;
        options.clock = &clock;
        options.threads = threads;
        BuildProgress progress;
        BuildCommit commit(output);
        Committer committer(options, progress, commit);
        std::vector<std::string> committed;
        auto pending = [&](const std::string &path) {
            return PendingOutput(PendingFile(output + path, "new"), false, false, {},
                [&committed, path] { committed.push_back(path); });
        };
        committer.startArchiveAhead(output + "/a/resources", false, {},
            [&committed](const std::shared_ptr<FolderListing> &) {
                committed.push_back("/a/resources.vyr.gzip");
            });
        committer.add(pending("/a/resources.json"));
        if (failsBeforeTurn) {
            committer.commitRemaining();
            QCOMPARE(committed, std::vector<std::string> { "/a/resources.json" });
            // The file before the archive's turn still gets its name.
            QVERIFY(fs::exists(output + "/a/resources.json"));
            QVERIFY(!fs::exists(output + "/a/resources.vyr.gzip"));
            for (const std::string &file : filesBelow(output))
                QVERIFY2(file.find(".tmp") == std::string::npos, file.c_str());
            return;
        }
        committer.add(pending("/a/resources.vyr"));
        committer.archiveTurn();
        committer.add(pending("/b/system.vyr"));
        committer.commitRemaining();
        const std::vector<std::string> expected { "/a/resources.json", "/a/resources.vyr",
            "/a/resources.vyr.gzip", "/b/system.vyr" };
        QCOMPARE(committed, expected);
        for (const std::string &path : expected)
            QVERIFY2(fs::exists(output + path), path.c_str());
        QCOMPARE(readTar(readGzipMember(readFile(output + "/a/resources.vyr.gzip")).data).size(),
            size_t(51));
    }

    // An edit's archive started from the files of the last one, before the folder is listed, is
    // taken at its turn only when the folder will hold just those files with the bytes it took;
    // then it is the archive of the folder as the final step leaves it. Otherwise it is dropped
    // and leaves nothing behind.
    void earlyArchiveIsTakenOnlyWhenItHoldsTheFolder_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("taken");
        QTest::newRow("the folder holds its files") << QString() << true;
        QTest::newRow("a file more") << QStringLiteral("file more") << false;
        QTest::newRow("an unchanged file's bytes elsewhere")
            << QStringLiteral("elsewhere") << false;
        QTest::newRow("other bytes given as they were packed") << QStringLiteral("given") << false;
        QTest::newRow("another archive record") << QStringLiteral("record") << false;
    }

    void earlyArchiveIsTakenOnlyWhenItHoldsTheFolder()
    {
        QFETCH(QString, change);
        QFETCH(bool, taken);
        QTemporaryDir dir;
        const std::string output = dir.path().toStdString();
        const std::string folder = output + "/a/resources";
        KnownContents last;
        for (int i = 0; i < 30; ++i) {
            const std::string path = folder + "/r" + std::to_string(i) + ".vyr";
            const std::string bytes(3000 + static_cast<size_t>(i), static_cast<char>('a' + i % 26));
            writeTextFile(path, bytes);
            last[path] = std::make_shared<const std::string>(bytes);
        }
        const FixedClock clock(std::chrono::system_clock::time_point(1741338301s));
        FolderListing lastListing;
        lastListing.keepContents = true;
        packFolderToVyr(folder, folder + ".vyr.gzip", clock, last, {}, &lastListing, true).commit();
        const std::shared_ptr<const ArchiveContents> contents = lastListing.contents;
        QVERIFY(contents);

        BuildOptions options;
        options.clock = &clock;
        options.threads = 2;
        BuildProgress progress;
        BuildCommit commit(output);
        Committer committer(options, progress, commit);
        committer.startArchiveEarly(folder, contents, { "r5.vyr" });
        if (!committer.archivesEarly(folder))
            QSKIP("an early archive needs a second core");
        // The build's commit loop: the edited document goes to the final step, every other one
        // is known with the bytes it had.
        const std::string edited = folder + "/r5.vyr";
        auto editedBytes = std::make_shared<const std::string>("edited");
        KnownContents known = last;
        known.erase(edited);
        if (change == QStringLiteral("file more"))
            known[folder + "/extra.vyr"] = editedBytes;
        if (change == QStringLiteral("elsewhere"))
            known[folder + "/r9.vyr"]
                = std::make_shared<const std::string>(*last[folder + "/r9.vyr"]);
        if (change == QStringLiteral("given"))
            committer.earlyFeed(folder)->give("r5.vyr", std::make_shared<const std::string>("x"));
        committer.add(
            PendingOutput(PendingFile(edited, *editedBytes), false, true, editedBytes, {}, true));
        const ArchiveContents copy = *contents;
        const ArchiveContents *current
            = change == QStringLiteral("record") ? &copy : contents.get();
        const bool took = committer.takeArchiveEarly(folder, current, false, known, {});
        QCOMPARE(took, taken);
        auto archiveTemporaries = [&] {
            int found = 0;
            for (const std::string &file : filesBelow(output))
                found += file.find(".resources.vyr.gzip.") != std::string::npos;
            return found;
        };
        if (!took) {
            QCOMPARE(archiveTemporaries(), 0);
            committer.commitRemaining();
            return;
        }
        committer.archiveTurn();
        committer.commitRemaining();
        commit.commit(clock, 2);
        QCOMPARE(readFile(edited), std::string("edited"));
        KnownContents now = last;
        now[edited] = editedBytes;
        packFolderToVyr(folder, output + "/expected.vyr.gzip", clock, now, {}, nullptr, true)
            .commit();
        QVERIFY(readFile(folder + ".vyr.gzip") == readFile(output + "/expected.vyr.gzip"));
        QCOMPARE(archiveTemporaries(), 0);
    }

    // An archive of a staged folder started from its listing once every name is there, before
    // its files are written: taken at its turn only when the folder still lists exactly so and
    // every file got the bytes given to the archive, and then equal to the folder's archive.
    void listedArchiveIsTakenOnlyWhileTheFolderListsSo_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("taken");
        QTest::newRow("the folder holds its files") << QString() << true;
        QTest::newRow("a file more in the folder") << QStringLiteral("file more") << false;
        QTest::newRow("a file gone from the folder") << QStringLiteral("file gone") << false;
        QTest::newRow("other bytes given") << QStringLiteral("given") << false;
    }

    void listedArchiveIsTakenOnlyWhileTheFolderListsSo()
    {
        QFETCH(QString, change);
        QFETCH(bool, taken);
        QTemporaryDir dir;
        const std::string output = dir.path().toStdString();
        const std::string folder = output + "/a/resources";
        std::map<std::string, std::shared_ptr<const std::string>> files;
        for (int i = 0; i < 30; ++i) {
            const std::string name = "r" + std::to_string(i) + ".vyr";
            files[name]
                = std::make_shared<const std::string>(std::string(2000 + i, name[1]) + name);
        }
        // The archive's order, as the build learns it before the files are written.
        const std::string scratch = output + "/scratch";
        makeFolder(scratch);
        writeTextFile(scratch + "/0", "");
        for (const auto &[name, bytes] : files)
            QVERIFY(addLink(scratch + "/0", scratch + "/" + name));
        QVERIFY(!addLink(scratch + "/0", scratch + "/r3.vyr"));
        std::vector<std::string> names;
        for (const auto &[position, name] : listPositions(scratch)) {
            if (name != "0")
                names.push_back(name);
        }
        QCOMPARE(names.size(), files.size());
        makeFolder(folder);
        const FixedClock clock(std::chrono::system_clock::time_point(1741338301s));
        BuildOptions options;
        options.clock = &clock;
        options.threads = 2;
        BuildProgress progress;
        BuildCommit commit(output);
        Committer committer(options, progress, commit);
        const std::shared_ptr<ArchiveFeed> feed = committer.startArchiveListed(folder, names, {});
        if (!feed)
            QSKIP("an archive made beside the build needs a second core");
        QVERIFY(committer.archivesEarly(folder));
        // Written in the archive's order, each file's bytes given as it is made.
        KnownContents written;
        for (const std::string &name : names) {
            const std::shared_ptr<const std::string> &bytes = files[name];
            const std::string path = folder + "/" + name;
            QVERIFY(feed->give(name,
                change == QStringLiteral("given") && name == names[7]
                    ? std::make_shared<const std::string>("other")
                    : bytes));
            written[path] = bytes;
            committer.add(PendingOutput(
                PendingFile::underFinalName(path, *bytes), true, true, bytes, {}, false));
        }
        if (change == QStringLiteral("file more"))
            writeTextFile(folder + "/extra.vyr", "extra");
        if (change == QStringLiteral("file gone"))
            fs::remove(folder + "/" + names[12]);
        KnownContents known;
        const bool took = committer.takeArchiveEarly(folder, nullptr, true, known, {});
        QCOMPARE(took, taken);
        if (!took) {
            QVERIFY(!committer.archivesEarly(folder));
            committer.commitRemaining();
            for (const std::string &file : filesBelow(output))
                QVERIFY2(file.find(".resources.vyr.gzip.") == std::string::npos, file.c_str());
            return;
        }
        committer.archiveTurn();
        committer.commitRemaining();
        commit.commit(clock, 2);
        packFolderToVyr(folder, output + "/expected.vyr.gzip", clock, written, {}, nullptr, true)
            .commit();
        QVERIFY(readFile(folder + ".vyr.gzip") == readFile(output + "/expected.vyr.gzip"));
    }

    // Several systems in flight at once: each system's files take their names in its own
    // folder, in the order given, from folders of temporaries beside it; the first system whose
    // archive fails is the failure raised, even when later ones are done first, and nothing is
    // left under a temporary name.
    void systemsInFlightKeepTheirOrder_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("failingSystem");
        QTest::newRow("own threads") << 2 << -1;
        QTest::newRow("own threads, two archives fail") << 2 << 1;
        QTest::newRow("one thread") << 1 << -1;
        QTest::newRow("one thread, two archives fail") << 1 << 1;
    }

    void systemsInFlightKeepTheirOrder()
    {
        QFETCH(int, threads);
        QFETCH(int, failingSystem);
        QTemporaryDir dir;
        const std::string output = dir.path().toStdString();
        const FixedClock clock(std::chrono::system_clock::time_point(1741338301s));
        BuildOptions options;
        options.clock = &clock;
        options.threads = threads;
        BuildProgress progress;
        std::vector<std::string> committed;
        constexpr int systems = 6;
        constexpr int files = 40;
        auto build = [&] {
            BuildCommit commit(output);
            Committer committer(options, progress, commit);
            for (int s = 0; s < systems; ++s) {
                const std::string system = output + "/s" + std::to_string(s);
                makeFolder(system + "/resources");
                for (int f = 0; f < files; ++f) {
                    const std::string path = "/resources/r" + std::to_string(f) + ".vyr";
                    // Half under temporary names, half under their own, as a staged folder has
                    // them.
                    const std::string bytes(100 + f, 'a' + s % 26);
                    committer.add(
                        PendingOutput(f % 2 ? PendingFile(system + path, bytes)
                                            : PendingFile::underFinalName(system + path, bytes),
                            true, true, {}, [&committed, s, path] {
                                committed.push_back("s" + std::to_string(s) + path);
                            }));
                }
                // A folder in the way of the archive's target makes the archive fail: the
                // second system's, and a later one's.
                if (failingSystem >= 0 && (s == failingSystem || s == systems - 2))
                    makeFolder(system + "/resources.vyr.gzip");
                committer.startArchive(system + "/resources", true);
            }
            committer.commitRemaining();
        };
        if (failingSystem < 0) {
            build();
        } else {
            try {
                build();
                QFAIL("the build did not fail");
            } catch (const Error &error) {
                QVERIFY2(std::string(error.what()).find("/s1/resources") != std::string::npos,
                    error.what());
            }
        }
        for (const std::string &file : filesBelow(output))
            QVERIFY2(file.find(".tmp") == std::string::npos, file.c_str());
        if (failingSystem >= 0)
            return;
        QCOMPARE(committed.size(), size_t(systems * files));
        QCOMPARE(committed.front(), std::string("s0/resources/r0.vyr"));
        QCOMPARE(committed.back(), std::string("s5/resources/r39.vyr"));
        QCOMPARE(progress.systemsDone, systems);
        for (int s = 0; s < systems; ++s) {
            const std::string system = output + "/s" + std::to_string(s);
            const std::vector<TarEntry> entries
                = readTar(readGzipMember(readFile(system + "/resources.vyr.gzip")).data);
            QCOMPARE(entries.size(), size_t(files + 1));
            QCOMPARE(readFile(system + "/resources/r7.vyr"), std::string(107, 'a' + s % 26));
        }
    }
};

// Runs the tests without an application object. The moc output included after it needs the full
// class definition, so it has to stay below the class.
QTEST_APPLESS_MAIN(TestSystemBuilderPipeline)
#include "test_system_builder_pipeline.moc"
