/*
 * Runs the command-line program's check subcommand as a child process on folders written to
 * temporary places, and compares its exit status and printed lines with what is expected. Some
 * expectations are literal texts or rows of JSON tables; others come from calling the builder in
 * this process. Qt Test calls initTestCase first, and it fills _sorted and _shapes, which
 * findingsAreSortedAndTheBuildsOwn and errorsAreTheBuildsOwn only read. The other tests write
 * their own folders and share no state. Findings are expected on stdout and the summary on stderr.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "builder_support.h"
#include "platform_file.h"
#include "system_builder.h"
#include "system_builder_check.h"
#include "system_builder_json.h"
#include "test_support.h"

using namespace Qt::StringLiterals;
using namespace vyr;
using namespace vyr::test;

// `vyrkeep check` as a CI job runs it: every error and warning of a build, one per line, and
// nothing written.
class TestVyrkeepCheck : public QObject
{
    Q_OBJECT

private:
    using Run = vyr::test::CliRun;

    // The arguments follow the subcommand as given, so callers put the input folder first and
    // options after it.
    static Run check(const QStringList &arguments)
    {
        return vyr::test::runCli(QStringLiteral("check"), arguments);
    }

    // Every file below `root` with its content, to show that nothing was written.
    static std::map<std::string, std::string> contents(const std::string &root)
    {
        // Keyed by the path relative to `root`. Two snapshots are equal only if the same names
        // hold the same bytes, whatever order the listing had.
        std::map<std::string, std::string> files;
        for (const std::string &path : filesBelow(root))
            files[path] = readFile(root + "/" + path);
        return files;
    }

    // For comparisons that must not depend on the order of the output. Skipping empty parts drops
    // the one that the final newline would leave; repeated lines are kept, so a finding printed
    // twice still shows.
    static QStringList sortedLines(const QString &text)
    {
        QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
        lines.sort();
        return lines;
    }

    // What the tests below compare with the command line, built in this process before any
    // child is started: the thread sanitizer lets a process start threads only until then.
    struct SortedCase
    {
        // Lives as long as the test object, since the child process reads the folder long after
        // initTestCase has returned.
        QTemporaryDir dir;
        std::string in;
        // What the check finds in `in`, called in this process.
        std::vector<Finding> checked;
        // What a real build of the same folder finds, to be compared with `checked` index by
        // index.
        std::vector<Finding> built;
    } _sorted;
    // One document that a build must refuse, in an input folder of its own, so that no other row's
    // error can take its place.
    struct ShapeCase
    {
        // Held by pointer so that a case can be moved when the vector grows, while the folder
        // stays on disk until the vector is destroyed.
        std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
        std::string in;
        // The full path of the refused document, as both messages spell it.
        std::string path;
        // Stays empty if the build throws nothing, which errorsAreTheBuildsOwn then reports as a
        // failure.
        std::string buildError;
    };
    std::vector<ShapeCase> _shapes;

private slots:
    // If a check fails in here, Qt Test runs none of the test functions, so they can rely on both
    // fixtures being filled.
    void initTestCase()
    {
        // A warning of each kind, with places, for findingsAreSortedAndTheBuildsOwn.
        QTemporaryDir &dir = _sorted.dir;
        // The output folder used below is a sibling of this one: an output inside the input is
        // itself an error, as foldersThatCannotBeBuilt shows.
        _sorted.in = dir.filePath(u"in"_s).toStdString();
        const std::string &in = _sorted.in;
        // Two duplicates on the second line: after one space the first key starts at column 2, the
        // next at column 11. Their order tells numeric sorting from text sorting, which would put
        // 11 before 2.
        writeTextFile(in + "/b/system.vyr.json", "{\"id\": 1,\n \"id\": 2, \"id\": 3}");
        // The three bytes in front are the UTF-8 byte-order mark, reported at 1:1. The missing
        // name gives a second warning for the same file, one without a place.
        writeTextFile(in + "/b/resources/z.json",
            "\xEF\xBB\xBF{\"resource_id\": \"z\", \"stats\": {\"id\": 1}}");
        writeTextFile(in + "/b/resources/y.json",
            "{\"resource_id\": \"y#\", \"resource_id\": \"y?\",\n \"stats\": {\"id\": 1, "
            "\"name\": {\"value\": \"Y\"}}}");
        writeTextFile(in + "/a/system.vyr.json", "{}");
        writeTextFile(in + "/a/resources/x.JSON", "{}");
        // The name ends in .json, so only the kind of file can rule it out. An ordinary open for
        // reading would wait here until some process opened the pipe for writing.
        QVERIFY(::mkfifo((in + "/a/resources/pipe.json").c_str(), 0600) == 0);
        QVERIFY(::symlink("/dev/null", (in + "/a/resources/null.json").c_str()) == 0);

        _sorted.checked = checkAllFiles(in, std::nullopt).findings;
        _sorted.built = generateAllFiles(in, dir.filePath(u"out"_s).toStdString()).findings;

        // Each document whose shape fails a build, for errorsAreTheBuildsOwn.
        const std::string shapes = VYR_TEST_DATA_DIR "/shape_failures.json";
        // Each row names a file relative to the input folder and holds the document to write
        // there.
        for (const Json &row : parseJson(readFile(shapes), shapes)) {
            // The reference is good until the next emplace_back, which comes only in the next
            // round.
            ShapeCase &c = _shapes.emplace_back();
            c.in = c.dir->filePath(u"in"_s).toStdString();
            // Written before the row's document, so that a row may put its own text in this place.
            writeTextFile(c.in + "/sys/system.vyr.json", "{}");
            c.path = c.in + "/" + row["file"].get<std::string>();
            writeTextFile(c.path, writeCompactJson(row["document"]));
            // The build is expected to throw; only the message is kept, for comparison with the
            // child's output later.
            try {
                generateAllFiles(c.in, c.dir->filePath(u"out"_s).toStdString());
            } catch (const Error &error) {
                c.buildError = error.what();
            }
        }
    }

    // The findings come sorted by path, then line and column, and a build's summary holds the
    // same warnings: both come from one code.
    void findingsAreSortedAndTheBuildsOwn()
    {
        const std::string &in = _sorted.in;
        const std::vector<Finding> &checked = _sorted.checked;
        const std::vector<Finding> &built = _sorted.built;
        const Run run = check({ QString::fromStdString(in) });
        // Warnings alone leave the status at 0 unless --strict is given.
        QCOMPARE(run.status, 0);
        const QString root = QString::fromStdString(in);
        const QString yKey = u"warning: duplicate key \"resource_id\": the later value is used"_s;
        const QString idKey = u"warning: duplicate key \"id\": the later value is used"_s;
        // Compared unsorted, because the order is what is being tested. Within one file the
        // finding without a place comes first: y.json has its "?" warning before 1:23, and z.json
        // its missing name before 1:1.
        QCOMPARE(run.out.split(u'\n', Qt::SkipEmptyParts),
            QStringList({
                root
                    + u"/a/resources/null.json: warning: a link to a device, not a file: only "
                      "files are read as resource documents"_s,
                root
                    + u"/a/resources/pipe.json: warning: a FIFO, not a file: only files are "
                      "read as resource documents"_s,
                root
                    + u"/a/resources/x.JSON: warning: only names ending in lower-case \".json\" "
                      "are resource documents"_s,
                root
                    + u"/b/resources/y.json: warning: packs to resources/y?_y.vyr, whose name "
                      "holds \"?\": a URL path must write it as %3F, so a client that fetches "
                      "the path as written gets 404"_s,
                root + u"/b/resources/y.json:1:23: "_s + yKey,
                root
                    + u"/b/resources/z.json: warning: falls back to \"unknown_name\": no "
                      "\"name\" or \"abbreviation\" in \"stats\""_s,
                root
                    + u"/b/resources/z.json:1:1: warning: byte-order mark at the start: the "
                      "build reads past it, but other JSON readers may refuse it; save the file "
                      "as UTF-8 without a byte-order mark"_s,
                root + u"/b/system.vyr.json:2:2: "_s + idKey,
                root + u"/b/system.vyr.json:2:11: "_s + idKey,
            }));

        // QCOMPARE leaves the function on a mismatch, so the loop below never indexes past the
        // shorter list.
        QCOMPARE(built.size(), checked.size());
        for (size_t i = 0; i < built.size(); ++i) {
            QCOMPARE(built[i].path, checked[i].path);
            QCOMPARE(built[i].line, checked[i].line);
            QCOMPARE(built[i].column, checked[i].column);
            QCOMPARE(built[i].text, checked[i].text);
            // `path` is relative to the input folder and `file` is the same path with that folder
            // in front.
            QCOMPARE(built[i].file, in + "/" + built[i].path);
            QVERIFY(built[i].severity == Finding::Severity::warning);
        }
        QCOMPARE(built.front().path, "a/resources/null.json");
    }

    // The check calls an error exactly what the build does: the same text after the path.
    void errorsAreTheBuildsOwn()
    {
        // An empty table would let the loop pass without checking anything.
        QVERIFY(!_shapes.empty());
        for (const ShapeCase &c : _shapes) {
            // The two forms differ only around the text: a build says "cannot read P: X" where the
            // check prints "P: error: X".
            const std::string prefix = "cannot read " + c.path + ": ";
            // Has to hold before the substr below, which cuts off exactly this prefix. It also
            // fails for a row whose build threw no error.
            QVERIFY2(c.buildError.starts_with(prefix), c.buildError.c_str());
            const Run run = check({ QString::fromStdString(c.in) });
            QCOMPARE(run.status, 1);
            // The whole output is compared, so the broken document must give one line and nothing
            // else in the folder may be reported.
            QCOMPARE(run.out,
                QString::fromStdString(
                    c.path + ": error: " + c.buildError.substr(prefix.size()) + "\n"));
        }
    }

    // A corpus with three broken documents and a warning of each kind: all of them are found
    // in one run, in the form editors and CI annotate, and the folders are left as they were.
    void reportsEveryErrorAndWarningAndWritesNothing()
    {
        QTemporaryDir dir;
        const std::string in = dir.filePath(u"in"_s).toStdString();
        const std::string out = dir.filePath(u"out"_s).toStdString();
        writeTextFile(in + "/sys/system.vyr.json", "{\"id\": \"sys\"}");
        writeTextFile(in + "/sys/resources/ok.json",
            "{\"resource_id\": \"r\", \"stats\": {\"id\": 1, \"name\": {\"value\": \"A\"}}}");
        // Same resource_id and name as ok.json, so both pack to resources/r_a.vyr; the differing
        // stats id plays no part in the file name.
        writeTextFile(in + "/sys/resources/twin.json",
            "{\"resource_id\": \"r\", \"stats\": {\"id\": 2, \"name\": {\"value\": \"A\"}}}");
        writeTextFile(in + "/sys/resources/syntax.json", "{\n  \"stats\": }");
        writeTextFile(in + "/sys/resources/shape.json", "{\"stats\": {\"name\": \"Rope\"}}");
        writeTextFile(
            in + "/sys/resources/bare.json", "{\"resource_id\": \"b\", \"stats\": {\"id\": 3}}");
        writeTextFile(in + "/sys/resources/upper.JSON", "{}");
        writeTextFile(in + "/other/system.vyr.json", "[]");
        // An output file that no document in the input makes, which the check can notice only
        // because --output names this folder.
        writeTextFile(out + "/sys/resources/gone.vyr", "old");
        // Both snapshots have to be taken before the run, as they are what the folders are
        // compared with afterwards.
        const auto inBefore = contents(in);
        const auto outBefore = contents(out);

        const QString inPath = QString::fromStdString(in);
        const QString outPath = QString::fromStdString(out);
        const Run run = check({ inPath, u"--output"_s, outPath });
        QCOMPARE(run.status, 1);
        const QString resources = inPath + u"/sys/resources/"_s;
        // Listed by kind for the reader and sorted further down, together with the line that has
        // two possible forms.
        QStringList expected {
            resources
                + u"syntax.json:2:12: error: syntax error while parsing value - unexpected "
                  "'}'; expected '[', '{', or a literal"_s,
            resources + u"shape.json: error: \"name\" is neither null nor an object"_s,
            inPath + u"/other/system.vyr.json: error: the top-level value is not an object"_s,
            resources
                + u"bare.json: warning: falls back to \"unknown_name\": no \"name\" or "
                  "\"abbreviation\" in \"stats\""_s,
            resources
                + u"upper.JSON: warning: only names ending in lower-case \".json\" are "
                  "resource documents"_s,
            outPath
                + u"/sys/resources/gone.vyr: warning: no document makes it any more: a build "
                  "removes it"_s,
        };
        // The two documents of one file name: which is the later one follows the listing.
        const auto shared = [&](const QString &earlier, const QString &later) {
            // The warning stands at the later document's path, and its text names both documents
            // in full.
            return resources + later + u": warning: Resources "_s + resources + earlier + u" and "_s
                + resources + later
                + u" both pack to resources/r_a.vyr: the later one overwrites the earlier one"_s;
        };
        const QStringList lines = sortedLines(run.out);
        // Takes whichever form was printed. If neither was, the second goes into the expected list
        // and the comparison fails and shows it.
        const QString sharedLine = lines.contains(shared(u"ok.json"_s, u"twin.json"_s))
            ? shared(u"ok.json"_s, u"twin.json"_s)
            : shared(u"twin.json"_s, u"ok.json"_s);
        expected << sharedLine;
        expected.sort();
        QCOMPARE(lines, expected);
        // The five resources are ok, twin, syntax, shape and bare; upper.JSON is not counted,
        // though it is warned about. The four warnings are bare, upper, gone and the shared file
        // name.
        QCOMPARE(run.err, u"checked 2 systems, 5 resources: 3 errors, 4 warnings\n"_s);

        QVERIFY(contents(in) == inBefore);
        QVERIFY(contents(out) == outBefore);
        QVERIFY(!QFile::exists(outPath + u"/systems.json"_s));
    }

    // The table of JSON mistakes gives the same places and texts here as in the reader.
    void namesJsonMistakesAtTheirPlace()
    {
        const std::string table = VYR_TEST_DATA_DIR "/json_mistakes.json";
        QTemporaryDir dir;
        const std::string in = dir.filePath(u"in"_s).toStdString();
        writeTextFile(in + "/sys/system.vyr.json", "{}");
        QStringList expected;
        int row = 0;
        for (const Json &mistake : parseJson(readFile(table), table)) {
            // Each mistake gets a file of its own, numbered from 10, so a single run has to go on
            // past every broken document and report them all.
            const std::string path = in + "/sys/resources/" + std::to_string(10 + row++) + ".json";
            writeTextFile(path, mistake["text"].get<std::string>());
            expected << QString::fromStdString(path + ":" + mistake["place"].get<std::string>()
                + ": error: " + mistake["message"].get<std::string>());
        }
        const Run run = check({ QString::fromStdString(in) });
        QCOMPARE(run.status, 1);
        // Both sides are sorted as text, so neither the order of the table nor that of the output
        // matters.
        expected.sort();
        QCOMPARE(sortedLines(run.out), expected);
    }

    // `findings` counts the reported items, not the status: a warning under --strict is still one
    // finding but gives status 1.
    void exitStatusAndFormats_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("findings");
        const QString clean = u"{\"resource_id\": \"r\", \"stats\": {\"id\": 1, \"name\": "
                              "{\"value\": \"A\"}}}"_s;
        // Valid but without a name, so it gives the one "unknown_name" warning.
        const QString warned = u"{\"resource_id\": \"r\", \"stats\": {\"id\": 1}}"_s;
        QTest::newRow("clean") << clean << QStringList() << 0 << 0;
        QTest::newRow("clean, strict") << clean << QStringList { u"--strict"_s } << 0 << 0;
        QTest::newRow("a warning") << warned << QStringList() << 0 << 1;
        QTest::newRow("a warning, strict") << warned << QStringList { u"--strict"_s } << 1 << 1;
        QTest::newRow("an error") << u"{"_s << QStringList() << 1 << 1;
        QTest::newRow("json, clean") << clean << QStringList { u"--format"_s, u"json"_s } << 0 << 0;
        QTest::newRow("json, a warning")
            << warned << QStringList { u"--format"_s, u"json"_s, u"--strict"_s } << 1 << 1;
        // The option written as one argument, where the rows above pass the value separately.
        QTest::newRow("json, an error") << u"[1"_s << QStringList { u"--format=json"_s } << 1 << 1;
    }

    void exitStatusAndFormats()
    {
        QFETCH(QString, document);
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(int, findings);
        QTemporaryDir dir;
        const std::string in = dir.filePath(u"in"_s).toStdString();
        writeTextFile(in + "/sys/system.vyr.json", "{}");
        writeTextFile(in + "/sys/resources/a.json", document.toStdString());
        const Run run = check(QStringList { QString::fromStdString(in) } + options);
        QCOMPARE(run.status, status);
        // Joining the options finds both spellings, "--format json" and "--format=json". Text
        // output has one line per finding, so counting newlines is enough.
        if (!options.join(u' ').contains(u"json"_s)) {
            QCOMPARE(run.out.count(u'\n'), findings);
            return;
        }
        QJsonParseError error;
        const QJsonDocument parsed = QJsonDocument::fromJson(run.out.toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(run.out));
        const QJsonArray array = parsed.array();
        QCOMPARE(array.size(), findings);
        for (const QJsonValue &value : array) {
            const QJsonObject finding = value.toObject();
            QCOMPARE(finding.value(u"path"_s).toString(),
                QString::fromStdString(in + "/sys/resources/a.json"));
            // --strict changes the exit status, not the severity. With status 1 the strict row
            // still expects "warning", and only the row without --strict expects "error".
            QCOMPARE(finding.value(u"severity"_s).toString(),
                status == 1 && !options.contains(u"--strict"_s) ? u"error"_s : u"warning"_s);
            QVERIFY(!finding.value(u"message"_s).toString().isEmpty());
            // Both keys must be there even for a finding without a place, such as the missing
            // name.
            QVERIFY(finding.contains(u"line"_s) && finding.contains(u"column"_s));
        }
    }

    // Overlapping folders and a folder of no systems are errors too, and no output is made.
    void foldersThatCannotBeBuilt()
    {
        QTemporaryDir dir;
        const QString in = dir.filePath(u"in"_s);
        // The system file lies directly in the input, so the folder is itself a system and not the
        // parent of any. With the output inside it, one run has two errors to report.
        writeTextFile(in.toStdString() + "/system.vyr.json", "{}");
        const Run run = check({ in, u"--output"_s, in + u"/out"_s });
        QCOMPARE(run.status, 1);
        // Sorted by path: the input folder comes before what lies inside it.
        QCOMPARE(run.out,
            in + u": error: No system folder in "_s + in
                + u" (a system folder holds system.vyr.json), choose its parent folder\n"_s + in
                + u"/out: error: the output folder lies inside the input folder, so the build "
                  "would mix its output with the content it reads; choose an output folder "
                  "outside the input folder\n"_s);
        QVERIFY(!QFile::exists(in + u"/out"_s));

        const QString empty = dir.filePath(u"empty"_s);
        // The folder is created so that the error is about holding no system, not about a missing
        // folder.
        QVERIFY(QDir().mkpath(empty));
        QCOMPARE(check({ empty }).status, 1);
    }
};

// Runs on a QCoreApplication, so no display is needed. The .moc include has to follow because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestVyrkeepCheck)
#include "test_vyrkeep_check.moc"
