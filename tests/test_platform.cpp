/*
 * Checks the platform layer on a real file system: joining paths, replacing files whole, closing
 * descriptors, listing folders, reading errors and checking text. Tests that write files do so
 * under a QTemporaryDir local to the test, so none depends on what another left. The replacement
 * tests share one pattern: put something at or above the target, write by one or more WriteWay
 * values, then compare the error text, the old content and the folder's entries. ScratchMount
 * supplies, on Linux, the full or read-only file system that a plain folder cannot imitate.
 * Failure messages are compared word for word, system reason included, so rewording an error
 * breaks tests here.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include "platform.h"
#include "platform_text.h"
#include "test_support.h"

using namespace vyr;
using namespace Qt::Literals::StringLiterals;
using vyr::test::writeTextFile;

namespace {

// The names in `folder`, sorted: what a failure must leave (no temporary beside them).
std::set<std::string> entriesOf(const std::string &folder)
{
    // A set makes the comparison independent of the order in which the folder is read. The names
    // can be moved out because the list is a temporary that ends with the loop.
    std::set<std::string> names;
    for (FolderEntry &entry : listFolder(folder))
        names.insert(std::move(entry.name));
    return names;
}

// The three ways into the one replacement: the plain write, and a pending file committed with
// and without the hint that its target is new.
enum class WriteWay { Atomically, Pending, PendingLikelyNew };

// Errors pass through to the caller, which is how the failure tests see them. The PendingFile is a
// temporary living to the end of its statement: when commit() throws, its destructor still runs,
// and the callers then check that no temporary file is left.
void writeBy(WriteWay way, const std::string &target, std::string_view bytes)
{
    if (way == WriteWay::Atomically)
        writeFileAtomically(target, bytes);
    else
        PendingFile(target, bytes).commit(way == WriteWay::PendingLikelyNew);
}

// The loops over the ways run from this list, so a new WriteWay is tested only once it is added
// here. writeBy() would treat it as a plain commit and nameOf() as "commit(true)" until they know
// it too.
const WriteWay everyWay[] = { WriteWay::Atomically, WriteWay::Pending, WriteWay::PendingLikelyNew };

// Tells which way failed. The ways are looped over inside one test rather than being data rows, so
// QtTest's own output would not say.
const char *nameOf(WriteWay way)
{
    return way == WriteWay::Atomically ? "writeFileAtomically"
        : way == WriteWay::Pending     ? "commit()"
                                       : "commit(true)";
}

#ifdef __linux__
// A tmpfs of its own for a test, in a mount namespace of this process only, so that nothing
// outside sees it; unmounted when dropped. `why()` says what failed when it could not be made.
class ScratchMount
{
public:
    // The folder must exist already, since it is the mount point; what it held before is hidden
    // until the unmount. The options go to tmpfs as they are, such as "size=64k,mode=0755".
    // Failure does not throw: the caller must ask mounted() before it relies on the mount.
    ScratchMount(const std::string &folder, const char *options) : _folder(folder)
    {
        // Being static, this runs once per process, and later mounts reuse both the namespace and
        // the outcome, a failure included. The new namespace starts with copies of the old mounts,
        // which may still pass changes back; marking everything below "/" private stops that, so
        // it must come before the first tmpfs. The result is 0, or the errno of whichever of the
        // two calls failed.
        static const int unshared = ::unshare(CLONE_NEWNS) == 0
                && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            ? 0
            : errno;
        // Without a private namespace nothing may be mounted, as the tmpfs would show up for the
        // whole system.
        if (unshared != 0) {
            _why = std::string("no mount namespace: ") + std::strerror(unshared);
            return;
        }
        if (::mount("vyr-test", folder.c_str(), "tmpfs", 0, options) != 0) {
            _why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        _mounted = true;
    }
    ~ScratchMount()
    {
        // Only a mount made here is undone. MNT_DETACH takes the file system out of the tree at
        // once even if something still has a file open in it, where a plain unmount would fail as
        // busy.
        if (_mounted)
            ::umount2(_folder.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same folder a second time.
    ScratchMount(const ScratchMount &) = delete;
    ScratchMount &operator=(const ScratchMount &) = delete;

    bool mounted() const { return _mounted; }
    const std::string &why() const { return _why; }
    // Remounts in place, so files already written stay readable. Whatever the test needs in the
    // folder must be written before this call.
    bool makeReadOnly()
    {
        return ::mount(nullptr, _folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string _folder;
    // Stays empty when the mount succeeded.
    std::string _why;
    bool _mounted = false;
};
#endif

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data fills a table instead,
// and the slot of the same name without the ending runs once per row, reading the columns with
// QFETCH.
class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void joinPath_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("joined");
        QTest::newRow("plain") << "/a"
                               << "b"
                               << "/a/b";
        QTest::newRow("trailing separator") << "/a/"
                                            << "b"
                                            << "/a/b";
        QTest::newRow("both separators") << "/a/"
                                         << "/b"
                                         << "/a/b";
        // No separator is added to an empty base: "b" must stay relative and not become "/b".
        QTest::newRow("empty base") << ""
                                    << "b"
                                    << "b";
    }

    void joinPath()
    {
        QFETCH(QString, base);
        QFETCH(QString, name);
        QFETCH(QString, joined);
        // The qualification is needed: inside the class, joinPath alone names this test slot and
        // hides the function.
        QCOMPARE(
            QString::fromStdString(vyr::joinPath(base.toStdString(), name.toStdString())), joined);
    }

    void atomicWriteReplacesAndCreatesParents()
    {
        QTemporaryDir dir;
        const std::string path = dir.filePath(QStringLiteral("a/b/c.txt")).toStdString();
        // The first write has to make a and a/b, the second finds both the folders and an older
        // file in place.
        writeFileAtomically(path, "first");
        writeFileAtomically(path, "second, longer");
        QCOMPARE(readFile(path), std::string("second, longer"));
        // Nothing but the target is left in the folder: the temporary was renamed.
        int entries = 0;
        for ([[maybe_unused]] const auto &entry :
            std::filesystem::directory_iterator(dir.filePath(QStringLiteral("a/b")).toStdString()))
            ++entries;
        // The iterator leaves out "." and "..", so one entry means c.txt alone.
        QCOMPARE(entries, 1);
    }

    void failedWriteLeavesNoTemporaryBehind()
    {
        // The target is a non-empty folder, so the final rename fails after the data was written.
        QTemporaryDir dir;
        const std::string target = dir.filePath(QStringLiteral("target")).toStdString();
        // This write makes "target" a folder by creating it as the parent of kept.txt.
        writeFileAtomically(target + "/kept.txt", "kept");
        QVERIFY_THROWS_EXCEPTION(Error, writeFileAtomically(target, "lost"));
        QCOMPARE(readFile(target + "/kept.txt"), std::string("kept"));
        int entries = 0;
        for ([[maybe_unused]] const auto &entry :
            std::filesystem::directory_iterator(dir.path().toStdString()))
            ++entries;
        // The count is taken in the parent of the target, where "target" itself is the one entry.
        // A temporary left beside it would make two.
        QCOMPARE(entries, 1);
    }

    void replaceCreatesOrReplaces_data()
    {
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<bool>("likelyNew");
        QTest::newRow("new target") << false << false;
        QTest::newRow("new target, hinted") << false << true;
        QTest::newRow("existing target") << true << false;
        // The hint is wrong here: the target is still replaced.
        QTest::newRow("existing target, hinted") << true << true;
    }

    void replaceCreatesOrReplaces()
    {
        QFETCH(bool, targetExists);
        QFETCH(bool, likelyNew);
        QTemporaryDir dir;
        const std::string target = dir.filePath(QStringLiteral("doc.json")).toStdString();
        if (targetExists)
            writeTextFile(target, "previous, longer");
        // The new content is shorter than the old on purpose. Overwriting in place without
        // truncating would leave "nextious, longer", which the comparison after the commit would
        // catch.
        PendingFile file(target, "next");
        QVERIFY(file.pending());
        QCOMPARE(file.size(), std::uint64_t(4));
        // Nothing shows at the target before the commit.
        if (targetExists)
            QCOMPARE(readFile(target), std::string("previous, longer"));
        else
            QVERIFY(!std::filesystem::exists(target));
        file.commit(likelyNew);
        // A committed file is no longer pending, so its destructor has nothing left to remove.
        QVERIFY(!file.pending());
        QCOMPARE(readFile(target), std::string("next"));
        QCOMPARE(entriesOf(dir.path().toStdString()), std::set<std::string> { "doc.json" });
    }

    void uncommittedFileIsRemoved()
    {
        QTemporaryDir dir;
        const std::string target = dir.filePath(QStringLiteral("doc.json")).toStdString();
        {
            PendingFile file(target, "never seen");
            // The move hands over the duty to remove the temporary file. The source must stop
            // being pending, or both destructors would act on the same file.
            PendingFile moved = std::move(file);
            QVERIFY(!file.pending());
            QVERIFY(moved.pending());
            QCOMPARE(moved.target(), target);
        }
        // Both objects are gone by now and neither was committed, so the folder must be empty
        // again.
        QCOMPARE(entriesOf(dir.path().toStdString()), std::set<std::string> {});
    }

    // A file written under its own name (in a folder nothing reads yet) is there at once and
    // stays after its commit; where the name is taken, it waits under a temporary name and its
    // commit replaces the other; either dropped uncommitted goes. Missing parents are made.
    void fileUnderItsFinalName_data()
    {
        QTest::addColumn<bool>("nameTaken");
        QTest::addColumn<bool>("committed");
        QTest::newRow("new name") << false << true;
        QTest::newRow("new name, dropped") << false << false;
        QTest::newRow("name taken") << true << true;
        QTest::newRow("name taken, dropped") << true << false;
    }

    void fileUnderItsFinalName()
    {
        QFETCH(bool, nameTaken);
        QFETCH(bool, committed);
        QTemporaryDir dir;
        // Neither "staged" nor "resources" exists yet. In the rows with a new name it is
        // underFinalName() that has to make them.
        const std::string folder = dir.filePath(QStringLiteral("staged/resources")).toStdString();
        const std::string target = folder + "/doc.vyr";
        if (nameTaken)
            writeTextFile(target, "the other, longer");
        {
            PendingFile file = PendingFile::underFinalName(target, "next");
            QVERIFY(file.pending());
            // direct() tells the two modes apart: true when the bytes went straight to the
            // target's own name, false when they wait under a temporary one.
            QCOMPARE(file.direct(), !nameTaken);
            QCOMPARE(file.size(), std::uint64_t(4));
            QCOMPARE(readFile(target), std::string(nameTaken ? "the other, longer" : "next"));
            // With the name taken there are two entries, the other file and the temporary;
            // otherwise the target is the only one.
            QCOMPARE(entriesOf(folder).size(), size_t(nameTaken ? 2 : 1));
            // The commit or the drop then happens on the moved-to object, so the move must carry
            // over which mode the file is in. Dropped in direct mode, it has to delete the target
            // itself; in the other mode it must leave the target alone.
            PendingFile moved = std::move(file);
            if (committed) {
                moved.commit();
                QVERIFY(!moved.pending());
            }
        }
        if (committed)
            QCOMPARE(readFile(target), std::string("next"));
        else if (nameTaken)
            QCOMPARE(readFile(target), std::string("the other, longer"));
        // Of the four rows only "new name, dropped" ends with no file. When the name was taken,
        // doc.vyr is there either way, holding the new bytes or the old ones.
        QCOMPARE(entriesOf(folder),
            committed || nameTaken ? std::set<std::string> { "doc.vyr" }
                                   : std::set<std::string> {});
        writeTextFile(dir.filePath(QStringLiteral("parent")).toStdString(), "a file");
        QCOMPARE(test::errorOf([&] {
            PendingFile::underFinalName(
                dir.filePath(QStringLiteral("parent/doc.vyr")).toStdString(), "x");
        }),
            QStringLiteral("cannot create folder %1/parent: Not a directory").arg(dir.path()));
    }

    // A file written in pieces: each lands at its offset whatever the order, the file shows
    // only once committed, and a writer dropped before it finished leaves nothing behind.
    void fileWrittenInPieces()
    {
        QTemporaryDir dir;
        const std::string target = dir.filePath(QStringLiteral("new/archive.gz")).toStdString();
        // The folder "new" does not exist at this point, so the writer has to make it.
        PendingFileWriter writer(target);
        // The later piece goes first: bytes 4 to 7 are written while 0 to 3 are still a gap, which
        // the next call fills. Appending in call order would give "tailhead".
        writer.writeAt(4, "tail");
        writer.writeAt(0, "head");
        // finish() passes the file on as a PendingFile of 8 bytes, and from here the usual rules
        // hold: nothing at the target until the commit.
        PendingFile file = writer.finish();
        QCOMPARE(file.size(), std::uint64_t(8));
        QVERIFY(!std::filesystem::exists(target));
        file.commit();
        QCOMPARE(readFile(target), std::string("headtail"));
        {
            // This writer aims at the archive committed above. Dropping it must remove its own
            // temporary file and leave that archive in place.
            PendingFileWriter dropped(target);
            dropped.writeAt(0, "never seen");
        }
        QCOMPARE(entriesOf(dir.filePath(QStringLiteral("new")).toStdString()),
            std::set<std::string> { "archive.gz" });
        writeTextFile(dir.filePath(QStringLiteral("parent")).toStdString(), "a file");
        // Construction is outside errorOf(), so it must not throw here: the unusable parent is
        // reported by the first writeAt().
        PendingFileWriter blocked(dir.filePath(QStringLiteral("parent/doc.gz")).toStdString());
        QCOMPARE(test::errorOf([&] { blocked.writeAt(0, "x"); }),
            QStringLiteral("cannot create folder %1/parent: Not a directory").arg(dir.path()));
    }

    // What stands in the way of a target, and the error every way of writing it must give.
    void replaceFailures_data()
    {
        // Both paths are relative to the test's folder, whose path replaces %1 in the expected
        // text. A trailing slash in "inTheWay" asks for an empty folder instead of a file.
        QTest::addColumn<QString>("inTheWay");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("expected");
        QTest::newRow("folder with content") << "target/kept.txt"
                                             << "target"
                                             << "cannot write %1/target: Is a directory";
        QTest::newRow("empty folder") << "target/"
                                      << "target"
                                      << "cannot write %1/target: Is a directory";
        QTest::newRow("file as parent") << "parent"
                                        << "parent/doc.json"
                                        << "cannot create folder %1/parent: Not a directory";
        // The message names the direct parent of the target, here parent/missing, although the
        // file in the way is one level higher.
        QTest::newRow("file as grandparent")
            << "parent"
            << "parent/missing/doc.json"
            << "cannot create folder %1/parent/missing: Not a directory";
    }

    void replaceFailures()
    {
        QFETCH(QString, inTheWay);
        QFETCH(QString, target);
        QFETCH(QString, expected);
        for (const WriteWay way : everyWay) {
            // A fresh folder for each way, so that something left by one cannot make the next pass
            // or fail.
            QTemporaryDir dir;
            const std::string base = dir.path().toStdString();
            const std::string blocker = vyr::joinPath(base, inTheWay.toStdString());
            if (blocker.ends_with('/'))
                std::filesystem::create_directories(blocker);
            else
                writeTextFile(blocker, "kept");
            const QString message = test::errorOf(
                [&] { writeBy(way, vyr::joinPath(base, target.toStdString()), "lost"); });
            QVERIFY2(message == expected.arg(dir.path()),
                qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(nameOf(way)), message)));
            // What stood there stands still, and no temporary is left beside it.
            const std::string top = inTheWay.section(u'/', 0, 0).toStdString();
            // The first path component is the one entry expected at the top: "target/kept.txt" and
            // "target/" both give "target", and "parent" gives itself.
            QCOMPARE(entriesOf(base), std::set<std::string> { top });
            if (blocker.ends_with('/'))
                QCOMPARE(entriesOf(blocker), std::set<std::string> {});
            else
                QCOMPARE(readFile(blocker), std::string("kept"));
        }
    }

    void missingParentsAreCreated()
    {
        // The folder is new in each round, so a/b is missing every time and not just for the first
        // way.
        for (const WriteWay way : everyWay) {
            QTemporaryDir dir;
            const std::string target = dir.filePath(QStringLiteral("a/b/doc.json")).toStdString();
            writeBy(way, target, "made");
            QCOMPARE(readFile(target), std::string("made"));
            QCOMPARE(entriesOf(dir.filePath(QStringLiteral("a/b")).toStdString()),
                std::set<std::string> { "doc.json" });
        }
    }

    // File systems that refuse the write: the old target stays whole and nothing else is left.
    void refusingFileSystems_data()
    {
        // The reason is the system's own text for the error, as it ends the message.
        QTest::addColumn<bool>("full");
        QTest::addColumn<QString>("reason");
        QTest::newRow("full disk") << true << "No space left on device";
        // The expected reason depends on how the test below can refuse the write: root gets a
        // read-only mount, other users a folder without write permission.
        QTest::newRow("read-only")
            << false << (::geteuid() == 0 ? "Read-only file system" : "Permission denied");
    }

    void refusingFileSystems()
    {
        QFETCH(bool, full);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        const std::string target = vyr::joinPath(folder, "doc.json");
        // Larger than the whole file system, for the full disk.
        const std::string bytes(full ? 256 * 1024 : 16, 'x');
        const bool root = ::geteuid() == 0;
#ifdef __linux__
        // A full disk takes a small file system of its own; so does a read-only folder for root,
        // whom modes do not stop.
        std::optional<ScratchMount> mount;
        // The mount is declared after the temporary folder and so is destroyed before it, which
        // leaves an ordinary folder to remove. For the full disk, 256 KiB are written into a file
        // system limited to 64 KiB, while the 8 bytes of "previous" fit.
        if (full || root) {
            mount.emplace(folder, "size=64k,mode=0755");
            if (!mount->mounted())
                QSKIP(qPrintable(QString::fromStdString(mount->why())));
        }
        // This must come after the mount, which would otherwise hide the file, and before the
        // folder turns read-only, which would refuse it.
        writeTextFile(target, "previous");
        if (!full && root)
            QVERIFY(mount->makeReadOnly());
#else
        if (full)
            QSKIP("a small file system of its own is made only on Linux");
        if (root)
            QSKIP("modes do not stop root, and a read-only mount is made only on Linux");
        writeTextFile(target, "previous");
#endif
        // Mode 0555 takes away the right to create or rename entries in the folder, while its
        // files stay readable for the checks. The mode is set back after the loop so that the
        // folder can be emptied.
        if (!full && !root)
            QVERIFY(::chmod(folder.c_str(), 0555) == 0);
        // One target serves all the ways here, since each must leave it exactly as it found it.
        for (const WriteWay way : everyWay) {
            const QString message = test::errorOf([&] { writeBy(way, target, bytes); });
            QVERIFY2(message == u"cannot write "_s + dir.path() + u"/doc.json: "_s + reason,
                qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(nameOf(way)), message)));
            QCOMPARE(readFile(target), std::string("previous"));
            QCOMPARE(entriesOf(folder), std::set<std::string> { "doc.json" });
        }
        ::chmod(folder.c_str(), 0755);
    }

    void descriptorClosesOnce()
    {
        FileDescriptor first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // The number is kept aside because the object forgets it when moved from.
        const int fd = first.get();
        QVERIFY(fd >= 0);
        {
            FileDescriptor second(std::move(first));
            // A moved-from descriptor holds -1, so its destructor does not close a number that now
            // belongs to another object.
            QCOMPARE(first.get(), -1);
            QCOMPARE(second.get(), fd);
        }
        // Asking for the flags of a closed descriptor fails with EBADF. That shows the inner
        // object closed it at the end of its scope, while the emptied outer one is still alive.
        QCOMPARE(::fcntl(fd, F_GETFD), -1);
        QCOMPARE(errno, EBADF);
    }

    void folderReaderNamesTheFolder()
    {
        QTemporaryDir dir;
        const std::string missing = dir.filePath(QStringLiteral("missing")).toStdString();
        // The error comes from the constructor, so a folder that cannot be opened never yields a
        // reader to iterate.
        QCOMPARE(test::errorOf([&] { FolderReader reader(missing); }),
            u"cannot list "_s + QString::fromStdString(missing) + u": No such file or directory"_s);
    }

    // What each kind of entry reads as, links followed: a link is what it leads to, and one
    // that leads nowhere is neither file nor folder.
    void folderReaderGivesKinds()
    {
        struct Case
        {
            const char *name;
            EntryKind kind;
            // True when the entry itself is a link, also when the link leads nowhere.
            bool throughLink;
        };
        const Case cases[] = {
            { "file", EntryKind::file, false },
            { "folder", EntryKind::folder, false },
            { "fifo", EntryKind::other, false },
            { "link-to-file", EntryKind::file, true },
            { "link-to-folder", EntryKind::folder, true },
            { "link-to-fifo", EntryKind::other, true },
            { "dangling-link", EntryKind::other, true },
        };
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString();
        namespace fs = std::filesystem;
        writeTextFile(root + "/file", "x");
        fs::create_directory(root + "/folder");
        // Opening a fifo for reading normally waits for a writer, so a listing that opened its
        // entries to learn their kind could hang here.
        QVERIFY(::mkfifo((root + "/fifo").c_str(), 0600) == 0);
        fs::create_symlink(root + "/file", root + "/link-to-file");
        fs::create_directory_symlink(root + "/folder", root + "/link-to-folder");
        fs::create_symlink(root + "/fifo", root + "/link-to-fifo");
        // "missing" is never created, so this link has no kind to take over and reads as other.
        fs::create_symlink(root + "/missing", root + "/dangling-link");

        const std::vector<FolderEntry> entries = listFolder(root);
        // Together with finding each name below, the equal count rules out extra entries, "." and
        // ".." among them.
        QCOMPARE(entries.size(), std::size(cases));
        for (const Case &expected : cases) {
            // Looked up by name, as the order of a listing is not something to rely on.
            const auto found = std::find_if(entries.begin(), entries.end(),
                [&](const FolderEntry &entry) { return entry.name == expected.name; });
            QVERIFY2(found != entries.end(), expected.name);
            QVERIFY2(found->kind == expected.kind, expected.name);
            QVERIFY2(found->throughLink == expected.throughLink, expected.name);
        }
    }

    void utf8Validity_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("plain") << true;
        // Nine bytes: one character each of two, three and four bytes.
        QTest::newRow("two to four bytes")
            << QByteArray("\xC3\xA9\xE2\x98\x83\xF0\x9F\x93\x81") << true;
        QTest::newRow("highest scalar") << QByteArray("\xF4\x8F\xBF\xBF") << true;
        // One past the row above: these bytes would give U+110000, beyond the last code point.
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
        // Two bytes that would decode to 0x2F, the slash. UTF-8 allows only the shortest form,
        // otherwise a search for '/' would miss this one; the next row is the same value in three
        // bytes.
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false;
        QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF") << false;
        // The bytes would give U+D800, half of a UTF-16 pair, which is no character by itself.
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
        // The lead byte E2 announces three bytes and the text ends after two, so the check must
        // not read past the end.
        QTest::newRow("cut short") << QByteArray("a\xE2\x98") << false;
        QTest::newRow("lone continuation") << QByteArray("\x80") << false;
    }

    void utf8Validity()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        // The view gets the length explicitly, so the check cannot lean on a terminating zero.
        QCOMPARE(isValidUtf8(std::string_view(text.constData(), size_t(text.size()))), valid);
    }

    void jsonExceptionTagIsStripped_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("stripped");
        QTest::newRow("tagged") << "[json.exception.parse_error.101] parse error at line 1"
                                << "parse error at line 1";
        // An opening bracket alone is not enough: text that is not a complete tag must come back
        // unchanged. In the row above, the space after the tag goes with it.
        QTest::newRow("untagged") << "[not a tag"
                                  << "[not a tag";
        QTest::newRow("empty") << ""
                               << "";
    }

    void jsonExceptionTagIsStripped()
    {
        QFETCH(QString, message);
        QFETCH(QString, stripped);
        QCOMPARE(QString::fromStdString(withoutJsonExceptionTag(message.toStdString())), stripped);
    }

    void readFileNamesThePath()
    {
        // An error while reading gives the path first and then the system's reason, the same shape
        // as the write errors.
        QCOMPARE(test::errorOf([] { readFile("/nonexistent/x.json"); }),
            QStringLiteral("cannot read /nonexistent/x.json: No such file or directory"));
    }
};

// Provides main() with a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
