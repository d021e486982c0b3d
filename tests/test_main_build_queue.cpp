#include <atomic>

#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "main_async.h"
#include "main_build_queue.h"
#include "platform.h"
#include "test_console.h"

using vyr::BuildJob;
using vyr::BuildQueue;
using namespace Qt::Literals::StringLiterals;

namespace {

// Counts the work that runs at the same time for one folder and records the order of events.
struct Probe
{
    std::atomic<int> running { 0 };
    std::atomic<int> overlaps { 0 };
    QStringList order; // queue thread only
};

BuildJob probedJob(Probe &probe, const QString &name, QSemaphore *gate = nullptr,
    const QString &mergeKey = {}, bool fail = false)
{
    BuildJob job;
    job.mergeKey = mergeKey;
    job.begin = [&probe, name, gate, fail]() -> std::function<void()> {
        probe.order << u"start "_s + name;
        return [&probe, gate, fail] {
            if (probe.running.fetch_add(1) != 0)
                ++probe.overlaps;
            if (gate)
                gate->acquire();
            probe.running.fetch_sub(1);
            if (fail)
                throw vyr::Error("broken document");
        };
    };
    job.finish = [&probe, name](std::exception_ptr failure) {
        QString line = u"end "_s + name;
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const vyr::Error &error) {
            line += u": "_s + QString::fromUtf8(error.what());
        }
        probe.order << line;
    };
    return job;
}

} // namespace

// Builds into one folder never overlap, every request is followed by a build that starts after
// it, and a burst costs at most one further build.
class TestMainBuildQueue : public QObject
{
    Q_OBJECT

private:
    vyr::WorkerPool _pool { 4 };
    QTemporaryDir _temp;

private slots:
    // A job's last touch of its test's probe is on a worker, after which only Qt's event queue
    // (which the thread sanitizer cannot see into) orders it before the test returns: waiting for
    // the pool makes that order plain before the next test reuses the stack.
    void cleanup() { _pool.waitForDone(); }

    void burstMergesIntoOneFurtherBuild()
    {
        BuildQueue queue(&_pool);
        QSignalSpy idle(&queue, &BuildQueue::idle);
        Probe probe;
        QSemaphore gate;
        const std::string folder = _temp.path().toStdString() + "/dev";
        queue.enqueue(folder, probedJob(probe, u"first"_s, &gate, u"dev"_s));
        for (int change = 0; change < 50; ++change) {
            queue.enqueue(folder, probedJob(probe, QString::number(change), &gate, u"dev"_s));
            probe.order << u"request "_s + QString::number(change);
        }
        gate.release(2);
        QVERIFY(idle.wait());
        QCOMPARE(probe.overlaps.load(), 0);
        // The build that started first was running during the whole burst; the burst's requests
        // all joined the first waiting one, which started after the last request.
        QCOMPARE(probe.order.first(), u"start first"_s);
        QCOMPARE(probe.order.mid(51), (QStringList { u"end first"_s, u"start 0"_s, u"end 0"_s }));
    }

    void jobsWithoutKeyRunOneAfterAnotherAndFailuresDoNotStopTheQueue()
    {
        BuildQueue queue(&_pool);
        QSignalSpy idle(&queue, &BuildQueue::idle);
        Probe probe;
        // The same folder, spelt two ways.
        const std::string folder = _temp.path().toStdString() + "/release";
        queue.enqueue(folder, probedJob(probe, u"a"_s, nullptr, {}, true));
        queue.enqueue(folder + "/./", probedJob(probe, u"b"_s));
        queue.enqueue(folder, probedJob(probe, u"c"_s, nullptr, u"dev"_s));
        QVERIFY(idle.wait());
        QCOMPARE(probe.overlaps.load(), 0);
        QCOMPARE(probe.order,
            (QStringList { u"start a"_s, u"end a: broken document"_s, u"start b"_s, u"end b"_s,
                u"start c"_s, u"end c"_s }));
    }

    // A finish that throws runs inside the slot that hears from the worker, or inside enqueue
    // when begin already failed: the error goes to the console and the queue goes on.
    void throwingFinishStaysInsideTheQueue_data()
    {
        QTest::addColumn<bool>("beginThrows");
        QTest::newRow("after the work") << false;
        QTest::newRow("after a failed begin") << true;
    }

    void throwingFinishStaysInsideTheQueue()
    {
        QFETCH(bool, beginThrows);
        vyr::test::CapturedOutput console;
        BuildQueue queue(&_pool);
        QSignalSpy idle(&queue, &BuildQueue::idle);
        Probe probe;
        const std::string folder = _temp.path().toStdString() + "/throwing";
        BuildJob throwing;
        throwing.begin = [beginThrows]() -> std::function<void()> {
            if (beginThrows)
                throw vyr::Error("cannot read a.json: broken");
            return [] {};
        };
        throwing.finish = [](std::exception_ptr) { throw vyr::Error("cannot write b: full"); };
        queue.enqueue(folder, std::move(throwing));
        queue.enqueue(folder, probedJob(probe, u"next"_s));
        QVERIFY(idle.wait());
        QCOMPARE(probe.order, (QStringList { u"start next"_s, u"end next"_s }));
        QCOMPARE(
            console.standardOutput(), std::string("cannot finish a build: cannot write b: full\n"));
    }

    void differentFoldersRunSideBySide()
    {
        BuildQueue queue(&_pool);
        QSignalSpy idle(&queue, &BuildQueue::idle);
        // Each build waits for the other one to have started: both finish only when they run at
        // the same time.
        QSemaphore aStarted, bStarted;
        std::atomic<bool> bothRan { true };
        auto job = [&](QSemaphore &mine, QSemaphore &other) {
            BuildJob built;
            built.begin = [&]() -> std::function<void()> {
                return [&] {
                    mine.release();
                    if (!other.tryAcquire(1, 10000))
                        bothRan = false;
                };
            };
            built.finish = [](std::exception_ptr) {};
            return built;
        };
        queue.enqueue(_temp.path().toStdString() + "/one", job(aStarted, bStarted));
        queue.enqueue(_temp.path().toStdString() + "/two", job(bStarted, aStarted));
        QVERIFY(idle.wait(20000));
        QVERIFY(bothRan);
    }
};

QTEST_GUILESS_MAIN(TestMainBuildQueue)
#include "test_main_build_queue.moc"
