/*
 * Tests shell word splitting and quoting, building of privileged commands, child processes, the
 * shell runner and the wake pipe, mostly against real programs rather than fakes. Slots ending in
 * _data supply rows that Qt Test feeds, one run per row, to the slot of the same name without the
 * suffix. Expected failures go through test::errorOf, so the exact message can be compared as
 * text. Tests that could hang carry a deadline or clean up the long sleeps they start. The scripts
 * need a POSIX sh, and the descriptor listing also needs /proc.
 */
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QtTest>

#include "platform.h"
#include "platform_process.h"
#include "test_device_fakes.h"
#include "test_support.h"

using namespace vyr;
using namespace Qt::StringLiterals;

using Words = std::vector<std::string>;
// Registering the vector type lets a test column store it in a QVariant and QFETCH take it out
// again.
Q_DECLARE_METATYPE(Words)

namespace {

std::string cwd()
{
    return std::filesystem::current_path().string();
}

} // namespace

class TestPlatformProcess : public QObject
{
    Q_OBJECT

private slots:
    void splitShellWords_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<Words>("words");
        QTest::newRow("blanks") << "  a \t b\nc  " << Words { "a", "b", "c" };
        // Nothing is special between single quotes: '\n' stays a backslash and an n. In 'it''s'
        // the middle two quotes close one part and open the next, so the parts join to its.
        QTest::newRow("single quotes")
            << R"('a b' 'it''s' '\n' '"')" << Words { "a b", "its", "\\n", "\"" };
        // Within double quotes a backslash disappears only before a character it can escape, here
        // the quote, the backslash and the dollar sign. Before n it stays, so "\n" gives two
        // characters, not a newline.
        QTest::newRow("double quotes") << R"("a b" "x\"y" "\\" "\$" "\n" "'")"
                                       << Words { "a b", "x\"y", "\\", "$", "\\n", "'" };
        // Outside quotes the backslash goes and the next character is taken literally, whatever it
        // is: \a gives a, and an escaped blank does not end the word.
        QTest::newRow("backslash outside quotes")
            << R"(a\ b \' \\ \a)" << Words { "a b", "'", "\\", "a" };
        // A quote starts a word even when nothing is inside it, so '' must yield an empty
        // argument, whereas blanks alone yield no word.
        QTest::newRow("empty quotes are words") << R"('' "" x'')" << Words { "", "", "x" };
        QTest::newRow("adjacent parts join") << R"(a'b'"c"\d)" << Words { "abcd" };
        // Characters a shell would act on stay plain text. Since ; and | do not split either,
        // a;b|c is a single word.
        QTest::newRow("no expansion") << R"($HOME *.json ~ `id` $(id) a;b|c)"
                                      << Words { "$HOME", "*.json", "~", "`id`", "$(id)", "a;b|c" };
        QTest::newRow("empty line") << "   " << Words {};
    }

    void splitShellWords()
    {
        QFETCH(QString, line);
        QFETCH(Words, words);
        QCOMPARE(vyr::splitShellWords(line.toStdString()), words);
    }

    void splitShellWordsRefusesUnterminatedQuotes_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("message");
        QTest::newRow("single") << "a 'b"
                                << "cannot split command line a 'b: unterminated single quote";
        // Unescaped, this line is a "b\" and its last quote is escaped, so it does not close the
        // string.
        QTest::newRow("double") << "a \"b\\\""
                                << "cannot split command line a \"b\\\": unterminated double quote";
        QTest::newRow("backslash") << "a \\"
                                   << "cannot split command line a \\: unterminated backslash";
    }

    void splitShellWordsRefusesUnterminatedQuotes()
    {
        QFETCH(QString, line);
        QFETCH(QString, message);
        QCOMPARE(test::errorOf([&] { vyr::splitShellWords(line.toStdString()); }), message);
    }

    // The real shell is the judge: every quoted word must come back unchanged from /bin/sh,
    // and from the runner's own splitting.
    void quotedWordsSurviveTheShell()
    {
        const Words words { "plain", "", "a b", "it's", "\"q\"", "back\\slash", "$HOME", "*",
            "`id`", "new\nline", "tcp:9090", "sdk=1/adb", "ü" };
        const std::string line = joinShellWords(words);
        QCOMPARE(vyr::splitShellWords(line), words);
        // The shell prints each argument followed by a NUL byte. A newline could not serve as
        // separator because one of the words contains one, and the NUL also keeps the empty word
        // visible.
        std::string script = "set -- " + line + "; for w in \"$@\"; do printf '%s\\0' \"$w\"; done";
        const ProcessResult echoed = runProcess("/bin/sh", { "-c", script });
        std::string expected;
        for (const std::string &word : words)
            expected += word + std::string(1, '\0');
        QCOMPARE(echoed.standardOutput, expected);
        QCOMPARE(quoteShellWord("plain/path:9090"), std::string("plain/path:9090"));
        // A single quote cannot be escaped inside single quotes, so the quoted part is closed, \'
        // is added outside it, and a new part is opened.
        QCOMPARE(singleQuoteShellWord("it's"), std::string("'it'\\''s'"));
    }

    void appleScript_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("script");
        QTest::newRow("plain") << "'/sdk/adb' reverse tcp:9090 tcp:9090"
                               << "do shell script \"'/sdk/adb' reverse tcp:9090 tcp:9090\" with "
                                  "administrator privileges";
        // The command lands inside a double-quoted AppleScript string, so double quotes and
        // backslashes each gain a backslash, as in \c becoming \\c. Single quotes belong to the
        // shell and pass through untouched.
        QTest::newRow("quotes and backslashes")
            << R"('/a "b" \c/adb' x)"
            << R"(do shell script "'/a \"b\" \\c/adb' x" with administrator privileges)";
    }

    void appleScript()
    {
        QFETCH(QString, command);
        QFETCH(QString, script);
        QCOMPARE(
            QString::fromStdString(buildAdministratorAppleScript(command.toStdString())), script);
    }

    void elevatedCommandPerPlatform()
    {
        const std::string command = "'adb' reverse tcp:9090 tcp:9090";
        // The first flag selects osascript. With it off, the second flag decides between running
        // the command directly through /bin/sh and putting pkexec in front of the same call.
        QCOMPARE(elevatedCommand(command, { true, true }),
            (Words { "osascript", "-e", buildAdministratorAppleScript(command) }));
        QCOMPARE(elevatedCommand(command, { false, true }), (Words { "/bin/sh", "-c", command }));
        QCOMPARE(elevatedCommand(command, { false, false }),
            (Words { "pkexec", "/bin/sh", "-c", command }));
    }

    void runProcessCollectsOutputAndExitCode()
    {
        // With sh -c, the argument after the script becomes $0, so the third word has no effect on
        // the output.
        const ProcessResult result
            = runProcess("sh", { "-c", "printf 'out'; printf 'err\\n' >&2; exit 7", "ignored" });
        QCOMPARE(result.exitCode, 7);
        QCOMPARE(result.standardOutput, std::string("out"));
        QCOMPARE(result.standardError, std::string("err\n"));
        QCOMPARE(test::errorOf([] { runProcess("vyr-no-such-program", {}); }),
            u"cannot start vyr-no-such-program: No such file or directory"_s);
    }

    // adb may leave a server running that still holds the output pipes: the run must end with
    // the child, not with the grandchild.
    void runProcessReturnsWhileAGrandchildHoldsThePipes()
    {
        // The background sleep inherits the shell's standard output, so a reader waiting for end
        // of file would be stuck for 300 seconds. The shell prints the pid of the sleep, the only
        // handle the test has on it.
        const ProcessResult result = runProcess("sh", { "-c", "sleep 300 & echo $!" });
        QCOMPARE(result.exitCode, 0);
        const pid_t grandchild = std::stoi(result.standardOutput);
        // Signal 0 delivers nothing and only checks that the process exists. This proves the run
        // returned while the sleep was still alive; the real kill then keeps it from outliving the
        // test.
        QCOMPARE(::kill(grandchild, 0), 0);
        ::kill(grandchild, SIGKILL);
    }

    // A followed child is read as it writes, and counts as finished once it has exited and been
    // reaped, even while a grandchild still holds its pipes.
    void childProcessFollowedToItsEnd_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errorOutput");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("writes in pieces, then exits")
            << "printf a; sleep 0.05; printf b; printf e >&2; exit 3"
            << "ab"
            << "e" << 3;
        // The pid goes to standard error so that standard output stays predictable. It cannot be
        // known in advance, so @pid marks the row for separate treatment in the test.
        QTest::newRow("a grandchild holds the pipes") << "sleep 300 & echo $! >&2; printf done"
                                                      << "done"
                                                      << "@pid" << 0;
    }

    void childProcessFollowedToItsEnd()
    {
        QFETCH(QString, script);
        QFETCH(QString, output);
        QFETCH(QString, errorOutput);
        QFETCH(int, exitCode);
        ChildProcess child("sh", { "-c", script.toStdString() });
        std::string collected;
        // If the child is never seen to finish, the loop gives up after ten seconds and the check
        // of finished() below fails instead of hanging the test.
        QDeadlineTimer deadline(10000);
        while (!child.finished() && !deadline.hasExpired()) {
            // The poll set is rebuilt from the child on each pass. Its timeout drops from 1000 to
            // 50 ms when the child says its exit has to be polled for, and a timeout is harmless
            // because reading is tried anyway.
            std::vector<pollfd> fds;
            for (const int fd : child.descriptors())
                fds.push_back({ fd, POLLIN, 0 });
            ::poll(fds.data(), fds.size(), child.exitNeedsPolling() ? 50 : 1000);
            child.readAvailable();
            // Output is appended on each pass, so takeOutput() must hand over a piece once only: a
            // and b, written 50 ms apart, have to add up to ab.
            collected += child.takeOutput();
        }
        QVERIFY(child.finished());
        QCOMPARE(QString::fromStdString(collected), output);
        QCOMPARE(child.exitCode(), exitCode);
        if (errorOutput == u"@pid") {
            const pid_t grandchild = std::stoi(child.errorOutput());
            QCOMPARE(::kill(grandchild, 0), 0);
            ::kill(grandchild, SIGKILL);
        } else {
            QCOMPARE(QString::fromStdString(child.errorOutput()), errorOutput);
        }
    }

    // terminate() asks first and kills a child that does not listen; either way it is reaped.
    void childProcessTerminated_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("exitCode");
        // exec replaces the shell with sleep, so the signal reaches the sleeping process itself
        // and no orphan is left. Death by a signal is reported as 128 plus its number, for SIGTERM
        // 128 + 15 = 143.
        QTest::newRow("ends on SIGTERM") << "echo ready; exec sleep 300" << 128 + SIGTERM;
        // The empty trap makes the shell ignore SIGTERM, so only SIGKILL can end the loop. The
        // short sleeps mean that a leftover one is gone within moments.
        QTest::newRow("ignores SIGTERM")
            << "trap '' TERM; echo ready; while :; do sleep 0.01; done" << 128 + SIGKILL;
    }

    void childProcessTerminated()
    {
        QFETCH(QString, script);
        QFETCH(int, exitCode);
        ChildProcess child("sh", { "-c", script.toStdString() });
        // Once it says it is ready, its trap is set.
        std::string said;
        QDeadlineTimer deadline(10000);
        while (said != "ready\n" && !deadline.hasExpired()) {
            pollfd out { child.descriptors().front(), POLLIN, 0 };
            ::poll(&out, 1, 100);
            child.readAvailable();
            said += child.takeOutput();
        }
        QCOMPARE(said, std::string("ready\n"));
        // The child gets 200 ms to end by itself. The row that ignores SIGTERM has to use up this
        // time before it is killed.
        child.terminate(std::chrono::milliseconds(200));
        child.readAvailable();
        QVERIFY(child.finished());
        QCOMPARE(child.exitCode(), exitCode);
        QCOMPARE(test::errorOf([] { ChildProcess("vyr-no-such-program", {}); }),
            u"cannot start vyr-no-such-program: No such file or directory"_s);
    }

    void shellRunnerEchoesPassesThroughAndFails()
    {
        // The runner echoes the words as it quotes them itself. This line is already in that form,
        // so echo and error message can be compared with it unchanged.
        const std::string line = "sh -c 'echo out; echo err >&2; exit 3'";
        test::CapturedOutput output;
        const std::string error = test::errorOf([&] { shellRunner().run(line); }).toStdString();
        QCOMPARE(output.standardOutput(), "$ " + line + "\nout\n");
        QCOMPARE(output.standardError(), std::string("err\n"));
        QCOMPARE(
            error, "command failed: " + line + ": exit code 3 (working directory " + cwd() + ")");

        // Unchecked, the failed run comes back with what it wrote, and the text run would throw.
        test::CapturedOutput unchecked;
        const ProcessResult failed = shellRunner().run(line, /*checkExitCode=*/false);
        QCOMPARE(failed.exitCode, 3);
        QCOMPARE(failed.standardError, std::string("err\n"));
        QCOMPARE(unchecked.standardOutput(), "$ " + line + "\nout\n");
        // The failure text can be had without throwing, and must match the message of the checked
        // run above word for word.
        QCOMPARE(ShellRunner::exitCodeFailure(line, 3), error);

        test::CapturedOutput quiet;
        const ProcessResult ok = shellRunner().run("printf \"%s\" 'a b'");
        QCOMPARE(ok.standardOutput, std::string("a b"));
        // The echo is rebuilt from the split words: "%s" needs no quotes and loses them, while 'a
        // b' keeps its own. The program's output follows with no newline added.
        QCOMPARE(quiet.standardOutput(), std::string("$ printf %s 'a b'\na b"));
    }

    void shellRunnerReportsAProgramThatCannotStart()
    {
        test::CapturedOutput output;
        const std::string error
            = test::errorOf([] { shellRunner().run("vyr-no-such-program 'x y'"); }).toStdString();
        QCOMPARE(error,
            "command failed: vyr-no-such-program 'x y': cannot start vyr-no-such-program: No such "
            "file or directory (working directory "
                + cwd() + ")");
        // The hint about PATH is printed to standard error and is not part of the thrown message.
        QVERIFY(output.standardError().find("PATH") != std::string::npos);
    }

    // Neither end of a pipe reaches a child started while it is open, in either mode; a
    // non-blocking pipe reads empty instead of waiting; a wake is seen by the waiter.
    void pipeStaysOutOfChildren_data()
    {
        QTest::addColumn<bool>("nonBlocking");
        QTest::newRow("blocking") << false;
        QTest::newRow("non-blocking") << true;
    }

    void pipeStaysOutOfChildren()
    {
        QFETCH(bool, nonBlocking);
        Pipe pipe(nonBlocking ? Pipe::Mode::nonBlocking : Pipe::Mode::blocking);
        // cd, echo and the wildcard are handled within the shell, so the names listed are the
        // descriptors of the child itself.
        const ProcessResult listing = runProcess("sh", { "-c", "cd /proc/$$/fd && echo *" });
        QCOMPARE(listing.exitCode, 0);
        const QStringList inherited
            = QString::fromStdString(listing.standardOutput).simplified().split(u' ');
        // Standard error is known to be open in the child. Finding it proves that the listing
        // worked; an empty one would pass the two absence checks below.
        QVERIFY2(inherited.contains(u"2"), listing.standardOutput.c_str());
        QVERIFY(!inherited.contains(QString::number(pipe.readEnd())));
        QVERIFY(!inherited.contains(QString::number(pipe.writeEnd())));
        for (const int end : { pipe.readEnd(), pipe.writeEnd() })
            QCOMPARE((::fcntl(end, F_GETFL) & O_NONBLOCK) != 0, nonBlocking);

        const auto now = std::chrono::steady_clock::now();
        // The deadline is already reached, so this asks for the current state without waiting:
        // nothing has been written, hence no stop.
        QVERIFY(!waitForReadable({}, now, pipe.readEnd()));
        pipe.wake();
        // Waiting does not consume the wake byte, which is why the next wait and the read after it
        // still find it.
        QVERIFY(waitForReadable({}, now + std::chrono::seconds(10), pipe.readEnd()));
        // A readable descriptor that is not the stop descriptor ends the wait without a stop.
        QVERIFY(!waitForReadable({ pipe.readEnd() }, now + std::chrono::seconds(10)));
        char byte = 0;
        QCOMPARE(::read(pipe.readEnd(), &byte, 1), ssize_t(1));
        // A single wake leaves a single byte. This second read is made only in non-blocking mode,
        // because on an empty blocking pipe whose write end is still open it would never return.
        if (nonBlocking)
            QCOMPARE(::read(pipe.readEnd(), &byte, 1), ssize_t(-1));
    }

    // A second run waits for the first: the children's shared lock folder is never taken twice.
    void shellRunnerRunsOneAtATime()
    {
        QTemporaryDir dir;
        const std::string lock = dir.filePath(QStringLiteral("lock")).toStdString();
        // mkdir fails if the folder exists, so overlapping runs would make one command exit with
        // an error. The sleep keeps the folder in place long enough for an overlap to show.
        // Quoting turns the whole script into the one word that sh -c expects.
        const std::string line
            = "sh -c " + singleQuoteShellWord("mkdir " + lock + " && sleep 0.2 && rmdir " + lock);
        test::CapturedOutput output;
        QString first;
        QString second;
        // Each run's error is caught within its own thread, since an exception leaving a
        // std::thread ends the program.
        std::thread other([&] { first = test::errorOf([&] { shellRunner().run(line); }); });
        second = test::errorOf([&] { shellRunner().run(line); });
        // Joining comes before the comparisons: it makes first safe to read, and a failed QCOMPARE
        // returns at once, which would destroy a thread that is still joinable.
        other.join();
        QCOMPARE(first, test::noError);
        QCOMPARE(second, test::noError);
    }
};

// The tests need no display, so a main function without a GUI application is enough. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestPlatformProcess)
#include "test_platform_process.moc"
