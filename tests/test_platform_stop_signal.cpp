/*
 * Raises SIGINT and SIGTERM in the test process itself and checks that a live StopSignal turns
 * them into its Qt signal, gives way to the earlier handler once destroyed, and refuses a second
 * instance beside it. A plain C handler that counts its calls plays the earlier handler.
 */
#include <cerrno>
#include <csignal>

#include <QSignalSpy>
#include <QTest>

#include "platform.h"
#include "platform_stop_signal.h"
#include "test_support.h"

using vyr::StopSignal;

namespace {

volatile std::sig_atomic_t previousHandlerCalls = 0;

extern "C" void previousHandler(int)
{
    previousHandlerCalls = previousHandlerCalls + 1;
}

} // namespace

// SIGINT and SIGTERM reach the event loop as stopRequested, the interrupted code keeps its
// errno, and the handlers that were there before come back.
class TestPlatformStopSignal : public QObject
{
    Q_OBJECT

private slots:
    void signalsBecomeStopRequests_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
    }

    void signalsBecomeStopRequests()
    {
        QFETCH(int, signal);
        struct sigaction previous
        { };
        previous.sa_handler = previousHandler;
        sigemptyset(&previous.sa_mask);
        QCOMPARE(::sigaction(signal, &previous, nullptr), 0);
        {
            StopSignal stop;
            QSignalSpy requested(&stop, &StopSignal::stopRequested);
            // raise returns only after the handler has run, so a handler that left its own errno
            // behind would show up as something other than EDOM.
            errno = EDOM;
            QCOMPARE(::raise(signal), 0);
            QCOMPARE(errno, EDOM);
            QVERIFY(requested.wait());
            QCOMPARE(requested.count(), 1);
            QCOMPARE(previousHandlerCalls, 0);
        }
        // stop is destroyed by now, so the same signal must reach previousHandler: the count goes
        // from 0 to 1. It is reset because the next row shares the global.
        QCOMPARE(::raise(signal), 0);
        QCOMPARE(previousHandlerCalls, 1);
        previousHandlerCalls = 0;
        ::signal(signal, SIG_DFL);
    }

    void onlyOneAtATime()
    {
        StopSignal first;
        QCOMPARE(vyr::test::errorOf([] { StopSignal second; }),
            QStringLiteral("cannot watch for SIGINT and SIGTERM: already watched"));
        // The refused one left the first one working.
        QSignalSpy requested(&first, &StopSignal::stopRequested);
        QCOMPARE(::raise(SIGTERM), 0);
        QVERIFY(requested.wait());
    }
};

QTEST_GUILESS_MAIN(TestPlatformStopSignal)
#include "test_platform_stop_signal.moc"
