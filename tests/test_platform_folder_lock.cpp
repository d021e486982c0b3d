/*
 * Checks that a folder lock excludes a second holder, names the one it has, and can be waited for.
 * Most tests lock the same temporary folder, taking the lock with tryTake() or lockFolder() and
 * letting it go when a local goes out of scope, so each test finds the folder free. The waiting
 * tests get their results through callbacks and pass them to the test by atomics and a mutex.
 * QtTest runs the slots in the order they are declared, and the test that starts a child process
 * has to stay last.
 */
#include <atomic>
#include <mutex>
#include <optional>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "platform_folder_lock.h"
#include "test_support.h"

using vyr::FolderLock;
using vyr::FolderLockHolder;
using Kind = vyr::FolderLockHolder::Kind;
using namespace Qt::Literals::StringLiterals;

// Lets a FolderLockHolder be stored in a QVariant, which the data table of inUseTexts() needs for
// its "holder" column.
Q_DECLARE_METATYPE(FolderLockHolder)

// The lock on an output folder: one holder at a time, also within one process; the holder is
// named; no child keeps it; a waiter takes it as soon as it is free and stops when dropped.
class TestPlatformFolderLock : public QObject
{
    Q_OBJECT

private:
    // Made once and shared by the tests of this object. A lock kept in a member instead of a local
    // would stay held into the next test.
    QTemporaryDir _dir;

    std::string folder() const { return _dir.path().toStdString(); }

private slots:
    void oneHolderAtATime()
    {
        // tryTake() has three outcomes: a lock, an empty optional when the folder is already held,
        // and an exception when it cannot be locked at all, as for a missing folder.
        std::optional<FolderLock> first = FolderLock::tryTake(folder());
        QVERIFY(first && first->held());
        QCOMPARE(first->folder(), folder());
        // The second attempt comes from the same process and must still fail, so the lock cannot
        // be one that only tells processes apart.
        QVERIFY(!FolderLock::tryTake(folder()));
        first->release();
        // After release() the object lives on but holds nothing, and the folder can be taken again
        // while it still exists.
        QVERIFY(!first->held());
        std::optional<FolderLock> second = FolderLock::tryTake(folder());
        QVERIFY(second && second->held());
        // Dropping a lock releases it too.
        second.reset();
        // The lock taken here is a temporary and is released again at the end of the statement.
        QVERIFY(FolderLock::tryTake(folder()));
    }

    // The lock is on the folder itself: its entries are not touched and nothing lies beside it.
    void leavesNoFileInTheFolderOrBesideIt()
    {
        // The output folder sits inside a parent of its own, so that a lock file placed next to it
        // would be seen as well.
        QTemporaryDir parent;
        const std::string output = parent.filePath(QStringLiteral("out")).toStdString();
        vyr::test::writeTextFile(output + "/systems.json", "{}");
        // Hidden entries are asked for because a lock file would probably have a name starting
        // with a dot. The lists also hold "." and "..", which does no harm as they are only
        // compared with each other.
        const QStringList before = QDir(parent.path()).entryList(QDir::AllEntries | QDir::Hidden);
        const QStringList inside
            = QDir(QString::fromStdString(output)).entryList(QDir::AllEntries | QDir::Hidden);
        {
            const FolderLock lock = vyr::lockFolder(output, "The output folder");
            QVERIFY(lock.held());
            QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::Hidden), before);
            QCOMPARE(
                QDir(QString::fromStdString(output)).entryList(QDir::AllEntries | QDir::Hidden),
                inside);
        }
        // Releasing must not leave anything behind either.
        QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::Hidden), before);
    }

    void aMissingFolderCannotBeLocked()
    {
        const std::string missing = folder() + "/missing";
        QCOMPARE(vyr::test::errorOf([&] { FolderLock::tryTake(missing); }),
            QString::fromStdString("cannot lock " + missing + ": No such file or directory"));
    }

    // The holder here is this test, which is none of the tool's programs.
    void theHolderIsNamedWithItsPid()
    {
        const std::optional<FolderLock> held = FolderLock::tryTake(folder());
        QVERIFY(held);
        const FolderLockHolder holder = vyr::folderLockHolder(folder());
        // Where the system cannot tell who holds a lock, the holder is the default one, without
        // kind or pid. The lock itself works the same there.
        const FolderLockHolder expected = vyr::folderLockHoldersKnown()
            ? FolderLockHolder { Kind::otherProgram, ::getpid() }
            : FolderLockHolder {};
        QCOMPARE(holder, expected);
        // lockFolder() is the throwing form: where tryTake() returns empty, it throws FolderInUse.
        // The error carries the holder, and its text is what folderInUseText() builds from the
        // name passed in, the holder and the closing "then build again".
        try {
            vyr::lockFolder(folder(), "The dev output folder");
            QFAIL("the folder was locked twice");
        } catch (const vyr::FolderInUse &error) {
            QCOMPARE(error.holder(), expected);
            QCOMPARE(QString::fromUtf8(error.what()),
                QString::fromStdString(
                    vyr::folderInUseText("The dev output folder", expected, "then build again")));
        }
    }

    void nobodyHoldsAFreeFolder()
    {
        // A free folder gives the same default value as a holder that cannot be named, so this
        // result alone does not prove that the folder is free.
        QCOMPARE(vyr::folderLockHolder(folder()), FolderLockHolder {});
    }

    void inUseTexts_data()
    {
        QTest::addColumn<FolderLockHolder>("holder");
        QTest::addColumn<QString>("text");
        // The advice depends on the kind, as each holder is ended in a different way. The last
        // row, with no holder known, leaves out the pid and covers both a command and the window.
        QTest::newRow("vyrkeep dev") << FolderLockHolder { Kind::devCommand, 4242 }
                                     << QStringLiteral("The dev output folder is in use by vyrkeep "
                                                       "dev (pid 4242): stop it, or close its "
                                                       "window, then build again");
        QTest::newRow("vyrkeep build")
            << FolderLockHolder { Kind::buildCommand, 7 }
            << QStringLiteral("The dev output folder is in use by vyrkeep build (pid 7): let it "
                              "end, or stop it, then build again");
        QTest::newRow("the window")
            << FolderLockHolder { Kind::window, 99 }
            << QStringLiteral("The dev output folder is in use by the Vyrkeep Dev Tool window "
                              "(pid 99): close that window, then build again");
        QTest::newRow("another program")
            << FolderLockHolder { Kind::otherProgram, 5 }
            << QStringLiteral("The dev output folder is in use by another program (pid 5): stop "
                              "it, then build again");
        QTest::newRow("not told")
            << FolderLockHolder {}
            << QStringLiteral("The dev output folder is in use by another vyrkeep or Vyrkeep Dev "
                              "Tool window: stop it, or close its window, then build again");
    }

    void inUseTexts()
    {
        QFETCH(FolderLockHolder, holder);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(
                     vyr::folderInUseText("The dev output folder", holder, "then build again")),
            text);
    }

    void kindsOfCommandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Carried as an int because the enum itself is not declared as a metatype; the test casts
        // the result the same way before comparing.
        QTest::addColumn<int>("kind");
        QTest::newRow("vyrkeep dev") << QStringList { u"/usr/bin/vyrkeep"_s, u"dev"_s,
            u"--no-serve"_s } << int(Kind::devCommand);
        QTest::newRow("vyrkeep build") << QStringList { u"./vyrkeep"_s, u"build"_s, u"in"_s,
            u"out"_s } << int(Kind::buildCommand);
        // Only the argument right after the program counts: "dev" is what gets served here, not
        // the command.
        QTest::newRow("vyrkeep serve")
            << QStringList { u"vyrkeep"_s, u"serve"_s, u"dev"_s } << int(Kind::otherProgram);
        QTest::newRow("the window")
            << QStringList { u"/opt/bin/vyrkeep-dev-tool"_s } << int(Kind::window);
        // The file name must match as a whole. A test for the ending alone would take "myvyrkeep"
        // for the tool.
        QTest::newRow("a look-alike")
            << QStringList { u"/bin/myvyrkeep"_s, u"dev"_s } << int(Kind::otherProgram);
        // An empty list must be accepted, so neither the program nor its first argument may be
        // read without checking the length.
        QTest::newRow("no command line") << QStringList {} << int(Kind::otherProgram);
    }

    void kindsOfCommandLines()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, kind);
        std::vector<std::string> list;
        for (const QString &argument : arguments)
            list.push_back(argument.toStdString());
        QCOMPARE(int(vyr::holderKindOfCommandLine(list)), kind);
    }

    void aWaitTakesTheLockOnceItIsFree()
    {
        std::optional<FolderLock> held = FolderLock::tryTake(folder());
        QVERIFY(held);
        // Declared before the wait, as are the other variables its callbacks use. Locals are
        // destroyed in reverse order, so the wait is gone before anything it could still write to.
        std::mutex mutex;
        std::optional<FolderLock> taken;
        std::atomic<bool> done = false;
        std::atomic<bool> failed = false;
        vyr::FolderLockWait wait(
            folder(),
            [&](FolderLock lock) {
                std::lock_guard guard(mutex);
                // The lock arrives by value and has to be moved somewhere that outlives the
                // callback, or it would be released at once. "done" is set after it, so whoever
                // sees the flag finds the lock in place.
                taken = std::move(lock);
                done = true;
            },
            [&](const std::string &) { failed = true; });
        // It tries five times a second: a few tries find the folder held.
        QTest::qWait(500);
        QVERIFY(!done);
        held.reset();
        // Polls until the flag is set, for at most five seconds; it normally ends soon after the
        // release.
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QVERIFY(!failed);
        std::lock_guard guard(mutex);
        QVERIFY(taken && taken->held());
        // The lock handed to the callback is a real one: it keeps others out as long as "taken"
        // holds it.
        QVERIFY(!FolderLock::tryTake(folder()));
    }

    void aDroppedWaitStopsAtOnce()
    {
        std::optional<FolderLock> held = FolderLock::tryTake(folder());
        QVERIFY(held);
        std::atomic<bool> taken = false;
        {
            // The wait lives only in this block, and the folder is held throughout, so it can
            // never succeed before it is dropped.
            vyr::FolderLockWait wait(
                folder(), [&](FolderLock) { taken = true; }, [](const std::string &) {});
            QTest::qWait(50);
        }
        // Freed only after the wait is gone. A wait still running could now take the folder, which
        // the two checks below would show.
        held.reset();
        QVERIFY(!taken);
        QVERIFY(FolderLock::tryTake(folder()));
    }

    void aWaitForAFolderThatGoesFails()
    {
        // A parent of its own, because the locked folder is deleted during the test and the shared
        // one must survive.
        QTemporaryDir parent;
        const std::string output = parent.filePath(QStringLiteral("out")).toStdString();
        vyr::makeFolder(output);
        std::optional<FolderLock> held = FolderLock::tryTake(output);
        QVERIFY(held);
        std::mutex mutex;
        std::string failure;
        std::atomic<bool> failed = false;
        vyr::FolderLockWait wait(
            output, [](FolderLock) {},
            [&](const std::string &error) {
                std::lock_guard guard(mutex);
                failure = error;
                failed = true;
            });
        // The folder is removed before its lock is released. The other way round, there would be a
        // moment when it is both present and free, and the wait could take it instead of failing.
        vyr::removeTree(output);
        held.reset();
        QTRY_VERIFY_WITH_TIMEOUT(failed, 5000);
        // The text is written under the mutex before the flag is set, so it is complete by the
        // time it is read here.
        std::lock_guard guard(mutex);
        QCOMPARE(QString::fromStdString(failure),
            QString::fromStdString("cannot lock " + output + ": No such file or directory"));
    }

    // A child started while the lock is held (adb, an editor, a browser) must not keep the
    // folder locked once the tool lets go of it. Last: the thread sanitizer lets no thread start
    // after QProcess has forked.
    void childrenDoNotInheritTheLock()
    {
        std::optional<FolderLock> held = FolderLock::tryTake(folder());
        QVERIFY(held);
        QProcess child;
        // The child only has to outlive the check; it is killed long before the 30 seconds are
        // over.
        child.start(QStringLiteral("sleep"), { QStringLiteral("30") });
        // The child must be running before the lock is dropped, otherwise there would be nothing
        // that could have kept it.
        QVERIFY(child.waitForStarted());
        held.reset();
        // The result is stored and checked last, because a failing QVERIFY returns at once and
        // would skip the kill and the wait for the child's end.
        const bool free = FolderLock::tryTake(folder()).has_value();
        child.kill();
        child.waitForFinished();
        QVERIFY(free);
    }
};

// A main() with a QCoreApplication, which gives QProcess and the timed waits the event handling
// they need without a display.
QTEST_GUILESS_MAIN(TestPlatformFolderLock)
#include "test_platform_folder_lock.moc"
