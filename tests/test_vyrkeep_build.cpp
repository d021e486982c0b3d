/*
 * Runs the `build` command with chosen arguments and compares its exit status, stdout, stderr and
 * the files it leaves with exact expectations. Tests that need content write a small input tree
 * into a temporary folder of their own, or point at the bundled examples, and pass the paths
 * through one helper that returns the captured result. The tests share no fixture data, so they
 * can run alone or in any order. The expected statuses are 0 for success, 1 for a failed or
 * refused build and 2 for wrong arguments. Much of the message text is matched word for word, so
 * rewording a message in the tool means changing it here too.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include "builder_support.h"
#include "platform_folder_lock.h"
#include "test_support.h"

using namespace Qt::StringLiterals;

// `vyrkeep build` as a user runs it: the summary, the exit statuses and where errors go.
class TestVyrkeepBuild : public QObject
{
    Q_OBJECT

private:
    using Run = vyr::test::CliRun;

    // Supplies the subcommand itself, so callers pass only what follows `build` on the command
    // line. The result carries `status`, `out` and `err`, with the two streams kept apart so a
    // test can tell which one a message went to.
    static Run build(const QStringList &arguments)
    {
        return vyr::test::runCli(QStringLiteral("build"), arguments);
    }

private slots:
    // Two documents that pack to one file: the output stays as a full build writes it (the
    // later one's document, both entries with one path), and the build says so on stderr and
    // in its summary.
    void warnsOfTwoResourcesWithOneFileName()
    {
        // Removed with its contents when the test function returns, which includes the early
        // return of a failed QCOMPARE or QVERIFY.
        QTemporaryDir dir;
        const std::string input = dir.filePath(QStringLiteral("in")).toStdString();
        const QString output = dir.filePath(QStringLiteral("out"));
        // Only the name varies between the two documents. The packed file name is expected to join
        // the resource id, the name in lower case with its separator as an underscore, and the
        // source: "Fire Bolt" and "Fire-Bolt" both give spell_fire_bolt_core.vyr.
        const auto resource = [](const char *name) {
            return std::string("{\"resource_id\": \"spell\", \"stats\": {\"id\": \"1\", "
                               "\"name\": {\"value\": \"")
                + name + "\"}, \"source\": {\"value\": \"core\"}}}";
        };
        vyr::test::writeTextFile(input + "/arcane/system.vyr.json",
            "{\"id\": \"arcane\", \"name\": \"Arcane\", \"version\": \"1.0\"}");
        vyr::test::writeTextFile(input + "/arcane/resources/bolt.json", resource("Fire Bolt"));
        vyr::test::writeTextFile(input + "/arcane/resources/bolt2.json", resource("Fire-Bolt"));

        const Run run = build({ QString::fromStdString(input), output });
        QCOMPARE(run.status, 0);
        // The summary counts documents read, not files left: two resources are reported although
        // they end up in one file.
        QVERIFY2(run.out.startsWith(QStringLiteral("built 1 system, 2 resources, ")),
            qPrintable(run.out));
        QVERIFY2(
            run.out.contains(QStringLiteral(" bytes written, 1 warning (1 shared file name) to ")),
            qPrintable(run.out));
        const QString first
            = QString::fromStdString(input) + QStringLiteral("/arcane/resources/bolt.json");
        const QString second
            = QString::fromStdString(input) + QStringLiteral("/arcane/resources/bolt2.json");
        const QString tail = QStringLiteral(
            " both pack to resources/spell_fire_bolt_core.vyr: the later one overwrites the "
            "earlier one\n");
        // Either document may be named first, so the test doesn't depend on the order in which the
        // build visits the files. The rest of the text is fixed, and comparing the whole of stderr
        // also rules out a second warning.
        QVERIFY2(run.err == u"⚠️ Resources "_s + first + u" and "_s + second + tail
                || run.err == u"⚠️ Resources "_s + second + u" and "_s + first + tail,
            qPrintable(run.err));

        QFile catalogue(output + QStringLiteral("/arcane/resources.json"));
        QVERIFY(catalogue.open(QIODevice::ReadOnly));
        const QByteArray text = catalogue.readAll();
        // The catalogue keeps an entry for each of the two documents, both with the same path,
        // while the folder check below finds the single file they share.
        QCOMPARE(text.count("\"path\": \"resources/spell_fire_bolt_core.vyr\""), 2);
        const QDir resources(output + QStringLiteral("/arcane/resources"));
        QCOMPARE(resources.entryList(QDir::Files),
            QStringList { QStringLiteral("spell_fire_bolt_core.vyr") });
    }

    void buildsTheExampleAndSummarises_data()
    {
        // Column names and types must match the QFETCH calls in the test of the same name without
        // `_data`. Qt Test runs that test once per row.
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("form");
        QTest::newRow("dev") << QStringList() << QStringLiteral("(dev)");
        QTest::newRow("release") << QStringList { QStringLiteral("--release") }
                                 << QStringLiteral("(release)");
    }

    void buildsTheExampleAndSummarises()
    {
        QFETCH(QStringList, extra);
        QFETCH(QString, form);
        QTemporaryDir dir;
        const QString output = dir.filePath(QStringLiteral("out"));
        // The row's extra arguments come after the two folders, so the release row also shows that
        // the option is accepted in last place.
        const Run run = build(
            QStringList { QStringLiteral(VYR_SOURCE_DIR "/examples/content"), output } + extra);
        QCOMPARE(run.status, 0);
        // These counts follow the content under examples/content and must be changed when a system
        // or resource is added or removed there.
        QVERIFY2(run.out.startsWith(QStringLiteral("built 3 systems, 8 resources, ")),
            qPrintable(run.out));
        // The bundled example is a newcomer's first build: it builds clean.
        QVERIFY2(run.out.contains(
                     QStringLiteral(" bytes written to ") + output + QStringLiteral(" in ")),
            qPrintable(run.out));
        // Trimming drops the final newline, which would otherwise keep the text from ending with
        // the form. The count below then holds the summary to a single line.
        QVERIFY(run.out.trimmed().endsWith(form));
        QCOMPARE(run.out.count(u'\n'), 1);
        // Not a terminal: no progress line, and no warning.
        QCOMPARE(run.err, QString());
        QVERIFY(QFile::exists(output + QStringLiteral("/systems.vyr")));
        QVERIFY(QFile::exists(output + QStringLiteral("/ashen_realms/resources.vyr.gzip")));
    }

    void failureIsReportedWithStatusOne()
    {
        QTemporaryDir dir;
        const std::string input = dir.filePath(QStringLiteral("in")).toStdString();
        // The value after the colon is missing. In `{"id": }` the closing brace is the eighth
        // character of the first line, hence the position 1:8 in the expected error.
        vyr::test::writeTextFile(input + "/sys/system.vyr.json", "{\"id\": }");
        const Run run
            = build({ QString::fromStdString(input), dir.filePath(QStringLiteral("out")) });
        QCOMPARE(run.status, 1);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.err,
            QStringLiteral("vyrkeep: build failed: cannot parse %1/sys/system.vyr.json:1:8: syntax "
                           "error while parsing value - unexpected '}'; expected '[', '{', or a "
                           "literal\n")
                .arg(QString::fromStdString(input)));
    }

    // A folder of the author's own files: the build proceeds, names them in one line and leaves
    // them where they are.
    void authorsFilesInOutputStay()
    {
        QTemporaryDir dir;
        const std::string in = dir.filePath(QStringLiteral("in")).toStdString();
        const QString output = dir.filePath(QStringLiteral("out"));
        vyr::test::writeTextFile(in + "/sys/system.vyr.json", "{\"id\": \"sys\"}");
        vyr::test::writeTextFile(output.toStdString() + "/README.md", "mine");
        vyr::test::writeTextFile(output.toStdString() + "/photos/a.jpg", "mine");
        const Run run = build({ QString::fromStdString(in), output });
        QCOMPARE(run.status, 0);
        // Both files are counted, but the one in a subfolder is named by its top folder:
        // photos/a.jpg appears as photos/.
        QCOMPARE(run.err,
            u"⚠️ "_s + output
                + u" holds 2 files that no build writes, which the build leaves where they are: "
                  "README.md, photos/\n"_s);
        QCOMPARE(vyr::readFile(output.toStdString() + "/README.md"), std::string("mine"));
        QVERIFY(QFile::exists(output + u"/photos/a.jpg"_s));
    }

    // Wrong folders get a word: an input that is itself a system folder fails, writes nothing and
    // says which folder to choose; an output inside the input is refused before anything is
    // written.
    void wrongFoldersGetAWord()
    {
        QTemporaryDir dir;
        const QString system = dir.filePath(QStringLiteral("sys"));
        vyr::test::writeTextFile(system.toStdString() + "/system.vyr.json", "{\"id\": \"sys\"}");
        const QString output = dir.filePath(QStringLiteral("out"));
        Run run = build({ system, output });
        QCOMPARE(run.status, 1);
        QCOMPARE(run.err,
            u"vyrkeep: build failed: No system folder in "_s + system
                + u" (a system folder holds system.vyr.json), choose its parent folder\n"_s);
        // The failed build must not even create the output folder, so a mistaken input leaves
        // nothing to clean up.
        QVERIFY(!QFile::exists(output));

        run = build({ system, system });
        QCOMPARE(run.status, 1);
        QCOMPARE(run.err,
            u"vyrkeep: build failed: cannot build "_s + system + u" into "_s + system
                + u": the output folder is the input folder, so the build would mix its output "
                  "with the content it reads; choose an output folder outside the input folder\n"_s);
        // The refusal has to come before any output is written, since here that output would land
        // among the sources: the folder still lists just the document written above.
        QCOMPARE(QDir(system).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("system.vyr.json") });
    }

    // OUTPUT that another tool holds (here: this test) is left as it was, byte for byte, and
    // nothing appears beside it; the build names the holder with its pid and ends with status 1.
    // Once the folder is free, it builds there.
    void aFolderInUseIsLeftAsItWas()
    {
        QTemporaryDir dir;
        const QString output = dir.filePath(QStringLiteral("out"));
        // Fills the output with a real earlier build, so the refused build has something it could
        // damage.
        QCOMPARE(build({ QStringLiteral(VYR_SOURCE_DIR "/examples/content"), output }).status, 0);
        const std::string input = dir.filePath(QStringLiteral("in")).toStdString();
        vyr::test::writeTextFile(input + "/other/system.vyr.json", "{\"id\": \"other\"}");
        // Covers the whole temporary folder, not just the output, so a file left beside it would
        // show up as well. It is taken after the new input is written and before the lock, as both
        // would otherwise blur the comparison.
        const std::map<std::string, std::string> before
            = vyr::test::folderTree(dir.path().toStdString());

        // Must stay alive until the refused build has ended, because the lock lasts as long as
        // this object holds it.
        std::optional<vyr::FolderLock> held = vyr::FolderLock::tryTake(output.toStdString());
        QVERIFY(held);
        const Run refused = build({ QString::fromStdString(input), output, u"--release"_s });
        QCOMPARE(refused.status, 1);
        QVERIFY(refused.out.isEmpty());
        // The build should name this test process as the holder, hence its own pid. Where holders
        // can't be known, the expected text is made from a default holder instead.
        const vyr::FolderLockHolder holder = vyr::folderLockHoldersKnown()
            ? vyr::FolderLockHolder { vyr::FolderLockHolder::Kind::otherProgram, ::getpid() }
            : vyr::FolderLockHolder {};
        QCOMPARE(refused.err,
            u"❌ "_s
                + QString::fromStdString(vyr::folderInUseText(
                    "The output folder " + output.toStdString(), holder, "then build again"))
                + u'\n');
        QVERIFY(vyr::test::folderTree(dir.path().toStdString()) == before);

        // Releases the lock before the second build, which would otherwise be refused like the
        // first.
        held.reset();
        const Run built = build({ QString::fromStdString(input), output });
        QCOMPARE(built.status, 0);
        QVERIFY2(built.out.startsWith(u"built 1 system, "_s), qPrintable(built.out));
    }

    // A failed build into a folder that did not exist leaves none.
    void aFailedBuildLeavesNoFolderItMade()
    {
        QTemporaryDir dir;
        const std::string input = dir.filePath(QStringLiteral("in")).toStdString();
        vyr::test::writeTextFile(input + "/sys/system.vyr.json", "{\"id\": }");
        const QString output = dir.filePath(QStringLiteral("out"));
        QCOMPARE(build({ QString::fromStdString(input), output }).status, 1);
        QVERIFY(!QFileInfo::exists(output));
    }

    // Rows pair an argument list with the first line expected on stderr, without its `vyrkeep: `
    // prefix.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no arguments") << QStringList() << QStringLiteral("missing INPUT or OUTPUT");
        QTest::newRow("one argument")
            << QStringList { QStringLiteral("in") } << QStringLiteral("missing INPUT or OUTPUT");
        QTest::newRow("three arguments") << QStringList { QStringLiteral("a"), QStringLiteral("b"),
            QStringLiteral("c") } << QStringLiteral("too many arguments");
        QTest::newRow("unknown option") << QStringList { QStringLiteral("a"), QStringLiteral("b"),
            QStringLiteral("--fast") } << QStringLiteral("unknown option: --fast");
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run run = build(arguments);
        // Status 2 sets a wrong command line apart from a build that started and failed, which
        // gives 1.
        QCOMPARE(run.status, 2);
        QVERIFY2(
            run.err.startsWith(QStringLiteral("vyrkeep: ") + message + u'\n'), qPrintable(run.err));
        QVERIFY(run.err.contains(QStringLiteral("Usage: vyrkeep build INPUT OUTPUT [--release]")));
    }

    void helpAndVersion()
    {
        const Run help = build({ QStringLiteral("--help") });
        QCOMPARE(help.status, 0);
        // Help that was asked for goes to stdout with status 0, whereas the same usage line after
        // a wrong command line is expected on stderr.
        QVERIFY(
            help.out.startsWith(QStringLiteral("Usage: vyrkeep build INPUT OUTPUT [--release]")));
        const Run version = build({ QStringLiteral("--version") });
        QCOMPARE(version.status, 0);
        // VYR_VERSION has to be a string literal, because it is joined to its neighbours at
        // compile time.
        QCOMPARE(version.out, QStringLiteral("vyrkeep " VYR_VERSION "\n"));
    }
};

// Provides a main without a GUI application, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestVyrkeepBuild)
#include "test_vyrkeep_build.moc"
