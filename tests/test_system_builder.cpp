/*
 * Runs whole builds with generateAllFiles, on inputs written into temporary folders or on the
 * stored golden input, and compares what lands on disk with a stored tree, with a second build or
 * with exact texts. Where two builds are compared byte by byte, both get the same FixedClock,
 * since packed files carry the build's time. The build follows the order in which the file system
 * lists a folder, which differs between machines, so listingOrder asks for that same order and
 * expected lists are arranged by it. Failing builds are judged by their error text and by an
 * output that did not change.
 */
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

#include "builder_support.h"
#include "platform.h"
#include "system_builder.h"
#include "system_builder_json.h"
#include "system_builder_own_files.h"
#include "system_builder_session.h"
#include "test_support.h"

using namespace vyr;
using namespace vyr::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
namespace fs = std::filesystem;

namespace {

// 2025-03-07T09:05:01Z; 14:35:01 in the pinned zone of five and a half hours east.
const std::chrono::system_clock::time_point buildInstant(1741338301s);
// The same instant as buildInstant in whole seconds, in the 32 bits that a gzip header has for its
// modification time. goldenTree compares it with each packed file, so the two constants must be
// changed together.
constexpr std::uint32_t buildSeconds = 1741338301;

// The macro is joined to the literal by the compiler, so the build system must define it as a
// quoted string.
const std::string goldenInput = VYR_TEST_DATA_DIR "/builder/input";
const std::string goldenExpected = VYR_TEST_DATA_DIR "/builder/expected";

// Names in `folder` in the order the file system lists them.
std::vector<std::string> listingOrder(const std::string &folder)
{
    // The names are left unsorted on purpose: the tests need the order itself, to know which
    // system or document the build meets first. The order holds as long as the folder's entries
    // stay the same, so take it after the fixture's files exist.
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// The expected catalogues hold their entries sorted by the name of the input item they come from;
// the build writes them in listing order. This puts the expected entries into that order.
std::string expectedCatalogue(const std::string &expectedPath, const char *key,
    const std::string &inputFolder, const std::function<bool(const std::string &)> &counts)
{
    // Works on the parsed catalogue and writes it out again with the indented writer, so the
    // caller can compare texts and the layout is checked along with the content.
    Json expected = parseJson(readFile(expectedPath), expectedPath);
    std::vector<std::string> listed;
    for (const std::string &name : listingOrder(inputFolder)) {
        // `counts` must accept exactly the names that give a catalogue entry. One name too many or
        // too few would shift the positions below, and entries would be paired with the wrong
        // files.
        if (counts(name))
            listed.push_back(name);
    }
    // The position of a name in this sorted copy is the position of its entry in the stored
    // catalogue. For a listing of b, a, c the sorted names are a, b, c, so the stored entries 0,
    // 1, 2 are taken in the order 1, 0, 2.
    std::vector<std::string> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    Json reordered = Json::array();
    for (const std::string &name : listed) {
        // Names within one folder are unique, so the search finds exactly one place, and it cannot
        // miss because `sorted` holds the same names as `listed`.
        const auto index = std::find(sorted.begin(), sorted.end(), name) - sorted.begin();
        reordered.push_back(expected[key].at(static_cast<size_t>(index)));
    }
    expected[key] = reordered;
    return writeIndentedJson(expected);
}

// Turns an archive into text that can be stored and compared: one line per entry with its name,
// mode, size, modification time, type and header checksum, cut from their fixed places in the tar
// header. The checksum is a sum over the whole header, so a change in a field that has no column
// here, such as the owner, shows as well. Contents are not part of it; goldenTree compares those
// with the files on disk.
std::string archiveManifest(const std::vector<TarEntry> &entries)
{
    std::vector<std::string> lines;
    for (const TarEntry &entry : entries) {
        lines.push_back(entry.name + '\t' + tarField(entry, 100, 8) + '\t'
            + tarField(entry, 124, 12) + '\t' + tarField(entry, 136, 12) + '\t'
            + entry.header.substr(156, 1) + '\t' + tarField(entry, 148, 8));
    }
    // The first entry is the folder itself and must stay first, so sorting starts at the second
    // line; the others come in listing order, which a stored text cannot know. The archive must
    // have at least one entry for this range to be valid.
    std::sort(lines.begin() + 1, lines.end());
    std::string manifest;
    for (const std::string &line : lines)
        manifest += line + '\n';
    return manifest;
}

// The smallest system document the tests need. The name goes in without escaping, so it must not
// hold quotes or backslashes.
std::string systemDocument(const std::string &name)
{
    return "{\"id\": \"" + name + "\", \"name\": \"" + name + "\", \"version\": \"1.0\"}";
}

// A fixture of the warnings table: files written below the input ("IN") or output ("OUT") folder
// before the build, and the warning lines it must give, IN and OUT standing for the folders.
struct WarningCase
{
    // Shown as the name of the test row; the test itself finds its case by index.
    const char *name;
    // Pairs of path and content. Only the path has IN and OUT replaced, the content is written as
    // it stands. A path below IN/sys/ also makes the test add a valid system document there, so
    // rows need not list it.
    std::vector<std::pair<std::string, std::string>> files;
    // Whole lines, in any order, because both sides are sorted before the comparison. NAMES stands
    // for file names whose choice depends on the listing order; a row that uses it should expect a
    // single line, since the placeholder is filled by position before the sorting.
    std::vector<std::string> expected;
};

// Has a top-level resource_id as well as an id and a name in its stats, so it takes none of the
// three fallbacks and a row that uses it sees just the warning it is about.
const std::string ok
    = "{\"resource_id\": \"r\", \"stats\": {\"id\": 1, \"name\": {\"value\": \"N\"}}}";

// The table behind the warnings test. Each row is one input, or one input and what already lies in
// the output, with the complete list of warnings it must give: a line too many fails the row just
// as a missing one does.
const std::vector<WarningCase> &warningCases()
{
    // Built once, at the first call, and alive until the program ends, so the references handed
    // out and the `name` pointers given to the test rows stay valid.
    static const std::vector<WarningCase> table = {
        { "nothing to say", { { "IN/sys/resources/a.json", ok } }, {} },
        { "every fallback", { { "IN/sys/resources/a.json", "{}" } },
            { "⚠️ 1 resource in IN/sys/resources falls back to \"unknown_id\" (no \"id\" in "
              "\"stats\"): a.json",
                "⚠️ 1 resource in IN/sys/resources falls back to \"unknown_name\" (no \"name\" "
                "or "
                "\"abbreviation\" in \"stats\"): a.json",
                "⚠️ 1 resource in IN/sys/resources falls back to \"unknown_resource\" (no "
                "top-level \"resource_id\"): a.json" } },
        { "names of many fallbacks cut short",
            { { "IN/sys/resources/a.json", "{\"resource_id\": \"a\", \"stats\": {\"id\": 1}}" },
                { "IN/sys/resources/b.json", "{\"resource_id\": \"b\", \"stats\": {\"id\": 1}}" },
                { "IN/sys/resources/c.json", "{\"resource_id\": \"c\", \"stats\": {\"id\": 1}}" },
                { "IN/sys/resources/d.json", "{\"resource_id\": \"d\", \"stats\": {\"id\": 1}}" } },
            { "⚠️ 4 resources in IN/sys/resources fall back to \"unknown_name\" (no \"name\" "
              "or "
              "\"abbreviation\" in \"stats\"): NAMES and 1 more" } },
        { "abbreviation and null id",
            { { "IN/sys/resources/a.json",
                "{\"resource_id\": \"r\", \"stats\": {\"id\": null, \"abbreviation\": "
                "{\"value\": \"A\"}}}" } },
            { "⚠️ 1 resource in IN/sys/resources falls back to \"unknown_id\" (no \"id\" in "
              "\"stats\"): a.json" } },
        { "files no build writes in an output resources folder",
            { { "IN/sys/resources/a.json", ok }, { "OUT/sys/resources/old.vyr", "old" },
                { "OUT/sys/resources/sub/older.vyr", "older" },
                { "OUT/sys/resources/notes.txt", "" } },
            { "⚠️ 2 files in OUT/sys/resources that no build writes go into its archive: "
              "notes.txt, sub/" } },
        { "look-alikes in resources",
            { { "IN/sys/resources/a.json", ok }, { "IN/sys/resources/b.JSON", ok },
                { "IN/sys/resources/c.json.txt", ok }, { "IN/sys/resources/.c.json.swp", ok },
                { "IN/sys/resources/c.txt", ok }, { "IN/sys/resources/drafts/d.json", ok },
                { "IN/sys/resources/pictures/p.png", "" } },
            { "⚠️ Skipped IN/sys/resources/b.JSON: only names ending in lower-case \".json\" "
              "are "
              "resource documents",
                "⚠️ Skipped IN/sys/resources/c.json.txt: only names ending in \".json\" are "
                "resource documents",
                "⚠️ Skipped IN/sys/resources/drafts: holds 1 .json file, but sub-folders of "
                "resources are not read" } },
        { "look-alikes of system folders",
            { { "IN/sys/resources/a.json", ok }, { "IN/other/system.vyr.jsn", "{}" },
                { "IN/other2/resources/x.json", "{}" }, { "IN/other3/readme.txt", "" },
                { "IN/sys2/system.vyr.json", "{}" }, { "IN/sys2/Resources/x.json", "{}" } },
            { "⚠️ Skipped IN/other/system.vyr.jsn: is not named system.vyr.json, so IN/other "
              "is "
              "no system folder",
                "⚠️ Skipped IN/other2: holds a resources folder but no system.vyr.json, so it "
                "is "
                "no system folder",
                "⚠️ Skipped IN/sys2/Resources: only a folder named \"resources\" holds "
                "resource "
                "documents" } },
        { "many look-alikes in one line",
            { { "IN/sys/resources/a.JSON", ok }, { "IN/sys/resources/b.JSON", ok },
                { "IN/sys/resources/c.JSON", ok }, { "IN/sys/resources/d.JSON", ok },
                { "IN/sys/resources/e.JSON", ok }, { "IN/sys/resources/f.JSON", ok } },
            { "⚠️ Skipped 6 files and folders that look like content: NAMES and 3 more "
              "(vyrkeep "
              "check lists each)" } },
        { "duplicate key, at its repeat",
            { { "IN/sys/resources/a.json",
                "{\"resource_id\": \"r\",\n \"stats\": {\"id\": 1, \"name\": {\"value\": "
                "\"N\"}},\n "
                "\"resource_id\": \"s\"}" } },
            { "⚠️ IN/sys/resources/a.json:3:2: duplicate key \"resource_id\": the later value "
              "is "
              "used" } },
        { "duplicate keys in a nested object and in a system document",
            { { "IN/sys/resources/a.json",
                  "{\"resource_id\": \"r\", \"stats\": {\"id\": 1, \"id\": 2, \"name\": "
                  "{\"value\": \"N\"}}}" },
                { "IN/dup/system.vyr.json", "{\"id\": \"d\", \"id\": \"e\"}" } },
            { "⚠️ IN/sys/resources/a.json:1:41: duplicate key \"id\": the later value is used",
                "⚠️ IN/dup/system.vyr.json:1:13: duplicate key \"id\": the later value is "
                "used" } },
        { "byte-order mark", { { "IN/sys/resources/a.json", "\xEF\xBB\xBF" + ok } },
            { "⚠️ IN/sys/resources/a.json:1:1: byte-order mark at the start: the build reads "
              "past it, but other JSON readers may refuse it; save the file as UTF-8 without a "
              "byte-order mark" } },
        { "file name a URL must escape",
            { { "IN/sys/resources/a.json",
                  "{\"resource_id\": \"item\", \"stats\": {\"id\": 1, \"name\": {\"value\": "
                  "\"500ff #1 <b>?\"}}}" },
                { "IN/sys/resources/b.json",
                    "{\"resource_id\": \"a\\u0001\\\"%\", \"stats\": {\"id\": 1, \"name\": "
                    "{\"value\": \"N\"}}}" } },
            { "⚠️ IN/sys/resources/a.json packs to resources/item500ff_#1_<b>?.vyr, whose name "
              "holds \"#\": a URL path must write it as %23, so a client that fetches the path "
              "as written gets 404",
                "⚠️ IN/sys/resources/b.json packs to resources/a\x01_%_n.vyr, whose name holds "
                "the control character U+0001: a URL path must write it as %01, so a client "
                "that fetches the path as written gets 404" } },
    };
    return table;
}

} // namespace

// The whole build: the output tree of a fixed input in both forms, the resource-name rules and
// what a failed build leaves behind.
class TestSystemBuilder : public QObject
{
    Q_OBJECT

private slots:
    // The test framework calls this before the first test function, so each build in this class
    // already sees the pinned zone when it turns the clock into local time.
    void initTestCase() { pinLocalTimeZone(); }

    // The inputs have the shape in which a resource's file name is made: resource id, name, an
    // underscore and source run together without a separator after the id. An absent source
    // therefore leaves an underscore at the end, as in example 2, which the result must lose.
    void toSnakeCase_data()
    {
        QTest::addColumn<QString>("joined");
        QTest::addColumn<QString>("expected");
        // The capitals R and L get an underscore before them and the space, brackets and
        // underscores around them add no second one: "itemRope Ladder (Long)_" gives
        // "item_rope_ladder_long_".
        QTest::newRow("example 1") << QStringLiteral("itemRope Ladder (Long)_Core Book 2")
                                   << QStringLiteral("item_rope_ladder_long_core_book_2");
        QTest::newRow("example 2") << QStringLiteral("unknown_resourceNight Vision_")
                                   << QStringLiteral("unknown_resource_night_vision");
        QTest::newRow("example 3") << QStringLiteral("toolhammer_") << QStringLiteral("toolhammer");
        QTest::newRow("example 4")
            << QStringLiteral("  Mixed-Case Name_X/Y") << QStringLiteral("mixed_case_name_x_y");
        // A has nothing before it and is just lower-cased, while B gets an underscore even
        // directly after another capital: "ABc" becomes "a_bc", not "abc" or "_a_bc".
        QTest::newRow("capital first gets no underscore")
            << QStringLiteral("ABc") << QStringLiteral("a_bc");
        // Each of the nine characters between the letters is a separator on its own. A new
        // separator in the rules needs a place in this row.
        QTest::newRow("separators and quotes")
            << QStringLiteral("a[b]c'd\"e`f(g)h/i-j") << QStringLiteral("a_b_c_d_e_f_g_h_i_j");
        // Point, comma, colon and ampersand are no separators, so they reach the file name
        // unchanged.
        QTest::newRow("other characters stay")
            << QStringLiteral("v1.2,x:y&z") << QStringLiteral("v1.2,x:y&z");
        // Lower-casing this letter gives an i followed by U+0307, a combining dot. A conversion
        // that maps one character to one character would lose the dot and fail here.
        QTest::newRow("dotted capital I gives two code points")
            << QStringLiteral("\u0130stanbul") << QStringLiteral("i\u0307stanbul");
        // A capital sigma at the end of a word becomes U+03C2, not the usual U+03C3, so the
        // conversion has to look at the neighbouring letters. The other Greek capitals show that
        // letters outside ASCII get no underscore.
        QTest::newRow("final sigma")
            << QStringLiteral("\u039F\u0394\u039F\u03A3 \u039A\u0391\u0399")
            << QStringLiteral("\u03BF\u03B4\u03BF\u03C2_\u03BA\u03B1\u03B9");
        QTest::newRow("non-ASCII capitals get no underscore")
            << QStringLiteral("a\u00C0\u00DF") << QStringLiteral("a\u00E0\u00DF");
        // Everything turns into underscores and those at the ends are dropped, so nothing is left.
        // Callers must expect an empty result from input that is not empty.
        QTest::newRow("only removed characters") << QStringLiteral("--(  )_") << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void toSnakeCase()
    {
        QFETCH(QString, joined);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(vyr::toSnakeCase(joined.toStdString())), expected);
    }

    // Tries single code points as white space. The first list must act as a separator and the
    // second must pass through unchanged, which fixes the set on both sides.
    void toSnakeCaseWhiteSpace_data()
    {
        QTest::addColumn<int>("codePoint");
        QTest::addColumn<bool>("isSpace");
        // The set is the one that \s matches in JavaScript's regular expressions, with three
        // samples from the run U+2000 to U+200A. A library's own test for spaces may draw the line
        // elsewhere, above all at U+FEFF.
        for (int c : { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF })
            QTest::addRow("U+%04X", c) << c << true;
        // Near misses: U+0085 has the White_Space property in Unicode and still does not count
        // here, and the zero-width characters U+200B and U+2060 stay in the name too.
        for (int c : { 0x85, 0x180E, 0x200B, 0x2060, 0x1C })
            QTest::addRow("U+%04X stays", c) << c << false;
    }

    void toSnakeCaseWhiteSpace()
    {
        QFETCH(int, codePoint);
        QFETCH(bool, isSpace);
        // The code point stands twice, so a row also shows that a run of white space gives one
        // underscore and not two. Each listed value fits in a single UTF-16 unit, as the
        // conversion to QChar needs.
        const QString joined = u'a' + QString(QChar(codePoint)) + QString(QChar(codePoint)) + u'b';
        const QString expected = isSpace ? QStringLiteral("a_b") : joined;
        QCOMPARE(QString::fromStdString(vyr::toSnakeCase(joined.toStdString())), expected);
    }

    // Both forms of the output are checked, each against its own stored tree and at its own
    // fraction of a second, so the two lengths of the time text are covered as well.
    void goldenTree_data()
    {
        QTest::addColumn<bool>("isDev");
        QTest::addColumn<int>("microseconds");
        // The fallback time text has six digits after the point, or three when the
        // microseconds are zero.
        QTest::newRow("dev") << true << 250318;
        // 250000 microseconds are exactly 250 milliseconds with nothing left over, so the text has
        // the three digits 250, while the 250318 of the dev row needs all six.
        QTest::newRow("release") << false << 250000;
    }

    // Builds the golden input and checks each output file in the way its kind allows. Catalogues
    // are compared after the stored entries are put into listing order, packed documents by their
    // unpacked text, archives by their manifest and by the files they hold. Compressed bytes are
    // not stored, so the test does not depend on how well a zlib version packs.
    void goldenTree()
    {
        QFETCH(bool, isDev);
        QFETCH(int, microseconds);
        QTemporaryDir dir;
        // The folder does not exist yet, so the build has to make it and each file found there
        // afterwards is the build's own.
        const std::string output = dir.path().toStdString() + "/out";
        const FixedClock clock(buildInstant + std::chrono::microseconds(microseconds));
        BuildOptions options;
        options.isDev = isDev;
        options.clock = &clock;
        const BuildSummary summary = generateAllFiles(goldenInput, output, options);
        QCOMPARE(summary.systems, 2);
        QCOMPARE(summary.resources, 6);

        const std::string expectedRoot = goldenExpected + (isDev ? "/dev" : "/release");
        // With this variable set, the stored tree is replaced by what this build wrote before the
        // comparison, which then has little left to find. Read the changed files under the
        // expected folder before keeping them.
        if (qEnvironmentVariableIsSet("VYR_UPDATE_GOLDEN"))
            updateGolden(output, expectedRoot);
        // Compares the two lists of paths first, so a missing file and an extra one both fail
        // here; the loop below may then rely on a stored partner for each output file.
        QCOMPARE(filesBelow(output), filesBelow(expectedRoot));
        std::uint64_t bytes = 0;
        for (const std::string &file : filesBelow(output)) {
            const std::string actualPath = output + "/" + file;
            const std::string expectedPath = expectedRoot + "/" + file;
            const std::string actual = readFile(actualPath);
            bytes += actual.size();
            // The endings are tried in this order: .json is a catalogue, .vyr a single gzip
            // member, and what remains must be an archive, whose name ends in .vyr.gzip and so
            // does not match the second test.
            if (file.ends_with(".json")) {
                const bool systems = file == "systems.json";
                // The systems catalogue lists the folders of the input itself. Any other catalogue
                // belongs to the system named by the first part of its path: "x/resources.json" is
                // compared with the listing of "x/resources" in the input.
                const std::string input = systems
                    ? goldenInput
                    : goldenInput + "/" + file.substr(0, file.find('/')) + "/resources";
                const std::string expected = expectedCatalogue(expectedPath,
                    systems ? "systems" : "resources", input, [&](const std::string &name) {
                        // Repeats the rule by which an input item gets an entry: a folder that
                        // holds system.vyr.json, or a regular file whose name ends in .json. It
                        // has to follow the build if that rule changes, and so does its twin in
                        // updateGolden.
                        return systems
                            ? fs::exists(input + "/" + name + "/system.vyr.json")
                            : name.ends_with(".json") && fs::is_regular_file(input + "/" + name);
                    });
                QCOMPARE(QString::fromStdString(actual), QString::fromStdString(expected));
            } else if (file.ends_with(".vyr")) {
                // The header's time must be the clock's whole seconds; the microseconds of the row
                // are cut off there.
                const GzipMember member = readGzipMember(actual);
                QCOMPARE(member.modificationTime, buildSeconds);
                const std::string text = member.data;
                // A packed catalogue is compared with the plain one beside it, found by replacing
                // the four characters ".vyr" with ".json". The stored copy cannot serve here,
                // because its entries are sorted by name and not in listing order.
                if (file == "systems.vyr" || file.ends_with("/resources.vyr"))
                    QCOMPARE(text, readFile(actualPath.substr(0, actualPath.size() - 4) + ".json"));
                else
                    QCOMPARE(QString::fromStdString(text),
                        QString::fromStdString(readFile(expectedPath)));
            } else {
                QVERIFY(file.ends_with("/resources.vyr.gzip"));
                const std::vector<TarEntry> entries = readTar(readGzipMember(actual).data);
                QCOMPARE(QString::fromStdString(archiveManifest(entries)),
                    QString::fromStdString(readFile(expectedPath)));
                // Entry names such as "resources/x.vyr" are relative to the system's output
                // folder, the parent of the archive. The loop starts at 1 because entry 0 is the
                // folder and has no data to compare.
                const std::string systemOutput = fs::path(actualPath).parent_path().string();
                for (size_t i = 1; i < entries.size(); ++i)
                    QCOMPARE(entries[i].data, readFile(systemOutput + "/" + entries[i].name));
            }
        }
        // The output was empty before the build, so everything in it was written now and the sum
        // of the file sizes must be the number reported.
        QCOMPARE(summary.bytesWritten, bytes);
    }

    // An input folder without a system folder is a failed build that writes nothing: an empty
    // catalogue would take every system from the phone.
    void inputWithoutSystemsFails_data()
    {
        // Rows with an earlier build check that the old output stays as it was; the first row
        // checks that a failing build does not even create the output folder.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("builtBefore");
        QTest::addColumn<QString>("error");
        const QString none = u"No system folder in IN (a system folder holds system.vyr.json)"_s;
        QTest::newRow("empty") << QStringList() << false << none;
        QTest::newRow("empty, over an earlier build") << QStringList() << true << none;
        QTest::newRow("only a readme") << QStringList { u"readme.txt"_s } << true << none;
        // Here system.vyr.json lies directly in the input, which is one folder too deep a choice,
        // and the message gains a hint to take the parent.
        QTest::newRow("the input is a system folder") << QStringList { u"system.vyr.json"_s,
            u"resources/a.json"_s } << true << none + u", choose its parent folder"_s;
    }

    void inputWithoutSystemsFails()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, builtBefore);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/in";
        const std::string output = dir.path().toStdString() + "/out";
        const FixedClock clock(buildInstant);
        BuildOptions options;
        options.clock = &clock;
        // Makes a valid output first and then removes the input altogether, so that what the
        // second build finds is just the row's files, with no trace of "sys".
        if (builtBefore) {
            writeTextFile(input + "/sys/system.vyr.json", systemDocument("sys"));
            generateAllFiles(input, output, options);
            fs::remove_all(input);
        }
        fs::create_directories(input);
        for (const QString &file : files)
            writeTextFile(input + "/" + file.toStdString(), "{}");
        // Taken after the earlier build and before the failing one. Without an earlier build there
        // is no folder to read, so the map stays empty and the existence check at the end is used
        // instead.
        const std::map<std::string, std::string> before
            = builtBefore ? folderTree(output) : std::map<std::string, std::string>();
        QCOMPARE(errorOf([&] { generateAllFiles(input, output, options); }),
            error.replace(u"IN"_s, QString::fromStdString(input)));
        if (builtBefore)
            QVERIFY(folderTree(output) == before);
        else
            QVERIFY(!fs::exists(output));
    }

    // The resource catalogue is the indented layout of its own content whatever the entries hold
    // (nested and empty containers, escapes, times from the clock), also when a later build of
    // the same session reuses the entries' text.
    void resourceCatalogueIsItsIndentedLayout_data()
    {
        // Values chosen to upset a writer that places ready-made text at a new depth: an empty
        // list inside an object, an empty object, a line break and a quote inside strings, and
        // lists within lists.
        QTest::addColumn<QStringList>("documents");
        QTest::newRow("nested values") << QStringList { QStringLiteral(
            "{\"resource_id\": \"n\", \"stats\": {\"id\": {\"a\": [1, {\"b\": []}], "
            "\"c\": {}}, \"name\": {\"value\": [\"x\", {\"y\": \"\\u00fc\\n\\\"q\"}]}, "
            "\"updated_at\": {\"value\": {\"at\": [[]]}}}}") };
        QTest::newRow("times from the clock")
            << QStringList { QStringLiteral("{\"resource_id\": \"a\", \"stats\": {\"id\": 1}}"),
                   QStringLiteral("{\"resource_id\": \"b\", \"stats\": {\"id\": [2], "
                                  "\"updated_at\": {\"value\": 5}}}") };
    }

    // Parses the catalogue and writes it again with the general writer: the text must come back
    // unchanged, wherever the build took it from. No stored expectation is needed, so any document
    // can be added as a row.
    void resourceCatalogueIsItsIndentedLayout()
    {
        QFETCH(QStringList, documents);
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/in";
        const std::string output = dir.path().toStdString() + "/out";
        writeTextFile(input + "/s/system.vyr.json", systemDocument("s"));
        fs::create_directories(input + "/s/resources");
        for (int i = 0; i < documents.size(); ++i)
            writeTextFile(
                input + "/s/resources/r" + std::to_string(i) + ".json", documents[i].toStdString());
        const FixedClock clock(buildInstant);
        // Lives across both rounds and is passed to them through `options.reuse`. The first build
        // fills it; the second finds the entries of the unchanged documents there.
        BuildSession session;
        BuildOptions options;
        options.clock = &clock;
        options.reuse = &session;
        for (int build = 0; build < 2; ++build) {
            generateAllFiles(input, output, options);
            const std::string text = readFile(output + "/s/resources.json");
            QCOMPARE(text, writeIndentedJson(parseJson(text, "resources.json")));
            // The layout check alone would also pass for a catalogue that lost entries, so their
            // number is compared with the number of documents written.
            QCOMPARE(
                parseJson(text, "resources.json")["resources"].size(), size_t(documents.size()));
            // A new document makes the next build write the catalogue again.
            writeTextFile(input + "/s/resources/z.json", R"({"resource_id": "z"})");
            // Only the length of this list is used from here on: it grows by one to match z.json,
            // which the next round has to list as well.
            documents << QStringLiteral("z");
        }
    }

    // A build that fails, wherever and however, leaves the output exactly as it was: every file
    // byte for byte, nothing added or removed, no temporary left. Each failing build has
    // something new for every system, one system that is new and one document that is gone.
    void failedBuildChangesNothing_data()
    {
        // The row's text is also the switch that the test compares against to prepare its failure.
        // A text changed here but not there prepares nothing, the build succeeds, and the test
        // fails for want of an error.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("namesFirst");
        for (const char *failure : { "bad document in the first system",
                 "bad document in a middle system", "bad document in the last system",
                 "unreadable document", "a folder in the way of a catalogue",
                 "a folder in the way of the systems catalogue", "archive too large to write",
                 "stop in the middle" })
            QTest::newRow(failure) << QString::fromLatin1(failure) << false;
        // Each resources folder written anew with its names taken before its documents.
        for (const char *failure : { "bad document in a middle system", "unreadable document",
                 "archive too large to write", "stop in the middle" })
            QTest::addRow("%s, names first", failure) << QString::fromLatin1(failure) << true;
    }

    // Makes a good output, changes the input so that each system has something to write, prepares
    // the row's failure and then compares the output's whole tree before and after the failing
    // build.
    void failedBuildChangesNothing()
    {
        QFETCH(QString, failure);
        QFETCH(bool, namesFirst);
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/in";
        const std::string output = dir.path().toStdString() + "/out";
        // Puts `extra` at the top level of the document, after the stats object, so it must be
        // empty or begin with a comma.
        auto resource = [](const std::string &id, const std::string &extra) {
            return "{\"resource_id\": \"" + id + "\", \"stats\": {\"name\": {\"value\": \"N\"}}"
                + extra + "}";
        };
        for (const char *name : { "one", "two", "three" }) {
            writeTextFile(input + "/" + name + "/system.vyr.json", systemDocument(name));
            for (int i = 0; i < 4; ++i)
                writeTextFile(input + "/" + name + "/resources/r" + std::to_string(i) + ".json",
                    resource("r" + std::to_string(i), ""));
        }
        FixedClock clock(buildInstant);
        std::stop_source stop;
        BuildOptions options;
        options.clock = &clock;
        options.stop = stop.get_token();
        // The three systems have four documents each, above this threshold of 2, so both the good
        // build and the failing one take the names first.
        if (namesFirst) {
            options.namesFirstFrom = 2;
            options.threads = 4;
        }
        generateAllFiles(input, output, options);

        // "First", "middle" and "last" in the row names mean this order, the one in which the
        // build meets the systems. It is read before the folder "four" is added and so holds
        // exactly three names.
        const std::vector<std::string> order = listingOrder(input);
        for (const std::string &name : order) {
            writeTextFile(input + "/" + name + "/resources/r1.json", resource("r1", ", \"x\": 1"));
            writeTextFile(input + "/" + name + "/resources/new.json", resource("new", ""));
        }
        // With r2 gone from the first system, a completed build would have to remove its packed
        // file. The failing build must leave that file where it is.
        fs::remove(input + "/" + order[0] + "/resources/r2.json");
        writeTextFile(input + "/four/system.vyr.json", systemDocument("four"));
        writeTextFile(input + "/four/resources/f.json", resource("f", ""));
        // Ten seconds later, so a file that is packed again carries another time and differs in
        // its bytes even where its document did not change.
        clock.set(buildInstant + 10s);
        const auto system = [&](size_t index) { return input + "/" + order[index]; };
        if (failure == u"bad document in the first system")
            writeTextFile(system(0) + "/resources/r3.json", "{");
        if (failure == u"bad document in a middle system")
            writeTextFile(system(1) + "/resources/r3.json", "{");
        if (failure == u"bad document in the last system")
            writeTextFile(system(2) + "/resources/r3.json", "{");
        // Opening this file works but reading from its start fails, because nothing is mapped at
        // address zero. Unlike a file without read permission, it also fails for the superuser.
        if (failure == u"unreadable document")
            fs::create_symlink("/proc/self/mem", system(1) + "/resources/mem.json");
        // A file cannot be renamed over a folder, and one that holds something cannot be removed
        // as an empty one either. The obstacle sits in the last system, so the others have had
        // their turn by the time it is met.
        if (failure == u"a folder in the way of a catalogue") {
            fs::remove(output + "/" + order[2] + "/resources.json");
            fs::create_directories(output + "/" + order[2] + "/resources.json/in-the-way");
        }
        if (failure == u"a folder in the way of the systems catalogue") {
            fs::remove(output + "/systems.json");
            fs::create_directories(output + "/systems.json/in-the-way");
        }
        // Each packed document fits below the limit, their archive does not: it fails to be
        // written in the final step, after the documents are in place.
        constexpr rlim_t sizeLimit = 20000;
        // Random letters carry about 4.7 bits each, so 15000 of them pack to roughly 8800 bytes,
        // well below the limit of 20000. The archive holds three such packed files, which do not
        // shrink a second time, and comes to more than 26000.
        if (failure == u"archive too large to write") {
            // A fixed start gives the same text in each run, and the state runs on from file to
            // file, so the three differ. Letters come from the upper bits, because the low bits of
            // such a generator repeat after short periods.
            std::uint32_t state = 7;
            for (int i = 0; i < 3; ++i) {
                std::string noise(15000, ' ');
                for (char &c : noise) {
                    state = state * 1103515245u + 12345u;
                    c = static_cast<char>('a' + (state >> 16) % 26);
                }
                writeTextFile(system(1) + "/resources/big" + std::to_string(i) + ".json",
                    resource("big" + std::to_string(i), ", \"noise\": \"" + noise + "\""));
            }
        }
        // The input now has 15 documents: four in the first system, five in each of the next two
        // and one in "four". Stopping once six are done leaves work behind and work ahead.
        if (failure == u"stop in the middle") {
            options.onProgress = [&](const BuildProgress &progress) {
                if (progress.resourcesDone >= 6)
                    stop.request_stop();
            };
        }
        // Must come after the obstacles have been placed, since those change the output themselves
        // and would otherwise be counted as the build's doing.
        const std::map<std::string, std::string> before = folderTree(output);

        // The limit holds for the whole process, so the old one is read first and put back right
        // after the build, before any check can leave the function early.
        rlimit previous {};
        ::getrlimit(RLIMIT_FSIZE, &previous);
        if (failure == u"archive too large to write") {
            // By default this signal ends the process when a write passes the limit. Ignored, it
            // lets the write fail with an error that the build can report.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limited = previous;
            // Only the soft limit is lowered. The hard one stays, so the process may raise the
            // soft limit again without special rights.
            limited.rlim_cur = sizeLimit;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        // A stopped build reports itself through its own exception type. It is caught inside,
        // before errorOf sees it, so being stopped and failing can be told apart below.
        bool abandoned = false;
        const QString error = errorOf([&] {
            try {
                generateAllFiles(input, output, options);
            } catch (const BuildAbandoned &) {
                abandoned = true;
            }
        });
        ::setrlimit(RLIMIT_FSIZE, &previous);
        // Being abandoned is required in the stop row and forbidden in the others; the next check
        // then demands a real error from those, so a build that succeeds by accident does not
        // pass.
        QVERIFY2(abandoned == (failure == u"stop in the middle"), qPrintable(error));
        QVERIFY2(abandoned || error != noError, qPrintable(error));

        const std::map<std::string, std::string> after = folderTree(output);
        // Collects the paths instead of comparing the two maps at once, so a failure names the
        // files concerned. The first loop finds new and changed ones, the second those that
        // disappeared.
        std::string differing;
        for (const auto &[path, bytes] : after) {
            const auto it = before.find(path);
            if (it == before.end() || it->second != bytes)
                differing += " " + path;
        }
        for (const auto &[path, bytes] : before) {
            if (!after.count(path))
                differing += " " + path + " (gone)";
        }
        QVERIFY2(differing.empty(), (error.toStdString() + ":" + differing).c_str());
    }

    // After a build, each system output folder holds what a build into an empty folder writes;
    // in a folder the author chose, what no build writes stays (and an output resources folder's
    // archive ships it), in the dev output folder nothing else is left. A link is removed as a
    // link, never what it leads to.
    void outputHoldsWhatTheInputHolds_data()
    {
        // Decides `ownsOutputFolder`: without it the author's files survive the second build, with
        // it they are removed like any other remainder.
        QTest::addColumn<bool>("owned");
        QTest::newRow("a folder the author chose") << false;
        QTest::newRow("the tool's own folder") << true;
    }

    // Builds four systems, places foreign files among the output, removes three systems and
    // renames a document. The second build's output must then equal a fresh build of the same
    // input, plus the author's files where the folder is not the tool's own.
    void outputHoldsWhatTheInputHolds()
    {
        QFETCH(bool, owned);
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString();
        const std::string input = root + "/in";
        const std::string output = root + "/out";
        for (const char *name : { "kept", "gone", "gone_with_notes", "gone_link" }) {
            writeTextFile(input + "/" + name + "/system.vyr.json", systemDocument(name));
            writeTextFile(input + "/" + name + "/resources/a.json", "{\"resource_id\": \"a\"}");
            writeTextFile(input + "/" + name + "/resources/b.json", "{\"resource_id\": \"b\"}");
        }
        const FixedClock clock(buildInstant);
        BuildOptions options;
        options.clock = &clock;
        options.ownsOutputFolder = owned;
        generateAllFiles(input, output, options);
        // The author's files, a renamed resource, three systems gone (one of them's output
        // folder replaced by a link to a folder elsewhere).
        const std::vector<std::string> authors { "README.md", "photos/a.jpg", "kept/notes.txt",
            "kept/resources/notes.txt", "gone_with_notes/notes.txt" };
        for (const std::string &file : authors)
            writeTextFile(output + "/" + file, "the author's");
        writeTextFile(root + "/elsewhere/resources/x.vyr", "not the tool's to remove");
        // Now the output has a link where the folder of a vanished system used to be. The second
        // build must remove the link itself; the file behind it is checked at the end.
        fs::remove_all(output + "/gone_link");
        fs::create_directory_symlink(root + "/elsewhere", output + "/gone_link");
        // After the rename and the new content, b's packed file has no document any more and c's
        // is new, so one build has to remove a file and add one in the same folder.
        fs::rename(input + "/kept/resources/b.json", input + "/kept/resources/c.json");
        writeTextFile(input + "/kept/resources/c.json", "{\"resource_id\": \"c\"}");
        for (const char *name : { "gone", "gone_with_notes", "gone_link" })
            fs::remove_all(input + "/" + name);
        // What the window names before a release into the folder.
        QCOMPARE(foreignOutputFiles(output),
            (std::vector<std::string> { "README.md", "gone_link/", "gone_with_notes/notes.txt",
                "kept/notes.txt", "kept/resources/notes.txt", "photos/" }));

        // The list above names foreign files one by one inside folders the build made, but
        // "photos/" and the link as a whole. The same build then runs into the used folder and
        // into an empty one, with the same clock, so that equal files are equal to the byte.
        const BuildSummary summary = generateAllFiles(input, output, options);
        generateAllFiles(input, root + "/empty", options);
        std::map<std::string, std::string> expected = folderTree(root + "/empty");
        std::vector<std::string> kept;
        // The reference tree gains the author's files and the two folders that exist just because
        // of them. folderTree lists folders with a slash at the end and no content; "kept/" needs
        // no line because the build makes it.
        if (!owned) {
            kept = authors;
            for (const std::string &file : authors)
                expected[file] = "the author's";
            expected["photos/"] = {};
            expected["gone_with_notes/"] = {};
        }
        std::map<std::string, std::string> actual = folderTree(output);
        // The archive of the folder with the author's file holds it too.
        const auto archived = readTar(readGzipMember(actual.at("kept/resources.vyr.gzip")).data);
        std::vector<std::string> names;
        for (const TarEntry &entry : archived)
            names.push_back(entry.name);
        // The archive must list the folder first and then its content in the order of the output
        // folder's own listing, so the names are compared unsorted.
        std::vector<std::string> listed { "resources/" };
        for (const std::string &name : listingOrder(output + "/kept/resources"))
            listed.push_back("resources/" + name);
        QCOMPARE(names, listed);
        // The archive is left out on both sides, since it follows the listing of its own folder,
        // which may differ from the reference, and may hold the author's notes. The checks above
        // have covered its names.
        actual.erase("kept/resources.vyr.gzip");
        expected.erase("kept/resources.vyr.gzip");
        QCOMPARE(actual, expected);
        QCOMPARE(
            readFile(root + "/elsewhere/resources/x.vyr"), std::string("not the tool's to remove"));
        // The summary's list of changes includes files that were removed: the document of a
        // vanished system, and the packed file of b. That one's name is the id "b" followed
        // directly by the fallback "unknown_name".
        QVERIFY(std::find(summary.changed.begin(), summary.changed.end(), "gone/system.vyr")
            != summary.changed.end());
        QVERIFY(std::find(summary.changed.begin(), summary.changed.end(),
                    "kept/resources/bunknown_name.vyr")
            != summary.changed.end());
        std::vector<std::string> warned;
        // The documents have no stats, so the build also warns about fallbacks. The filter keeps
        // the lines about foreign files.
        for (const std::string &line : summary.warningLines) {
            if (line.find("no build writes") != std::string::npos)
                warned.push_back(line);
        }
        // In the tool's own folder the foreign files were removed, so there is nothing to warn
        // about and the lines below do not apply.
        if (owned) {
            QVERIFY(warned.empty());
            return;
        }
        // Two of the five files are told: the one that enters an archive and the one that keeps
        // the folder of a vanished system alive. The others stay without a line.
        QCOMPARE(warned,
            (std::vector<std::string> { "⚠️ 1 file in " + output
                    + "/kept/resources that no build writes goes into its archive: notes.txt",
                "⚠️ " + output
                    + "/gone_with_notes is no longer built (its system folder is gone): its packed "
                      "files are removed, but 1 file that no build writes stays: notes.txt" }));
    }

    // What a killed build leaves (files and staged folders under temporary names) is no output:
    // the archive leaves it out, and the next build that completes removes it.
    void leftoversOfAKilledBuildGo()
    {
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/in";
        const std::string output = dir.path().toStdString() + "/out";
        writeTextFile(input + "/sys/system.vyr.json", systemDocument("sys"));
        writeTextFile(input + "/sys/resources/r.json", "{\"resource_id\": \"r\"}");
        const FixedClock clock(buildInstant);
        BuildOptions options;
        options.clock = &clock;
        generateAllFiles(input, output, options);
        const std::map<std::string, std::string> built = folderTree(output);
        // A temporary name has a dot in front and this ending. The four leftovers stand at the
        // top, in a system folder, in its resources folder and as a folder with content, so each
        // level is searched.
        const std::string suffix = ".0123456789abcdef.tmp";
        for (const std::string &leftover : { "/.systems.json" + suffix, "/sys/.system.vyr" + suffix,
                 "/sys/resources/.rest.vyr" + suffix, "/.other" + suffix + "/resources/x.vyr" })
            writeTextFile(output + leftover, "left over");
        // A changed document makes the resources folder be written again, archive included, while
        // the leftover still lies in it. Since this changes bytes, only the paths are compared
        // with the first build.
        writeTextFile(input + "/sys/resources/r.json", "{\"resource_id\": \"r\", \"x\": 1}");
        generateAllFiles(input, output, options);
        std::vector<std::string> names;
        for (const auto &[path, bytes] : folderTree(output))
            names.push_back(path);
        std::vector<std::string> expected;
        for (const auto &[path, bytes] : built)
            expected.push_back(path);
        QCOMPARE(names, expected);
        const auto entries
            = readTar(readGzipMember(readFile(output + "/sys/resources.vyr.gzip")).data);
        // The folder and the one packed document. A third entry would be the leftover from the
        // resources folder.
        QCOMPARE(entries.size(), size_t(2));
    }

    void resourcesFolderWithoutDocuments()
    {
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/in";
        const std::string output = dir.path().toStdString() + "/out";
        for (const char *name : { "a", "b" }) {
            writeTextFile(input + "/" + name + "/system.vyr.json", systemDocument(name));
            writeTextFile(input + "/" + name + "/resources/notes.txt", "not a document");
        }
        // The system without documents has to be the first in listing order, so that the files of
        // the other one and the systems catalogue prove that the build went on after it.
        const std::vector<std::string> order = listingOrder(input);
        const std::string empty = order[0];
        writeTextFile(input + "/" + order[1] + "/resources/r.json", "{\"resource_id\": \"r\"}");
        const FixedClock clock(buildInstant);
        BuildOptions options;
        options.clock = &clock;

        // The catalogue is written empty, the output resources folder is made empty and its
        // archive holds the folder alone; the next system and the catalogue follow.
        QCOMPARE(generateAllFiles(input, output, options).systems, 2);
        // Exact text, because an empty list is written on one line where a filled one takes
        // several.
        QCOMPARE(readFile(output + "/" + empty + "/resources.json"),
            std::string("{\n  \"resources\": []\n}"));
        QVERIFY(fs::exists(output + "/" + empty + "/resources.vyr"));
        // The input's notes.txt is not copied: files that are no documents stay out of the output.
        QVERIFY(fs::is_empty(output + "/" + empty + "/resources"));
        const std::vector<TarEntry> alone
            = readTar(readGzipMember(readFile(output + "/" + empty + "/resources.vyr.gzip")).data);
        QCOMPARE(alone.size(), size_t(1));
        QCOMPARE(alone[0].name, std::string("resources/"));
        QVERIFY(fs::exists(output + "/" + order[1] + "/resources.vyr.gzip"));
        QVERIFY(fs::exists(output + "/systems.json"));

        // A packed document that no document makes goes; a file that no build writes stays and
        // is archived.
        writeTextFile(output + "/" + empty + "/resources/old.vyr", "old");
        writeTextFile(output + "/" + empty + "/resources/kept.txt", "kept");
        // The output folder is not declared the tool's own, so the second build tells the two
        // planted files apart by their names: old.vyr looks like a packed document that nothing
        // makes any more, kept.txt like somebody's file.
        generateAllFiles(input, output, options);
        const std::vector<TarEntry> entries
            = readTar(readGzipMember(readFile(output + "/" + empty + "/resources.vyr.gzip")).data);
        QCOMPARE(entries.size(), size_t(2));
        QCOMPARE(entries[1].name, std::string("resources/kept.txt"));
        QVERIFY(!fs::exists(output + "/" + empty + "/resources/old.vyr"));
    }

    void badDocumentsStopTheBuild_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("expectedError");
        // The shapes a document must have, shared with the schemas' test.
        const std::string shapes = VYR_TEST_DATA_DIR "/shape_failures.json";
        // Each row of that file names the document's path below the input, the document and the
        // beginning of the error, where %1 stands for the full path.
        for (const Json &row : parseJson(readFile(shapes), shapes))
            QTest::newRow(row["name"].get<std::string>().c_str())
                << QString::fromStdString(row["file"].get<std::string>())
                << QString::fromStdString(writeCompactJson(row["document"]))
                << QString::fromStdString(row["error"].get<std::string>());
        // This text cannot carry the broken byte: in a QString it becomes the character U+00FF,
        // which is written as valid UTF-8. The test therefore recognises the row by its name and
        // puts the raw bytes in itself.
        QTest::newRow("invalid UTF-8")
            << QStringLiteral("sys/resources/a.json") << QStringLiteral("{\"a\": \"\xFF\"}")
            << QStringLiteral("cannot parse %1:1:");
        // Deeper than the indented writer goes: the error names the document, not just JSON.
        const int levels = 10002;
        // 10002 lists, one inside the other, closed again: valid JSON that can be parsed but is
        // one level more than the writer accepts.
        const QString deep = QString(levels, u'[') + QString(levels, u']');
        QTest::newRow("system document nested too deep")
            << QStringLiteral("sys/system.vyr.json") << deep << QStringLiteral("cannot pack %1: ");
        QTest::newRow("resource nested too deep")
            << QStringLiteral("sys/resources/a.json") << deep << QStringLiteral("cannot pack %1: ");
        // Deep enough for the catalogue, where the entry stands three levels down, not for the
        // document, where its id stands two levels down.
        const QString deepId = QString(levels - 3, u'[') + QString(levels - 3, u']');
        QTest::newRow("resource entry nested too deep")
            << QStringLiteral("sys/resources/a.json")
            << QStringLiteral("{\"stats\": {\"id\": ") + deepId + u'}' + u'}'
            << QStringLiteral("cannot write the resource entry of %1: ");
    }

    void badDocumentsStopTheBuild()
    {
        QFETCH(QString, file);
        QFETCH(QString, content);
        QFETCH(QString, expectedError);
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/in";
        const std::string output = dir.path().toStdString() + "/out";
        // A valid system comes first, so the row's file is the one thing wrong. Rows about the
        // system document simply overwrite it.
        writeTextFile(input + "/sys/system.vyr.json", systemDocument("sys"));
        const std::string path = input + "/" + file.toStdString();
        std::string bytes = content.toStdString();
        if (QTest::currentDataTag() == QByteArray("invalid UTF-8"))
            bytes = "{\"a\": \"\xFF\"}";
        writeTextFile(path, bytes);
        const QString error = errorOf([&] { generateAllFiles(input, output); });
        // Compares the beginning only, since what follows is the parser's or writer's own wording.
        // The path in it shows that the author is told which document to mend.
        QVERIFY2(
            error.startsWith(expectedError.arg(QString::fromStdString(path))), qPrintable(error));
        QVERIFY(!fs::exists(output + "/systems.json"));
        QVERIFY(!fs::exists(output + "/sys/resources.json"));
    }

    // The message ends in the system's text for a missing file, and the output folder must not
    // appear: the input is listed before anything is created.
    void missingInputFolder()
    {
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/missing";
        const QString error
            = errorOf([&] { generateAllFiles(input, dir.path().toStdString() + "/out"); });
        QVERIFY2(error.startsWith(QStringLiteral("cannot list %1: No such file or directory")
                                      .arg(QString::fromStdString(input))),
            qPrintable(error));
        QVERIFY(!fs::exists(dir.path().toStdString() + "/out"));
    }

    void warningsSayWhatTheBuildDoesSilently_data()
    {
        // The column holds the position in the table, not the case, so the struct need not be made
        // known to Qt's type system.
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < warningCases().size(); ++i)
            QTest::newRow(warningCases()[i].name) << static_cast<int>(i);
    }

    // Each warning names its files and is counted; the output is written as it always was.
    void warningsSayWhatTheBuildDoesSilently()
    {
        QFETCH(int, index);
        const WarningCase &testCase = warningCases()[static_cast<size_t>(index)];
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/in";
        const std::string output = dir.path().toStdString() + "/out";
        // Replaces the placeholders in one pass from left to right and does not look again at what
        // it put in, so a temporary path that happens to contain the letters does no harm. Rows
        // must not use these capitals in paths or warnings for anything else.
        const auto place = [&](const std::string &text) {
            std::string placed;
            for (size_t at = 0; at < text.size();) {
                if (text.compare(at, 3, "OUT") == 0) {
                    placed += output;
                    at += 3;
                } else if (text.compare(at, 2, "IN") == 0) {
                    placed += input;
                    at += 2;
                } else {
                    placed += text[at++];
                }
            }
            return placed;
        };
        for (const auto &[path, content] : testCase.files) {
            writeTextFile(place(path), content);
            // The slash at the end matters: "IN/sys2/..." is another folder and has to bring its
            // own system document if the row wants one.
            if (path.starts_with("IN/sys/"))
                writeTextFile(input + "/sys/system.vyr.json", systemDocument("sys"));
        }

        std::vector<std::string> told;
        BuildOptions options;
        // Gathers the warnings as they are reported during the build; at the end they must be the
        // summary's lines in the same order.
        options.onWarning = [&](const std::string &line) { told.push_back(line); };
        const BuildSummary summary = generateAllFiles(input, output, options);
        QStringList actual;
        for (const std::string &line : summary.warningLines)
            actual << QString::fromStdString(line);
        QStringList expected;
        for (const std::string &line : testCase.expected)
            expected << QString::fromStdString(place(line));
        // Which names come first follows the listing order.
        for (qsizetype i = 0; i < expected.size(); ++i) {
            // Puts the names the build really chose in place of NAMES and keeps the text around
            // them under test. If the expected line has 20 characters with NAMES at 10, 5 follow
            // it, so of an actual line of 30 the 15 from position 10 are taken. It pairs lines by
            // index and so must run before the sorting.
            const qsizetype names = expected[i].indexOf(u"NAMES");
            if (names >= 0 && i < actual.size())
                expected[i].replace(names, 5,
                    actual[i].mid(
                        names, actual[i].size() - names - (expected[i].size() - names - 5)));
        }
        // Look-alikes come in the listing's order.
        actual.sort();
        expected.sort();
        QCOMPARE(actual, expected);
        QCOMPARE(told, summary.warningLines);
        // One line counts as one warning, also where it speaks of several files.
        QCOMPARE(summary.warnings, static_cast<int>(expected.size()));
    }

    void overlappingFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("inputFolder");
        QTest::addColumn<QString>("outputFolder");
        QTest::addColumn<QString>("overlap");
        // Four ways to name one folder, which must all be recognised: the plain path, a slash at
        // the end, a link and a detour through "..". Comparing the texts of the paths would catch
        // just the first.
        const QString same = QStringLiteral("the output folder is the input folder");
        QTest::newRow("the same folder") << QStringLiteral("in") << QStringLiteral("in") << same;
        QTest::newRow("the same, with a slash")
            << QStringLiteral("in") << QStringLiteral("in/") << same;
        QTest::newRow("the same through a link")
            << QStringLiteral("in") << QStringLiteral("link") << same;
        QTest::newRow("the same through \"..\"")
            << QStringLiteral("in") << QStringLiteral("in/sys/..") << same;
        QTest::newRow("inside") << QStringLiteral("in") << QStringLiteral("in/out")
                                << QStringLiteral("the output folder lies inside the input folder");
        // Neither "new" nor "out" exists yet, so the link has to be followed from the part of the
        // path that does exist.
        QTest::newRow("inside through a link")
            << QStringLiteral("in") << QStringLiteral("link/new/out")
            << QStringLiteral("the output folder lies inside the input folder");
        QTest::newRow("holding it") << QStringLiteral("in/sys") << QStringLiteral("in")
                                    << QStringLiteral("the output folder holds the input folder");
    }

    // Refused before anything is written, so the input keeps exactly what it held.
    void overlappingFoldersAreRefused()
    {
        QFETCH(QString, inputFolder);
        QFETCH(QString, outputFolder);
        QFETCH(QString, overlap);
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString() + "/";
        writeTextFile(root + "in/sys/system.vyr.json", systemDocument("sys"));
        writeTextFile(root + "in/sys/resources/a.json", "{}");
        fs::create_directory_symlink(root + "in", root + "link");
        // Holds files only. That is why the last check looks for the folders "out" and "new" by
        // name: an empty folder made by the build would not show in this list.
        const std::vector<std::string> before = filesBelow(root + "in");
        const std::string input = root + inputFolder.toStdString();
        const std::string output = root + outputFolder.toStdString();
        const QString error = errorOf([&] { generateAllFiles(input, output); });
        // The message repeats the two paths as they were given, links and ".." included, so the
        // user recognises them.
        QVERIFY2(error.startsWith(QStringLiteral("cannot build %1 into %2: %3")
                                      .arg(QString::fromStdString(input),
                                          QString::fromStdString(output), overlap)),
            qPrintable(error));
        QCOMPARE(filesBelow(root + "in"), before);
        QVERIFY(!fs::exists(root + "in/out") && !fs::exists(root + "in/new"));
    }

    // Documents that pack to one file name: the one listed last is the file, whichever of them
    // is packed first. Pads of sizes in listing order make the slow ones finish last; the tree
    // equals a build on one thread, into a new folder and over an earlier output alike.
    void sameResourceNameTwice_data()
    {
        QTest::addColumn<std::vector<int>>("pads");
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("overEarlierOutput");
        QTest::addColumn<bool>("namesFirst");
        // 3 MiB of padding, enough to keep one thread busy while another finishes a document of a
        // few bytes.
        const int big = 3 << 20;
        QTest::newRow("two, default threads") << std::vector<int> { 0, 0 } << 0 << false << false;
        QTest::newRow("the earlier one slower")
            << std::vector<int> { big, 0 } << 3 << false << false;
        QTest::newRow("the later one slower") << std::vector<int> { 0, big } << 3 << false << false;
        QTest::newRow("three, the middle one first")
            << std::vector<int> { big, 0, big } << 3 << false << false;
        QTest::newRow("three, the last one first")
            << std::vector<int> { big, big, 0 } << 3 << false << false;
        QTest::newRow("one thread") << std::vector<int> { big, 0, big } << 1 << false << false;
        QTest::newRow("over an earlier output, the earlier one slower")
            << std::vector<int> { big, 0 } << 3 << true << false;
        QTest::newRow("over an earlier output, three")
            << std::vector<int> { big, 0, big } << 3 << true << false;
        // Every name taken before the documents are written: the first to take it holds it.
        QTest::newRow("names first, the earlier one slower")
            << std::vector<int> { big, 0 } << 4 << false << true;
        QTest::newRow("names first, three, the last one first")
            << std::vector<int> { big, big, 0 } << 4 << false << true;
        QTest::newRow("names first, over an earlier output")
            << std::vector<int> { big, 0, big } << 4 << true << true;
    }

    // Writes documents that share one packed name among eight others, builds with several threads
    // and compares the tree with a build on one thread. The field "from" in the packed file tells
    // which document it was made from.
    void sameResourceNameTwice()
    {
        QFETCH(std::vector<int>, pads);
        QFETCH(int, threads);
        QFETCH(bool, overEarlierOutput);
        QFETCH(bool, namesFirst);
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/in";
        const std::string output = dir.path().toStdString() + "/out";
        writeTextFile(input + "/sys/system.vyr.json", systemDocument("sys"));
        // These first versions exist so that the folder can be listed. Their real content follows
        // once it is known which name comes first, since the pads belong to places and not to
        // names.
        for (size_t i = 0; i < pads.size(); ++i)
            writeTextFile(input + "/sys/resources/d" + std::to_string(i) + ".json", "{}");
        for (int i = 0; i < 8; ++i)
            writeTextFile(input + "/sys/resources/other" + std::to_string(i) + ".json",
                "{\"resource_id\": \"o" + std::to_string(i) + "\"}");
        // The pads go to the documents by their place in the listing.
        std::vector<std::string> shared;
        for (const std::string &name : listingOrder(input + "/sys/resources")) {
            if (name.starts_with("d"))
                shared.push_back(name);
        }
        // The ids alternate between "x" and "X". Both give the file name "xunknown_name", because
        // a capital at the start gets no underscore, so the clash arises in the finished name and
        // not in the id.
        for (size_t i = 0; i < shared.size(); ++i)
            writeTextFile(input + "/sys/resources/" + shared[i],
                "{\"resource_id\": \"" + std::string(i % 2 ? "X" : "x") + "\", \"from\": \""
                    + shared[i] + "\", \"pad\": \"" + std::string(static_cast<size_t>(pads[i]), 'p')
                    + "\"}");
        const FixedClock clock(buildInstant);
        BuildOptions options;
        options.clock = &clock;
        options.threads = threads;
        if (namesFirst)
            options.namesFirstFrom = 2;
        // Copied after the other settings are made, so the reference differs from the tested build
        // in its number of threads and in nothing else.
        BuildOptions serial = options;
        serial.threads = 1;
        if (overEarlierOutput)
            generateAllFiles(input, output, serial);
        generateAllFiles(input, output, options);

        const Json catalogue
            = parseJson(readFile(output + "/sys/resources.json"), "resources.json");
        // Each document keeps its own catalogue entry, also when several lead to the same file:
        // the two or three shared ones plus the eight others.
        QCOMPARE(catalogue["resources"].size(), pads.size() + 8);
        const Json packed = parseJson(
            readGzipMember(readFile(output + "/sys/resources/xunknown_name.vyr")).data, "packed");
        // The last in listing order wins, however long the earlier ones took to pack.
        QCOMPARE(packed["from"].get<std::string>(), shared.back());
        const std::string reference = dir.path().toStdString() + "/serial";
        generateAllFiles(input, reference, serial);
        const std::vector<std::string> files = filesBelow(reference);
        QCOMPARE(filesBelow(output), files);
        for (const std::string &file : files)
            QVERIFY2(
                readFile(output + "/" + file) == readFile(reference + "/" + file), file.c_str());
    }

    // An integer beyond 64 bits keeps its digits wherever the build puts it: in a resource file
    // name, in the catalogues' entries and in the packed documents. A float keeps its text.
    void integersKeepTheirDigitsInNamesAndEntries_data()
    {
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<QByteArray>("systemEntry"); // compact, as a release build makes it
        QTest::addColumn<QByteArray>("resourceEntry");
        // The values stand just outside 64 bits: 18446744073709551616 is 2 to the power of 64 and
        // -9223372036854775809 is one below the smallest signed value. The 1 with 300 zeros would
        // still fit a double, so a silent detour through one would show as lost digits. In the
        // file name the minus sign acts as a separator and becomes the underscore between id and
        // name.
        QTest::newRow("every member beyond 64 bits")
            << QByteArray("{\"id\": 18446744073709551616, \"name\": -9223372036854775809, "
                          "\"version\": 123456789012345678901234567890, "
                          "\"min_app_version\": 1"
                   + QByteArray(300, '0') + "}")
            << QByteArray("{\"resource_id\": 18446744073709551616, \"stats\": {\"id\": "
                          "123456789012345678901234567890, \"name\": {\"value\": "
                          "-98765432109876543210}, \"source\": {\"value\": "
                          "340282366920938463463374607431768211456}, \"updated_at\": "
                          "{\"value\": 99999999999999999999}}}")
            << QByteArray("{\"id\":18446744073709551616,\"name\":-9223372036854775809,"
                          "\"abbreviation\":null,\"version\":123456789012345678901234567890,"
                          "\"min_app_version\":1"
                   + QByteArray(300, '0') + ",\"path\":\"s\"}")
            << QByteArray("{\"id\":123456789012345678901234567890,\"name\":-98765432109876543210,"
                          "\"path\":\"resources/18446744073709551616_98765432109876543210_"
                          "340282366920938463463374607431768211456.vyr\",\"updated_at\":"
                          "99999999999999999999}");
        // A repeated key takes another way through the parser: the later value replaces the
        // earlier one and must keep its digits too. No name is given, so the fallback follows the
        // digits directly in the path.
        QTest::newRow("through a repeated key")
            << QByteArray("{\"id\": 1, \"id\": 18446744073709551617}")
            << QByteArray("{\"resource_id\": 1, \"resource_id\": 18446744073709551617, "
                          "\"stats\": {\"id\": 36893488147419103232, \"updated_at\": "
                          "{\"value\": -36893488147419103232}}}")
            << QByteArray("{\"id\":18446744073709551617,\"name\":null,\"abbreviation\":null,"
                          "\"version\":null,\"min_app_version\":null,\"path\":\"s\"}")
            << QByteArray("{\"id\":36893488147419103232,\"name\":\"unknown_name\",\"path\":"
                          "\"resources/18446744073709551617unknown_name.vyr\",\"updated_at\":"
                          "-36893488147419103232}");
        // Numbers with a point or an exponent come out in the writer's form once read: 1e20 as
        // 1e+20, 1E+2 as 100.0, and 2.5e3 as 2500.0 in the file name.
        QTest::newRow("floats keep their text")
            << QByteArray("{\"id\": 1e20, \"version\": 100000000000000000000.0}")
            << QByteArray("{\"resource_id\": 2.5e3, \"stats\": {\"id\": 1E+2, \"updated_at\": "
                          "{\"value\": 0.1}}}")
            << QByteArray("{\"id\":1e+20,\"name\":null,\"abbreviation\":null,\"version\":1e+20,"
                          "\"min_app_version\":null,\"path\":\"s\"}")
            << QByteArray("{\"id\":100.0,\"name\":\"unknown_name\",\"path\":"
                          "\"resources/2500.0unknown_name.vyr\",\"updated_at\":0.1}");
    }

    void integersKeepTheirDigitsInNamesAndEntries()
    {
        QFETCH(QByteArray, system);
        QFETCH(QByteArray, resource);
        QFETCH(QByteArray, systemEntry);
        QFETCH(QByteArray, resourceEntry);
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/in";
        const std::string output = dir.path().toStdString() + "/out";
        writeTextFile(input + "/s/system.vyr.json", system.toStdString());
        writeTextFile(input + "/s/resources/r.json", resource.toStdString());
        BuildOptions options;
        options.isDev = false;
        generateAllFiles(input, output, options);

        const Json systems = parseJson(readFile(output + "/systems.json"), "systems.json");
        // The catalogue is parsed and its entry written compactly, so the row compares the entry's
        // members and their order without the indentation.
        QCOMPARE(QByteArray::fromStdString(writeCompactJson(systems["systems"][0])), systemEntry);
        const Json resources = parseJson(readFile(output + "/s/resources.json"), "resources.json");
        const Json &entry = resources["resources"][0];
        QCOMPARE(QByteArray::fromStdString(writeCompactJson(entry)), resourceEntry);
        // The file is opened by the path in its own entry, so an entry that points to the wrong
        // name fails here.
        const std::string packed
            = readGzipMember(readFile(output + "/s/" + entry["path"].get<std::string>())).data;
        QCOMPARE(QByteArray::fromStdString(packed),
            QByteArray::fromStdString(writeIndentedJson(parseJson(resource.toStdString(), "r"))));
        const std::string packedSystem = readGzipMember(readFile(output + "/s/system.vyr")).data;
        QCOMPARE(QByteArray::fromStdString(packedSystem),
            QByteArray::fromStdString(writeIndentedJson(parseJson(system.toStdString(), "s"))));
    }

    // Also with the names taken first: in a folder of a few blocks (which lists by its names'
    // hashes), the archive starts from the folder's listing before the documents are written.
    void parallelPackingMatchesSerialAndStopsAtTheFirstError_data()
    {
        QTest::addColumn<int>("documents");
        QTest::addColumn<bool>("namesFirst");
        // 60 documents in both ways of writing, and 400 with longer names so that the folder
        // outgrows a few blocks.
        QTest::newRow("as they are packed") << 60 << false;
        QTest::newRow("names first") << 60 << true;
        QTest::newRow("names first, a folder of several blocks") << 400 << true;
    }

    void parallelPackingMatchesSerialAndStopsAtTheFirstError()
    {
        QFETCH(int, documents);
        QFETCH(bool, namesFirst);
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString() + "/in";
        writeTextFile(input + "/sys/system.vyr.json", systemDocument("sys"));
        // Long names: a few hundred fill several blocks of the folder.
        const std::string longer = documents > 100 ? "_of_a_name_long_enough_to_fill" : "";
        // The padding runs from 0 to 59 * 37 = 2183 characters and starts over after 60 documents,
        // so neighbouring documents take different times to pack and threads finish them out of
        // order.
        for (int i = 0; i < documents; ++i)
            writeTextFile(input + "/sys/resources/r" + std::to_string(i) + ".json",
                "{\"resource_id\": \"r" + std::to_string(i) + longer + "\", \"pad\": \""
                    + std::string(static_cast<size_t>(i % 60 * 37), 'p') + "\"}");
        const FixedClock clock(buildInstant);
        BuildOptions serial;
        serial.clock = &clock;
        serial.threads = 1;
        // Starts as a copy, clock included, so that the number of threads and the order of taking
        // names are the only differences.
        BuildOptions parallel = serial;
        parallel.threads = 3;
        if (namesFirst) {
            parallel.namesFirstFrom = 2;
            parallel.threads = 4;
        }
        generateAllFiles(input, dir.path().toStdString() + "/serial", serial);
        generateAllFiles(input, dir.path().toStdString() + "/parallel", parallel);
        const std::vector<std::string> files = filesBelow(dir.path().toStdString() + "/serial");
        QCOMPARE(filesBelow(dir.path().toStdString() + "/parallel"), files);
        for (const std::string &file : files)
            QVERIFY2(readFile(dir.path().toStdString() + "/serial/" + file)
                    == readFile(dir.path().toStdString() + "/parallel/" + file),
                file.c_str());

        // A broken document in the middle: the first error is the build's.
        const std::vector<std::string> order = listingOrder(input + "/sys/resources");
        // The 31st document in listing order, so that others are finished and more are in work
        // when the error arises. The message must name this one.
        writeTextFile(input + "/sys/resources/" + order[30], "{");
        const std::string output = dir.path().toStdString() + "/broken";
        const QString error = errorOf([&] { generateAllFiles(input, output, parallel); });
        QVERIFY2(error.startsWith(
                     QStringLiteral("cannot parse %1/sys/resources/%2")
                         .arg(QString::fromStdString(input), QString::fromStdString(order[30]))),
            qPrintable(error));
        // Nothing is written, not even the output folder; no temporary stays behind.
        QVERIFY(!fs::exists(output));
        QVERIFY(!fs::exists(dir.path().toStdString() + "/.broken"));
        // The three are the input, "serial" and "parallel". Counting them also catches a staging
        // folder with a name that the check above does not know.
        QCOMPARE(listingOrder(dir.path().toStdString()).size(), size_t(3));

        // Stopped while the documents are committed (names first, the archive is under way by
        // then): the same.
        writeTextFile(input + "/sys/resources/" + order[30], "{}");
        std::stop_source stop;
        parallel.stop = stop.get_token();
        // Asks for a stop once half the documents are done, 30 of 60. Further calls repeat the
        // request, which has no further effect.
        parallel.onProgress = [&](const BuildProgress &progress) {
            if (progress.resourcesDone >= documents / 2)
                stop.request_stop();
        };
        const std::string stopped = dir.path().toStdString() + "/stopped";
        QVERIFY_THROWS_EXCEPTION(BuildAbandoned, generateAllFiles(input, stopped, parallel));
        QVERIFY(!fs::exists(stopped));
        QCOMPARE(listingOrder(dir.path().toStdString()).size(), size_t(3));
    }

    // Systems packed ahead of their turn, while the ones before them are committed: a build on
    // many threads writes what one thread writes, says the same warnings in the same order and
    // fails with the same first error, and a failed build leaves nothing behind.
    void systemsPackedAheadMatchOneThread_data()
    {
        // `broken` is the path of a document to spoil, or empty for a build that succeeds. The
        // spoiled ones lie in an early, a middle and the last of the five system names, as a
        // resource or as the system document.
        QTest::addColumn<int>("threads");
        QTest::addColumn<QString>("broken");
        for (const int threads : { 2, 3, 8 }) {
            const QByteArray name = QByteArray::number(threads) + " threads";
            QTest::newRow(name + ", whole") << threads << QString();
            QTest::newRow(name + ", a resource of s2")
                << threads << QStringLiteral("s2/resources/r17.json");
            QTest::newRow(name + ", the document of s1")
                << threads << QStringLiteral("s1/system.vyr.json");
            QTest::newRow(name + ", a resource of s4")
                << threads << QStringLiteral("s4/resources/r39.json");
        }
    }

    // Runs the same input on one thread and on several and compares error, warnings and files. The
    // single thread's result is the reference, so no expected text is stored.
    void systemsPackedAheadMatchOneThread()
    {
        QFETCH(int, threads);
        QFETCH(QString, broken);
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString();
        const std::string input = root + "/in";
        for (int s = 0; s < 5; ++s) {
            const std::string system = input + "/s" + std::to_string(s);
            writeTextFile(system + "/system.vyr.json", systemDocument("s" + std::to_string(s)));
            // Without stats are the documents 3, 10, 17, 24, 31 and 38. They share the system's
            // resource_id and fall back to the same name, so they also pack to one file name,
            // whose last writer must not depend on the threads.
            for (int i = 0; i < 40; ++i) {
                // Every seventh lacks its stats: a warning of its system.
                const std::string stats = i % 7 == 3
                    ? ""
                    : ", \"stats\": {\"id\": \"r" + std::to_string(i)
                        + "\", \"name\": {\"value\": \"R " + std::to_string(i) + "\"}}";
                writeTextFile(system + "/resources/r" + std::to_string(i) + ".json",
                    "{\"resource_id\": \"s" + std::to_string(s) + "\"" + stats + ", \"pad\": \""
                        + std::string(static_cast<size_t>((i * 37 + s * 11) % 900), 'p') + "\"}");
            }
        }
        if (!broken.isEmpty())
            writeTextFile(input + "/" + broken.toStdString(), "{");
        const FixedClock clock(buildInstant);
        // Both builds read the same input and differ in their output folder, so errors and
        // warnings can be compared as they are as long as they name input paths.
        auto build = [&](int count, const std::string &output, std::vector<std::string> &warnings) {
            BuildOptions options;
            options.clock = &clock;
            options.threads = count;
            options.onWarning = [&](const std::string &line) { warnings.push_back(line); };
            return errorOf([&] { generateAllFiles(input, output, options); });
        };
        std::vector<std::string> serialWarnings;
        std::vector<std::string> parallelWarnings;
        const QString serialError = build(1, root + "/serial", serialWarnings);
        const QString parallelError = build(threads, root + "/parallel", parallelWarnings);
        QCOMPARE(parallelError, serialError);
        QCOMPARE(parallelWarnings, serialWarnings);
        if (!broken.isEmpty()) {
            // Makes sure the serial build failed for the intended document; two equal but
            // unrelated errors would otherwise pass.
            QVERIFY2(
                serialError.contains(QStringLiteral("/in/") + broken), qPrintable(serialError));
            // Neither the output folder nor any temporary stays behind.
            QCOMPARE(listingOrder(root), std::vector<std::string> { "in" });
            return;
        }
        // Two empty lists are equal too, so this shows that the comparison of the warnings had
        // something to compare.
        QVERIFY(!serialWarnings.empty());
        const std::vector<std::string> files = filesBelow(root + "/serial");
        QCOMPARE(filesBelow(root + "/parallel"), files);
        for (const std::string &file : files)
            QVERIFY2(readFile(root + "/serial/" + file) == readFile(root + "/parallel/" + file),
                file.c_str());
    }

private:
    // Stores a finished output in the form goldenTree compares with: catalogues sorted by input
    // name, packed documents as plain text, archives as manifests. The files keep their output
    // names, so a stored .vyr is readable text and not a gzip file.
    static void updateGolden(const std::string &output, const std::string &expectedRoot)
    {
        // Removes the old tree first, so that files the build no longer makes do not linger among
        // the expected ones.
        fs::remove_all(expectedRoot);
        for (const std::string &file : filesBelow(output)) {
            const std::string actual = readFile(output + "/" + file);
            std::string stored;
            // The packed catalogues end in .vyr like the documents but need their entries sorted,
            // so they are recognised before the branch for documents is reached.
            const bool catalogueCopy = file == "systems.vyr" || file.ends_with("/resources.vyr");
            if (file.ends_with(".json") || catalogueCopy) {
                // Entries sorted by the name of their input item, as expectedCatalogue reads them.
                const bool systems = file.starts_with("systems.");
                const std::string input = systems
                    ? goldenInput
                    : goldenInput + "/" + file.substr(0, file.find('/')) + "/resources";
                Json catalogue
                    = parseJson(catalogueCopy ? readGzipMember(actual).data : actual, file);
                const char *key = systems ? "systems" : "resources";
                // Relies on entry i of the catalogue belonging to the i-th name that counts here,
                // which is why the names are gathered in listing order and by the build's own
                // rule.
                std::vector<std::string> listed;
                for (const std::string &name : listingOrder(input)) {
                    if (systems
                            ? fs::exists(input + "/" + name + "/system.vyr.json")
                            : name.ends_with(".json") && fs::is_regular_file(input + "/" + name))
                        listed.push_back(name);
                }
                // Sorts positions instead of names, because the entries must move along. For a
                // listing of b, a, c the positions become 1, 0, 2, and the entries are stored as
                // those of a, b, c; expectedCatalogue goes the opposite way.
                std::vector<size_t> indices(listed.size());
                for (size_t i = 0; i < indices.size(); ++i)
                    indices[i] = i;
                std::sort(indices.begin(), indices.end(),
                    [&](size_t a, size_t b) { return listed[a] < listed[b]; });
                Json sorted = Json::array();
                for (size_t index : indices)
                    sorted.push_back(catalogue[key][index]);
                catalogue[key] = sorted;
                stored = writeIndentedJson(catalogue);
            } else if (file.ends_with(".vyr")) {
                stored = readGzipMember(actual).data;
            } else {
                stored = archiveManifest(readTar(readGzipMember(actual).data));
            }
            // The expected tree mirrors the output's paths, since goldenTree looks up each stored
            // file under the same relative name.
            writeTextFile(expectedRoot + "/" + file, stored);
        }
    }
};

// Creates no application object: the tests call the builder directly and need no event loop.
QTEST_APPLESS_MAIN(TestSystemBuilder)
#include "test_system_builder.moc"
