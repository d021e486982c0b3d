/*
 * Checks how one adb run ends by giving runAdb a shell script in place of adb. The data function
 * fills a table with a program, a script, a time limit and the expected result, and the test
 * function fetches each row by column name, runs it and compares the end, the output and the
 * failure text. A separate test covers a run whose child process outlives it.
 */
#include <csignal>

#include <QtTest>

#include "local_server_adb.h"
#include "platform_process.h"

using namespace vyr;
using namespace std::chrono_literals;

// QTest stores table cells as QVariant, so the enum must be a known metatype before addColumn and
// QFETCH can use it.
Q_DECLARE_METATYPE(vyr::AdbRunEnd)

class TestLocalServerAdb : public QObject
{
    Q_OBJECT

private slots:
    // The one adb runner: how each run ends, and the one line its failure gives the log. A
    // program stands in for adb, so that each way of ending is certain.
    void runAdbEnds_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("timeLimitMs");
        QTest::addColumn<bool>("stopAsked");
        QTest::addColumn<AdbRunEnd>("end");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("failureText");
        QTest::newRow("answers") << "sh"
                                 << "printf 'List of devices attached\\n'" << 10000 << false
                                 << AdbRunEnd::exited << "List of devices attached\n"
                                 << "exit code 0";
        // The text goes to stderr, so the output stays empty, and the failure text drops the
        // leading "adb: ".
        QTest::newRow("refuses with adb's text") << "sh"
                                                 << "echo 'adb: error: device offline' >&2; exit 1"
                                                 << 10000 << false << AdbRunEnd::exited << ""
                                                 << "error: device offline";
        QTest::newRow("refuses without a text")
            << "sh"
            << "exit 3" << 10000 << false << AdbRunEnd::exited << ""
            << "exit code 3";
        // With exec, sleep takes the shell's place, so no child is left behind when the run is
        // ended. What was printed before the limit is still returned.
        QTest::newRow("does not answer in time")
            << "sh"
            << "printf partial; exec sleep 300" << 1000 << false << AdbRunEnd::timedOut << "partial"
            << "adb did not answer within 1 s";
        // The shell ignores SIGTERM and loops for ever, so the run can end in time only if a
        // stronger signal follows.
        QTest::newRow("ignores SIGTERM and does not answer in time")
            << "sh"
            << "trap '' TERM; while :; do sleep 0.05; done" << 1000 << false << AdbRunEnd::timedOut
            << ""
            << "adb did not answer within 1 s";
        // A requested stop is no failure to report, hence the empty text.
        QTest::newRow("stop asked while it runs")
            << "sh"
            << "exec sleep 300" << 60000 << true << AdbRunEnd::stopped << ""
            << "";
        QTest::newRow("cannot be started")
            << "vyr-no-such-adb"
            << "" << 10000 << false << AdbRunEnd::notStarted << ""
            << "cannot start vyr-no-such-adb: No such file or directory";
    }

    void runAdbEnds()
    {
        QFETCH(QString, program);
        QFETCH(QString, script);
        QFETCH(int, timeLimitMs);
        QFETCH(bool, stopAsked);
        QFETCH(AdbRunEnd, end);
        QFETCH(QString, output);
        QFETCH(QString, failureText);
        // The wake comes before the run, so the stop row needs neither a second thread nor a
        // delay.
        Pipe stop;
        if (stopAsked)
            stop.wake();
        const AdbRun run = runAdb(program.toStdString(), { "-c", script.toStdString() },
            std::chrono::milliseconds(timeLimitMs), stop.readEnd());
        QCOMPARE(run.end, end);
        QCOMPARE(QString::fromStdString(run.output), output);
        QCOMPARE(QString::fromStdString(run.failureText()), failureText);
        // Ending by itself is not enough: "exit 3" also gives exited, yet must not count as
        // success.
        QCOMPARE(run.succeeded(), end == AdbRunEnd::exited && failureText == u"exit code 0");
    }

    // The first adb of a session starts adb's server, which keeps adb's output open after adb
    // itself has exited: the run ends with adb, well before its time limit.
    void runAdbEndsWhileItsServerHoldsTheOutput()
    {
        // The background sleep inherits the shell's stdout and holds it open for 300 s. A runner
        // that waited for end of file would reach the 60 s limit and report timedOut.
        const AdbRun run = runAdb("sh", { "-c", "sleep 300 & echo $!" }, 60s);
        QCOMPARE(run.end, AdbRunEnd::exited);
        QCOMPARE(run.exitCode, 0);
        const pid_t server = std::stoi(run.output);
        // Signal 0 sends nothing and just tests that the process exists: the run must have left
        // the server alive.
        QCOMPARE(::kill(server, 0), 0);
        ::kill(server, SIGKILL);
    }
};

QTEST_GUILESS_MAIN(TestLocalServerAdb)
#include "test_local_server_adb.moc"
