/*
 * Checks how log lines, build results and editor settings become links, status texts, problem
 * lists and commands, by looking at return values alone. Most checks come in pairs: Qt Test calls
 * the slot ending in _data first to fill a table, then runs the slot of the same name once per
 * row, so the column names and types must agree on both sides. The rows also lean on values fixed
 * in the partner slot, such as the input folder /c, the time 12:03:04 or the place /a
 * b/x.json:3:7; changing one there means changing the expected texts too. Slots that need files on
 * disk make their own temporary folder.
 */
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

#include "main_build_status.h"
#include "main_editor_launcher.h"
#include "main_log_text.h"
#include "main_output_source.h"
#include "main_problems.h"
#include "platform.h"
#include "system_builder_documents.h"
#include "test_device_fakes.h"
#include "test_support.h"

using namespace Qt::Literals::StringLiterals;
using namespace vyr;

Q_DECLARE_METATYPE(std::optional<vyr::EditorCommand>)

// What the window reads in and writes about the log without a widget: the places that become
// links, the marking of failures and warnings, the status and progress texts, and the command
// that opens a place in the author's editor.
namespace {

// The resource file name the build gives the document at `path`.
std::string fileNameOf(const std::string &path)
{
    // The call needs a string as its third argument; only the file name in the result matters
    // here.
    std::string indented;
    return vyr::readResourceDocument(path, vyr::readFile(path), indented).fileName;
}

} // namespace

class TestMainTexts : public QObject
{
    Q_OBJECT

private slots:
    // The expected texts hold "10,000" and "12.3 s", whose separators depend on the locale. Fixing
    // the default once, before the other slots, keeps them the same on a machine set to another
    // language.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void findsFileLocations_data()
    {
        QTest::addColumn<QString>("line");
        // "start+length=PATH:LINE:COLUMN" for each place found.
        QTest::addColumn<QStringList>("found");
        // Positions count QString units, and the marker is one unit: 2 for it and its space, 20
        // for "Error during build: " and 13 for "cannot parse " put the path at 35. The length of
        // 19 takes in ":3:7".
        QTest::newRow("build error")
            << u"❌ Error during build: cannot parse /c/alpha/a.json:3:7: syntax error"_s
            << QStringList { u"35+19=/c/alpha/a.json:3:7"_s };
        // A space does not end a path, so the place runs from the first slash to the column, 33
        // units in all.
        QTest::newRow("path with spaces")
            << u"cannot parse /Users/a b/My Content/x.json:12:1: oops"_s
            << QStringList { u"13+33=/Users/a b/My Content/x.json:12:1"_s };
        // Since spaces may belong to a path, a search from the first slash could swallow both
        // names as one. The place has to start at 36, the second mention, and not at 12.
        QTest::newRow("the same path named before without a place")
            << u"cannot pack /c/x.json: cannot parse /c/x.json:1:2: end"_s
            << QStringList { u"36+13=/c/x.json:1:2"_s };
        // The brackets stay outside the link: the second place starts at 17, just after the
        // opening one.
        QTest::newRow("two places")
            << u"/a.json:1:2 and (/b.json:30:40)"_s
            << QStringList { u"0+11=/a.json:1:2"_s, u"17+13=/b.json:30:40"_s };
        // From here on the rows expect no link: a place needs an absolute path, a line and a
        // column, and its first slash may not follow a letter as in "a/b".
        QTest::newRow("no column") << u"cannot read /c/x.json:3: nothing"_s << QStringList();
        QTest::newRow("relative path") << u"cannot parse c/x.json:3:7: no"_s << QStringList();
        QTest::newRow("inside a word") << u"a/b/x.json:3:7"_s << QStringList();
        QTest::newRow("time of day") << u"✅ Built 12:03:04 · 3 systems"_s << QStringList();
        // 2345678901 is larger than a 32-bit int can hold. The row expects no place at all, not
        // one with a column cut short.
        QTest::newRow("a longer number follows") << u"/x.json:1:2345678901"_s << QStringList();
    }

    void findsFileLocations()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, found);
        QStringList actual;
        for (const LocationInText &location : findFileLocations(line)) {
            actual << QString::number(location.start) + u'+' + QString::number(location.length)
                    + u'=' + location.location.text();
            // Start and length must cut exactly the location's text out of the line, or a link
            // would cover the wrong characters.
            QCOMPARE(line.mid(location.start, location.length), location.location.text());
            // Round trip: the text of a found place parses back to a place with the same text.
            QCOMPARE(parseFileLocation(location.location.text())->text(), location.location.text());
        }
        // Comparing whole lists makes an extra place, a missing one or a changed order fail as
        // well.
        QCOMPARE(actual, found);
    }

    // Unlike findFileLocations, which searches a line, parseFileLocation takes the string as one
    // place: words before or after it, or a missing column, give an empty result.
    void parsesOnlyWholeLocations()
    {
        QCOMPARE(parseFileLocation(u"/a b/x.json:3:7"_s)->path, u"/a b/x.json"_s);
        QCOMPARE(parseFileLocation(u"/a b/x.json:3:7"_s)->column, 7);
        QVERIFY(!parseFileLocation(u"see /x.json:3:7"_s));
        QVERIFY(!parseFileLocation(u"/x.json:3:7 and more"_s));
        QVERIFY(!parseFileLocation(u"/x.json:3"_s));
    }

    // Output paths in a phone's line, also inside the preview's URL; other paths are not.
    void findsOutputPaths_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("a resource and a system document")
            << u"E/Catalogue: bad star_drift/resources/gear_e_v_a_suit.vyr (see tidebound/system.vyr)"_s
            << QStringList { u"star_drift/resources/gear_e_v_a_suit.vyr"_s,
                   u"tidebound/system.vyr"_s };
        // The host and port are not part of the result, though only a slash parts them from the
        // system folder.
        QTest::newRow("in the preview's URL")
            << u"GET http://localhost:9090/ashen_realms/resources/axe.vyr failed"_s
            << QStringList { u"ashen_realms/resources/axe.vyr"_s };
        // Each of these misses the expected shape in one way: another ending, no system folder
        // before "resources", a longer ending after ".vyr", or a middle folder that is not
        // "resources".
        QTest::newRow("not output paths")
            << u"/data/app/base.apk resources/x.vyr star_drift/resources.vyr.gzip a/b/c.vyr"_s
            << QStringList {};
    }

    void findsOutputPaths()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, paths);
        QStringList found;
        for (const vyr::OutputPathInText &path : vyr::findOutputPaths(text.toStdString()))
            found << QString::fromStdString(path.path);
        QCOMPARE(found, paths);
    }

    // An output path opens the document it was made from: the resource document whose
    // resource file name it bears, whatever the document's own file name.
    void sourceDocumentOfAnOutputPath()
    {
        QTemporaryDir input;
        const std::string root = input.path().toStdString();
        vyr::test::writeTextFile(root + "/star_drift/system.vyr.json", R"({"id": 1})");
        // Both documents share the resource_id "gear" and differ only in the name, so the id alone
        // cannot tell which one an output path came from.
        vyr::test::writeTextFile(root + "/star_drift/resources/suit.json",
            R"({"resource_id": "gear", "stats": {"name": {"value": "EVA Suit"}}})");
        vyr::test::writeTextFile(root + "/star_drift/resources/other.json",
            R"({"resource_id": "gear", "stats": {"name": {"value": "Helmet"}}})");
        QCOMPARE(vyr::sourceDocumentOf(root, "star_drift/system.vyr"),
            std::optional(root + "/star_drift/system.vyr.json"));
        // The expected name is taken from the build's own reading of the document, so this check
        // does not repeat the naming rule. It then passes through findOutputPaths, as a path found
        // in a log line would.
        const std::string suit = vyr::findOutputPaths("x star_drift/resources/"
            + fileNameOf(root + "/star_drift/resources/suit.json") + ".vyr")
                                     .at(0)
                                     .path;
        QCOMPARE(vyr::sourceDocumentOf(root, suit),
            std::optional(root + "/star_drift/resources/suit.json"));
        QCOMPARE(vyr::sourceDocumentOf(root, "star_drift/resources/nothing.vyr"), std::nullopt);
        // A path that climbs out with ".." has no source document, even though the rest of it
        // names a real system.
        QCOMPARE(vyr::sourceDocumentOf(root, "../star_drift/system.vyr"), std::nullopt);
    }

    void linesAreMarkedByTheirMarker()
    {
        QCOMPARE(logLineKind(u"❌ Error during build: x"_s), LogLineKind::failure);
        QCOMPARE(logLineKind(u"⚠️ Input folder not set."_s), LogLineKind::warning);
        // A success marker gets no kind of its own; it counts as plain, like a line without a
        // marker.
        QCOMPARE(logLineKind(u"✅ Build complete."_s), LogLineKind::plain);
        QCOMPARE(logLineKind(u"Release packaging cancelled."_s), LogLineKind::plain);
    }

    void buildStatus_data()
    {
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<int>("systems");
        QTest::addColumn<int>("resources");
        QTest::addColumn<int>("milliseconds");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("built") << true << 3 << 8 << 14 << QString()
                               << u"✅ Built 12:03:04 · 3 systems · 8 resources · 14 ms"_s;
        // Covers the singular nouns and the change of unit: 12345 ms is shown as 12.3 s, while 999
        // ms in the next row stays in milliseconds. Zero takes the plural.
        QTest::newRow("one of each, slow")
            << true << 1 << 1 << 12345 << QString()
            << u"✅ Built 12:03:04 · 1 system · 1 resource · 12.3 s"_s;
        QTest::newRow("many") << true << 0 << 10000 << 999 << QString()
                              << u"✅ Built 12:03:04 · 0 systems · 10,000 resources · 999 ms"_s;
        // On failure the text drops the time, the counts and the reason, and keeps the place with
        // the input folder /c cut off its front.
        QTest::newRow("failed at a place")
            << false << 0 << 0 << 0
            << u"cannot parse /c/sys/resources/longsword.json:16:10: syntax error"_s
            << u"❌ Build failed: sys/resources/longsword.json:16:10"_s;
        QTest::newRow("failed on a file")
            << false << 0 << 0 << 0
            << u"cannot read /c/sys/resources/rope.json: \"name\" is neither null nor an object"_s
            << u"❌ Build failed: sys/resources/rope.json"_s;
        // "/cd" starts with the same characters as the input folder "/c" but is a different
        // folder. Only the file name and place remain, so a plain prefix comparison would fail
        // here.
        QTest::newRow("failed on a file outside the input folder")
            << false << 0 << 0 << 0 << u"cannot parse /cd/sys/resources/rope.json:1:2: x"_s
            << u"❌ Build failed: rope.json:1:2"_s;
        // The message names the input folder itself and no file in it, so there is no place to
        // show.
        QTest::newRow("failed on the input folder")
            << false << 0 << 0 << 0
            << u"No system folder in /c (a system folder holds system.vyr.json)"_s
            << u"❌ Build failed"_s;
        QTest::newRow("failed elsewhere")
            << false << 0 << 0 << 0 << u"cannot write: disk full"_s << u"❌ Build failed"_s;
    }

    void buildStatus()
    {
        QFETCH(bool, succeeded);
        QFETCH(int, systems);
        QFETCH(int, resources);
        QFETCH(int, milliseconds);
        QFETCH(QString, error);
        QFETCH(QString, text);
        BuildOutcome outcome;
        outcome.succeeded = succeeded;
        outcome.finishedAt = QTime(12, 3, 4);
        outcome.systems = systems;
        outcome.resources = resources;
        outcome.duration = std::chrono::milliseconds(milliseconds);
        outcome.error = error;
        outcome.inputFolder = u"/c"_s;
        QCOMPARE(buildStatusText(outcome), text);
    }

    // After a failure of /c on s/resources/b.json the Problems view holds its error and the
    // warnings before that still apply. Findings are written "E|W path:line".
    void problemsAfterAFailure_data()
    {
        QTest::addColumn<QString>("beforeFolder");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("gone");
        QTest::addColumn<QStringList>("after");
        const QStringList before { u"W s/resources/a.json:0"_s, u"W s/resources/b.json:4"_s,
            u"E s/resources/c.json:1"_s, u"W s/resources/d.json:1"_s };
        QTest::newRow("warnings of other files stay")
            << u"/c"_s << before << QStringList()
            << QStringList { u"W s/resources/a.json:0"_s, u"E s/resources/b.json:2"_s,
                   u"W s/resources/d.json:1"_s };
        QTest::newRow("not those of a file that is gone")
            << u"/c"_s << before << QStringList { u"/c/s/resources/a.json"_s }
            << QStringList { u"E s/resources/b.json:2"_s, u"W s/resources/d.json:1"_s };
        // The earlier findings belong to /old, so they say nothing about /c, even where the
        // relative paths are the same.
        QTest::newRow("none of another input folder")
            << u"/old"_s << before << QStringList() << QStringList { u"E s/resources/b.json:2"_s };
        QTest::newRow("nothing before") << QString() << QStringList() << QStringList()
                                        << QStringList { u"E s/resources/b.json:2"_s };
    }

    void problemsAfterAFailure()
    {
        QFETCH(QString, beforeFolder);
        QFETCH(QStringList, before);
        QFETCH(QStringList, gone);
        QFETCH(QStringList, after);
        // Stays null when a row has no earlier findings, so the "nothing before" row also checks
        // that a null pointer is accepted.
        std::shared_ptr<std::vector<Finding>> findings;
        if (!before.isEmpty())
            findings = std::make_shared<std::vector<Finding>>();
        for (const QString &text : before) {
            Finding finding;
            finding.severity
                = text.startsWith(u'E') ? Finding::Severity::error : Finding::Severity::warning;
            // Takes "W s/resources/b.json:4" apart: the first two characters are the severity and
            // a space, the part up to the colon is the path, and the number after it is the line.
            // A path with a colon would break this.
            const QString path = text.mid(2).section(u':', 0, 0);
            finding.path = path.toStdString();
            finding.file = (beforeFolder + u'/' + path).toStdString();
            finding.line = text.section(u':', 1).toInt();
            finding.text = "t";
            findings->push_back(finding);
        }
        // The last argument answers whether a file still exists. Passing a lambda over the "gone"
        // list lets the rows decide that without files on disk; it is compared with full paths, so
        // "gone" holds /c/s/... and not s/....
        const Problems problems = problemsAfterFailure("/c",
            "cannot parse /c/s/resources/b.json:2:3: oops", beforeFolder.toStdString(), findings,
            [&](const std::string &file) { return !gone.contains(QString::fromStdString(file)); });
        QStringList listed;
        for (const Finding &finding : *problems) {
            listed << (finding.severity == Finding::Severity::error ? u"E "_s : u"W "_s)
                    + QString::fromStdString(finding.path) + u':' + QString::number(finding.line);
        }
        QCOMPARE(listed, after);
    }

    void buildProgress()
    {
        BuildProgress progress;
        progress.systemsDone = 2;
        progress.systemsTotal = 3;
        progress.resourcesDone = 4000;
        progress.resourcesTotal = 10000;
        QCOMPARE(buildProgressText(false, progress),
            u"Building: 2 of 3 systems · 4,000 of 10,000 documents"_s);
        // The counts done stay at 2 and 4,000 on purpose: "2 of 1 system" shows that the noun
        // follows the total, not the number done.
        progress.systemsTotal = 1;
        progress.resourcesTotal = 1;
        QCOMPARE(
            buildProgressText(true, progress), u"Release: 2 of 1 system · 4,000 of 1 document"_s);
    }

    void editorCommands_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("terminal");
        // Program, then arguments, joined with "|"; empty for the desktop's default application.
        QTest::addColumn<QString>("command");
        const QString term = u"/usr/bin/x-terminal-emulator"_s;
        QTest::newRow("VS Code") << u"code"_s << term << u"code|-g|/a b/x.json:3:7"_s;
        // The editor is recognised by its program name even with a folder before it, and the
        // author's own arguments stay ahead of the added ones.
        QTest::newRow("VS Code waiting, by path")
            << u"/usr/bin/code --wait"_s << term << u"/usr/bin/code|--wait|-g|/a b/x.json:3:7"_s;
        QTest::newRow("Sublime Text") << u"subl"_s << term << u"subl|/a b/x.json:3:7"_s;
        QTest::newRow("gedit") << u"gedit"_s << term << u"gedit|+3:7|/a b/x.json"_s;
        QTest::newRow("emacsclient in a frame")
            << u"emacsclient -c"_s << term << u"emacsclient|-c|+3:7|/a b/x.json"_s;
        // The same editor can need a terminal or not, depending on its arguments: "-nw" keeps
        // emacs in text mode, so the command is wrapped in the terminal's "-e".
        QTest::newRow("emacs in the terminal")
            << u"emacs -nw"_s << term << term + u"|-e|emacs|-nw|+3:7|/a b/x.json"_s;
        // The cursor call is a single argument although it contains spaces; the program and its
        // arguments are kept as a list, not as one shell line.
        QTest::newRow("vim in a terminal")
            << u"vim"_s << term << term + u"|-e|vim|+call cursor(3, 7)|/a b/x.json"_s;
        QTest::newRow("nano in a terminal")
            << u"nano"_s << term << term + u"|-e|nano|+3,7|/a b/x.json"_s;
        // Without a terminal there is nothing to run vim in, so no command is made. This is the
        // one row that also expects a fallback line.
        QTest::newRow("vim without a terminal") << u"vim"_s << QString() << QString();
        // The quotes hold a program path with a space together. For an editor that is not known,
        // only the file is passed, since its way of taking a line and column is unknown.
        QTest::newRow("unknown editor, quoted path")
            << u"\"/opt/My Editor/edit\" -n"_s << term << u"/opt/My Editor/edit|-n|/a b/x.json"_s;
        QTest::newRow("none") << QString() << term << QString();
    }

    void editorCommands()
    {
        QFETCH(QString, editor);
        QFETCH(QString, terminal);
        QFETCH(QString, command);
        const std::optional<EditorCommand> made
            = editorCommand(editor, FileLocation { u"/a b/x.json"_s, 3, 7 }, terminal);
        // An empty string stands for "no command", which lets one text column cover both outcomes.
        QCOMPARE(made ? (QStringList { made->program } + made->arguments).join(u'|') : QString(),
            command);
        // Only an editor that cannot run says why the default application opens the file.
        const std::optional<QString> fallback
            = editorFallbackLine(editor, FileLocation { u"/a b/x.json"_s, 3, 7 }, terminal);
        QCOMPARE(fallback.has_value(), !made && !editor.isEmpty());
        // The expected text names vim outright, so a new row with another terminal editor and no
        // terminal would need this text to be built from the row.
        if (fallback)
            QCOMPARE(*fallback,
                u"⚠️ The editor vim runs in a terminal, and there is no x-terminal-emulator to "
                u"run "
                "it in: opening /a b/x.json with the desktop's default application instead, "
                "without its line and column; install a terminal, or set an editor with a window "
                "(\"editor\" in the settings, or $VISUAL)"_s);
    }

    void editorChoice()
    {
        test::EnvironmentOverride environment;
        // Empty variables count as not set, so the first call finds no editor. The steps then add
        // one source at a time: the setting wins over VISUAL, and VISUAL over EDITOR.
        environment.set("VISUAL", "");
        environment.set("EDITOR", "");
        QCOMPARE(chosenEditor(std::nullopt), QString());
        environment.set("EDITOR", "vim");
        QCOMPARE(chosenEditor(std::nullopt), u"vim"_s);
        environment.set("VISUAL", "code --wait");
        QCOMPARE(chosenEditor(std::nullopt), u"code --wait"_s);
        QCOMPARE(chosenEditor(std::string("subl")), u"subl"_s);
        // A setting of only spaces counts as none, and the choice falls back to VISUAL.
        QCOMPARE(chosenEditor(std::string("  ")), u"code --wait"_s);
    }

    void onlyFilesInsideTheFolder()
    {
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString();
        test::writeTextFile(root + "/content/a/x.json", "{}");
        // "contented" begins with "content", so a comparison of bare prefixes would wrongly take
        // this file as inside the folder.
        test::writeTextFile(root + "/contented/y.json", "{}");
        test::writeTextFile(root + "/outside.json", "{}");
        // The link lies inside the folder but leads to a file outside it; the check below expects
        // the target to decide.
        QVERIFY(QFile::link(dir.filePath(u"outside.json"_s), dir.filePath(u"content/link.json"_s)));
        const QString folder = dir.filePath(u"content"_s);
        QVERIFY(isFileInsideFolder(folder + u"/a/x.json"_s, folder));
        // A ".." that stays within the folder is fine, and so is a trailing slash on the folder's
        // name.
        QVERIFY(isFileInsideFolder(folder + u"/a/../a/x.json"_s, folder + u"/"_s));
        QVERIFY(!isFileInsideFolder(folder + u"/../outside.json"_s, folder));
        QVERIFY(!isFileInsideFolder(dir.filePath(u"contented/y.json"_s), folder));
        QVERIFY(!isFileInsideFolder(folder + u"/link.json"_s, folder));
        // Being inside is not enough: a directory and a missing file are both refused.
        QVERIFY(!isFileInsideFolder(folder + u"/a"_s, folder));
        QVERIFY(!isFileInsideFolder(folder + u"/missing.json"_s, folder));
    }
};

// Runs with a QCoreApplication and no GUI, so the checks need no display; code that creates a
// widget cannot be tested in this program.
QTEST_GUILESS_MAIN(TestMainTexts)
#include "test_main_texts.moc"
