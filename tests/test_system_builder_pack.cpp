/*
 * Checks the gzip and tar writers byte for byte, then the functions that pack a document or a
 * folder with them. Expected tar bytes are put together from octal and expectedHeader, and written
 * archives are taken apart again with readGzipMember and readTar. Qt Test runs each private slot,
 * one with a partner ending in _data once per row. Tests that touch files work in their own
 * temporary folder under a FixedClock, so the times in the output are known exactly and no test
 * depends on another.
 */
#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include <QTemporaryDir>
#include <QtTest>

#include "builder_support.h"
#include "platform.h"
#include "system_builder_options.h"
#include "system_builder_pack.h"
#include "test_support.h"

using namespace vyr;
using namespace vyr::test;
using namespace std::chrono_literals;

namespace {

// The fraction of a second must not show in an archive: gzip and tar times hold whole seconds,
// which the tests compare with instantSeconds.
const std::chrono::system_clock::time_point instant
    = std::chrono::system_clock::time_point(1741338301s + 250318us);
constexpr std::uint32_t instantSeconds = 1741338301;

// Fills the text from its last digit backwards, three bits at a time, and leaves leading zeros.
// For example octal(512, 11) gives 00000001000. A value too large for the digits would lose its
// upper ones.
std::string octal(std::uint64_t value, int digits)
{
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 3)
        text[static_cast<size_t>(i)] = static_cast<char>('0' + (value & 7));
    return text;
}

// A header built field by field from the layout, to compare the writer's bytes with.
std::string expectedHeader(
    const std::string &name, unsigned mode, std::uint64_t size, std::uint32_t mtime, char type)
{
    std::string header(512, '\0');
    // The replaced range and the new text have the same length, so the header stays 512 bytes.
    // Only the first 100 bytes of a longer name fit here; the whole name then needs an entry of
    // its own in front.
    header.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
    // The NUL is added as a char, which makes the field eight bytes; added as a string literal it
    // would count as empty and shift every later field.
    header.replace(100, 8, octal(mode, 7) + '\0');
    header.replace(108, 8, octal(0, 7) + '\0');
    header.replace(116, 8, octal(0, 7) + '\0');
    header.replace(124, 12, octal(size, 11) + '\0');
    header.replace(136, 12, octal(mtime, 11) + '\0');
    // The tar checksum is taken with its own field read as eight spaces, so they must be in place
    // before the sum and are overwritten after it.
    header.replace(148, 8, "        ");
    header[156] = type;
    unsigned sum = 0;
    // Bytes are summed as unsigned, so a name byte above 0x7F adds to the sum instead of lowering
    // it where char is signed.
    for (unsigned char c : header)
        sum += c;
    header.replace(148, 8, octal(sum, 6) + '\0' + ' ');
    return header;
}

std::string readArchiveTar(const std::string &path)
{
    return readGzipMember(readFile(path)).data;
}

} // namespace

// Gzip members and tar archives, byte for byte, and the two writers built on them.
class TestSystemBuilderPack : public QObject
{
    Q_OBJECT

private slots:
    void gzipMemberMatchesZlibReference_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("{\n  \"a\": \"b\"\n}");
        // Gives 77,800 bytes: each run of 1000 numbers covers 0 to 999 once, 2890 digits, and each
        // number is followed by one separator. That is more than twice the 32 KiB window of
        // deflate.
        QByteArray large;
        for (int i = 0; i < 20000; ++i)
            large += QByteArray::number(i * 7919 % 1000) + (i % 13 ? " " : "\n");
        QTest::newRow("larger than the window") << large;
    }

    void gzipMemberMatchesZlibReference()
    {
        QFETCH(QByteArray, data);
        const std::string bytes = data.toStdString();
        const std::string member = gzipMember(bytes, 0x01020304);
        // The time is stored with its lowest byte first, so 0x01020304 appears as 04 03 02 01. The
        // length 10 is given because the literal holds zero bytes.
        QCOMPARE(QByteArray::fromStdString(member.substr(0, 10)),
            QByteArray("\x1F\x8B\x08\x00\x04\x03\x02\x01\x00\xFF", 10));
        const GzipMember read = readGzipMember(member);
        QCOMPARE(read.data, bytes);
        // Equal data is not enough here; the compressed stream itself has to be the reference's,
        // bit for bit.
        QCOMPARE(read.deflated, referenceDeflate(bytes));
        // A second member from the same state is the same: the reused stream is reset fully.
        QCOMPARE(gzipMember(bytes, 0x01020304), member);
    }

    void emptyFolderGivesThe1536ByteArchive()
    {
        QTemporaryDir dir;
        const std::string folder = dir.filePath(QStringLiteral("out/resources")).toStdString();
        std::filesystem::create_directories(folder);
        const FixedClock clock(instant);
        const std::string target
            = dir.filePath(QStringLiteral("out/resources.vyr.gzip")).toStdString();
        compressFolderToVyr(folder, target, clock);
        const GzipMember member = readGzipMember(readFile(target));
        QCOMPARE(member.modificationTime, instantSeconds);
        QCOMPARE(member.data.size(), size_t(1536));
        // The folder itself is the only entry, written like an empty regular file of mode 0644
        // with a slash at the end of its name. Its 512 bytes and the two zero blocks that end a
        // tar make the 1536.
        QCOMPARE(
            member.data.substr(0, 512), expectedHeader("resources/", 0644, 0, instantSeconds, '0'));
        QCOMPARE(member.data.substr(512), std::string(1024, '\0'));
    }

    void tarEntriesFollowTheLayout()
    {
        TarArchive archive;
        // Ten characters and 91 more make 101, one over what the name field holds.
        const std::string name101 = "resources/" + std::string(91, 'n');
        archive.add("resources/", "", 5);
        // Exactly one block of data, which must get no padding after it.
        archive.add("resources/exact.vyr", std::string(512, 'x'), 6);
        archive.add("resources/empty.vyr", "", 7);
        archive.add(name101, "abc", 8);
        archive.add("resources/sub\\back\xC4\x8D.vyr", "d", 9); // backslash and U+010D
        const std::string tar = archive.bytes();

        std::string expected;
        expected += expectedHeader("resources/", 0644, 0, 5, '0');
        expected
            += expectedHeader("resources/exact.vyr", 0644, 512, 6, '0') + std::string(512, 'x');
        expected += expectedHeader("resources/empty.vyr", 0644, 0, 7, '0');
        // The long name comes first as the data of an entry of type L with mode and time 0, padded
        // from 101 to 512 bytes. The real entry follows with the name cut to 100 bytes.
        expected
            += expectedHeader("././@LongLink", 0, 101, 0, 'L') + name101 + std::string(411, '\0');
        expected += expectedHeader(name101.substr(0, 100), 0644, 3, 8, '0') + "abc"
            + std::string(509, '\0');
        // The backslash has become a slash, and U+010D is stored as the single byte 0x0D, the low
        // eight bits of its code point.
        expected += expectedHeader("resources/sub/back\x0D.vyr", 0644, 1, 9, '0') + "d"
            + std::string(511, '\0');
        expected += std::string(1024, '\0');
        QCOMPARE(tar.size(), expected.size());
        QVERIFY(tar == expected);
    }

    void archiveCompressedInPiecesMatchesOnePass_data()
    {
        QTest::addColumn<bool>("separateDeflate");
        QTest::newRow("one thread") << false;
        QTest::newRow("tar laid out on a second thread") << true;
    }

    void archiveCompressedInPiecesMatchesOnePass()
    {
        QFETCH(bool, separateDeflate);
        // Enough barely compressible data that the output spans many buffers and the window
        // slides several times while the entries are fed one piece at a time.
        TarArchive archive;
        // A fixed start value and wrapping 32-bit arithmetic give the same data on each run. With
        // 40 different byte values and 613,950 bytes in all, little of it can be compressed away.
        std::uint32_t state = 12345;
        for (int i = 0; i < 300; ++i) {
            std::string data(1000 + static_cast<size_t>(i) * 7, '\0');
            for (char &c : data) {
                state = state * 1103515245u + 12345u;
                c = static_cast<char>('a' + (state >> 16) % 40);
            }
            archive.add("resources/" + std::to_string(i) + ".vyr", std::move(data), 7);
        }
        const std::string tar = archive.bytes();
        const std::string member = archive.gzipped(0x01020304, {}, separateDeflate);
        QVERIFY(member == gzipMember(tar, 0x01020304));
        QVERIFY(readGzipMember(member).deflated == referenceDeflate(tar));
    }

    void sameNameReplacesEarlierEntryInPlace()
    {
        TarArchive archive;
        archive.add("r/", "", 1);
        archive.add("r/a/b", "first", 1);
        archive.add("r/c", "c", 1);
        // The backslash is turned into a slash before names are compared, so this is r/a/b again.
        // It takes over the data but keeps the second place, ahead of r/c, and four calls leave
        // three entries.
        archive.add("r/a\\b", "second", 2);
        const std::vector<TarEntry> entries = readTar(archive.bytes());
        QCOMPARE(entries.size(), size_t(3));
        QCOMPARE(entries[1].name, std::string("r/a/b"));
        QCOMPARE(entries[1].data, std::string("second"));
        QCOMPARE(entries[2].name, std::string("r/c"));
    }

    void folderArchiveListsFilesDepthFirstFollowingLinks()
    {
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString();
        const std::string folder = root + "/out/resources";
        writeTextFile(folder + "/a.vyr", "A");
        writeTextFile(folder + "/nested/deeper/b.vyr", "B");
        writeTextFile(root + "/elsewhere/c.vyr", "C");
        // Files behind a linked folder are listed under the link's name, here
        // resources/linked/c.vyr.
        std::filesystem::create_symlink(root + "/elsewhere", folder + "/linked");
        std::filesystem::create_symlink(root + "/elsewhere/c.vyr", folder + "/c-link.vyr");
        std::filesystem::create_symlink(root + "/missing", folder + "/dangling");
        // Following this link without noticing that it leads back to a folder already being walked
        // would never come to an end.
        std::filesystem::create_symlink(folder, folder + "/nested/loop"); // a cycle

        const std::string target = root + "/out/resources.vyr.gzip";
        compressFolderToVyr(folder, target, FixedClock(instant));
        const std::vector<TarEntry> entries = readTar(readArchiveTar(target));

        QStringList names;
        for (const TarEntry &entry : entries)
            names << QString::fromStdString(entry.name);
        QCOMPARE(names.first(), QStringLiteral("resources/"));
        names.removeFirst();
        // The order is the file system's; the set of files is fixed, and no folder or dangling
        // link gets an entry.
        QStringList sorted = names;
        sorted.sort();
        QCOMPARE(sorted,
            QStringList({ QStringLiteral("resources/a.vyr"), QStringLiteral("resources/c-link.vyr"),
                QStringLiteral("resources/linked/c.vyr"),
                QStringLiteral("resources/nested/deeper/b.vyr") }));
        // Depth first: the order matches a recursive listing that descends at once.
        QStringList listed;
        // The standard iterator follows links to folders but does not look for cycles, so the loop
        // has to be skipped by hand. Recursion is switched off before the continue, as the
        // increment is what would descend.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 folder, std::filesystem::directory_options::follow_directory_symlink);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == "loop") {
                it.disable_recursion_pending();
                continue;
            }
            // The check looks through links, so a link to a file counts and a dangling one does
            // not.
            if (it->is_regular_file())
                listed << QStringLiteral("resources/")
                        + QString::fromStdString(
                            it->path().lexically_relative(folder).generic_string());
        }
        QCOMPARE(names, listed);
        // Entries carry the clock's time, not the time the file was last changed.
        for (const TarEntry &entry : entries)
            QCOMPARE(tarField(entry, 136, 12), octal(instantSeconds, 11));
    }

    // An archive made ahead from the files of the last one, in its order, waiting for the
    // bytes that changed: the same bytes and listing as an archive of the folder made once
    // the folder holds them; dropped while it waits, it writes nothing.
    void contentsArchiveMatchesTheFolderArchive_data()
    {
        QTest::addColumn<bool>("readBack");
        QTest::addColumn<bool>("dropped");
        QTest::newRow("every file from memory") << false << false;
        QTest::newRow("an unchanged file read back") << true << false;
        QTest::newRow("dropped while it waits") << false << true;
    }

    void contentsArchiveMatchesTheFolderArchive()
    {
        QFETCH(bool, readBack);
        QFETCH(bool, dropped);
        QTemporaryDir dir;
        const std::string folder = dir.filePath(QStringLiteral("resources")).toStdString();
        const std::string target = folder + ".vyr.gzip";
        KnownContents known;
        for (int i = 0; i < 40; ++i) {
            const std::string path = folder + "/r" + std::to_string(i) + ".vyr";
            const std::string bytes(100 + static_cast<size_t>(i) * 37, char('a' + i % 26));
            writeTextFile(path, bytes);
            known[path] = std::make_shared<const std::string>(bytes);
        }
        const FixedClock clock(instant);
        FolderListing last;
        // Has to be set before packing, as the contents used below come out of this listing.
        last.keepContents = true;
        packFolderToVyr(folder, target, clock, known, {}, &last, true).commit();
        QVERIFY(last.contents);
        QCOMPARE(last.contents->size(), size_t(40));

        // One file changes, as an edit changes it.
        const std::string changed = folder + "/r7.vyr";
        auto edited = std::make_shared<const std::string>("edited");
        writeTextFile(changed, *edited);
        known[changed] = edited;
        // A copy, so that clearing the bytes of one file below leaves the last listing as it was.
        auto contents = std::make_shared<ArchiveContents>(*last.contents);
        if (readBack) {
            for (ArchivedFile &file : *contents) {
                if (file.name == "r3.vyr")
                    file.bytes = nullptr;
            }
        }
        const std::string before = readFile(target);
        ArchiveFeed feed({ "r7.vyr" });
        FolderListing listing;
        listing.keepContents = true;
        std::optional<PendingFile> made;
        bool abandoned = false;
        QString error;
        // Packing waits for the feed, which is served from this thread, so it needs one of its
        // own. Nothing up to the join may return early: destroying a thread that is still joinable
        // ends the program, as does an exception leaving its function, which is why both kinds are
        // caught inside.
        std::thread archive([&] {
            try {
                error = errorOf([&] {
                    made = packContentsToVyr(folder, target, clock, contents, feed, {}, &listing);
                });
            } catch (const BuildAbandoned &) {
                abandoned = true;
            }
        });
        if (dropped) {
            feed.drop();
        } else {
            feed.give("r7.vyr", edited);
            feed.confirm();
        }
        // The results are plain variables written by the other thread and may be read only after
        // the join.
        archive.join();
        if (dropped) {
            QVERIFY(abandoned && !made);
            QCOMPARE(readFile(target), before);
            // No temporary is left beside the archive.
            std::vector<std::string> names;
            for (const auto &entry : std::filesystem::directory_iterator(dir.path().toStdString()))
                names.push_back(entry.path().filename().string());
            // The order of a directory listing is not specified, so the names are sorted before
            // the comparison.
            std::sort(names.begin(), names.end());
            QCOMPARE(names, std::vector<std::string>({ "resources", "resources.vyr.gzip" }));
            return;
        }
        QCOMPARE(error, noError);
        QVERIFY(!abandoned && made);
        made->commit();
        // Read before the reference archive is made, since that one takes the same target name.
        const std::string ahead = readFile(target);
        FolderListing expected;
        expected.keepContents = true;
        packFolderToVyr(folder, target, clock, known, {}, &expected, true).commit();
        QVERIFY(ahead == readFile(target));
        QCOMPARE(listing.order, expected.order);
        QVERIFY(listing.files.size() == expected.files.size());
        for (size_t i = 0; i < listing.files.size(); ++i) {
            QCOMPARE(listing.files[i].first, expected.files[i].first);
            // The second member is set only for the file that was read back from disk, r3.vyr in
            // that row, and its kept bytes are null again in the new listing.
            QCOMPARE(bool(listing.files[i].second),
                readBack && listing.files[i].first == folder + "/r3.vyr");
        }
        QVERIFY(listing.flat && listing.contents);
        QCOMPARE(listing.contents->size(), expected.contents->size());
        for (size_t i = 0; i < listing.contents->size(); ++i) {
            QCOMPARE((*listing.contents)[i].name, (*expected.contents)[i].name);
            QCOMPARE(bool((*listing.contents)[i].bytes),
                !readBack || (*listing.contents)[i].name != "r3.vyr");
        }
    }

    void compressToVyrPacksTheIndentedDocument()
    {
        QTemporaryDir dir;
        const std::string source = dir.filePath(QStringLiteral("in/doc.json")).toStdString();
        // Neither out nor out/deep exists yet, so packing has to create them.
        const std::string target = dir.filePath(QStringLiteral("out/deep/doc.vyr")).toStdString();
        writeTextFile(source, "{\"b\":[1,2],\"a\":{}}");
        FixedClock clock(instant);
        compressToVyr(source, target, clock);
        const std::string first = readFile(target);
        // Keys keep the order of the source, b before a, an empty object stays on one line, and no
        // newline ends the text.
        QCOMPARE(readGzipMember(first).data,
            std::string("{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": {}\n}"));

        // A second packing in a later second differs only in bytes 4 to 7.
        clock.set(instant + 1s);
        compressToVyr(source, target, clock);
        const std::string second = readFile(target);
        QCOMPARE(second.size(), first.size());
        QCOMPARE(readGzipMember(second).modificationTime, instantSeconds + 1);
        QCOMPARE(second.substr(8), first.substr(8));
        QCOMPARE(second.substr(0, 4), first.substr(0, 4));
    }

    void failuresLeaveTheTargetUnchanged_data()
    {
        QTest::addColumn<QString>("sourceText");
        QTest::addColumn<QString>("expectedError");
        // The closing brace, where a value should stand, is the seventh character of the first
        // line, hence 1:7 after the path.
        QTest::newRow("syntax error")
            << QStringLiteral("{\"a\": }") << QStringLiteral("cannot parse %1:1:7: ");
        // A null string, unlike an empty one, tells the test to write no source file at all.
        QTest::newRow("missing source") << QString() << QStringLiteral("cannot read %1: ");
    }

    void failuresLeaveTheTargetUnchanged()
    {
        QFETCH(QString, sourceText);
        QFETCH(QString, expectedError);
        QTemporaryDir dir;
        const std::string source = dir.filePath(QStringLiteral("doc.json")).toStdString();
        const std::string target = dir.filePath(QStringLiteral("doc.vyr")).toStdString();
        if (!sourceText.isNull())
            writeTextFile(source, sourceText.toStdString());
        writeTextFile(target, "previous");
        const QString error = errorOf([&] { compressToVyr(source, target, FixedClock(instant)); });
        // Only the start is compared, as the reason after it comes from the parser or the system.
        QVERIFY2(
            error.startsWith(expectedError.arg(QString::fromStdString(source))), qPrintable(error));
        QCOMPARE(readFile(target), std::string("previous"));
    }

    void missingFolderLeavesTheArchiveUnchanged()
    {
        QTemporaryDir dir;
        const std::string folder = dir.filePath(QStringLiteral("resources")).toStdString();
        const std::string target = dir.filePath(QStringLiteral("resources.vyr.gzip")).toStdString();
        writeTextFile(target, "previous");
        QCOMPARE(errorOf([&] { compressFolderToVyr(folder, target, FixedClock(instant)); }),
            QStringLiteral("cannot list %1: No such file or directory")
                .arg(QString::fromStdString(folder)));
        QCOMPARE(readFile(target), std::string("previous"));
    }
};

// Runs the slots without creating an application object. The moc output is included below because
// the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_APPLESS_MAIN(TestSystemBuilderPack)
#include "test_system_builder_pack.moc"
