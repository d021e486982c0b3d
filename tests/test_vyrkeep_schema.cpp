/*
 * Runs the `schema` subcommand and judges it by its exit status, its two output streams and the
 * files it leaves behind. The tests cover three ways to call it: writing the schemas into a
 * folder, printing them, and merging them into an editor's settings file. A test that needs files
 * works in its own temporary folder, so the tests share no state and may run in any order. Results
 * are parsed again as JSON and compared by value, which leaves the command free to choose its
 * formatting.
 */
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "builder_support.h"
#include "platform_file.h"
#include "test_support.h"

using namespace Qt::StringLiterals;
using namespace vyr;
using namespace vyr::test;

// `vyrkeep schema`: the documents' JSON Schemas, checked by a real validator against what the
// build refuses and what it builds, and their mapping into an editor's settings.
class TestVyrkeepSchema : public QObject
{
    Q_OBJECT

private:
    using Run = vyr::test::CliRun;

    static Run schema(const QStringList &arguments)
    {
        return vyr::test::runCli(QStringLiteral("schema"), arguments);
    }

    static QJsonObject readObject(const QString &path)
    {
        QFile file(path);
        // A file that can't be opened gives an empty object, and so does one that isn't valid
        // JSON. The caller then fails on its own comparisons, for example with 0 mappings instead
        // of 2.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

private slots:
    // Debian's python3-jsonschema (scripts/install-deps.sh installs it) validates the schemas:
    // every shape that fails a build is rejected, every example and test corpus document is
    // accepted.
    void validatorRejectsWhatFailsABuildAndAcceptsTheCorpora()
    {
        QTemporaryDir dir;
        const Run run = schema({ u"--output"_s, dir.path() });
        QCOMPARE(run.status, 0);
        QVERIFY(run.out.isEmpty());
        // The system interpreter is tried first because a python3 found earlier on PATH, such as
        // one in a virtual environment, may not see modules installed by Debian packages.
        QString python = QStandardPaths::findExecutable(u"python3"_s, { u"/usr/bin"_s });
        if (python.isEmpty())
            python = QStandardPaths::findExecutable(u"python3"_s);
        QVERIFY2(!python.isEmpty(), "python3 is missing: run scripts/install-deps.sh");
        QProcess validator;
        validator.start(python,
            { QStringLiteral(VYR_SOURCE_DIR "/tests/validate_schemas.py"), dir.path(),
                QStringLiteral(VYR_TEST_DATA_DIR "/shape_failures.json"),
                QStringLiteral(VYR_SOURCE_DIR "/examples/content"),
                QStringLiteral(VYR_TEST_DATA_DIR "/builder/input") });
        // This is false after 60 seconds and also when the process could not be started, so the
        // exit code below is read only from a finished run.
        QVERIFY(validator.waitForFinished(60000));
        // Both streams go into the failure message, so a Python traceback on standard error is
        // shown as well.
        const QString output = QString::fromUtf8(
            validator.readAllStandardOutput() + validator.readAllStandardError());
        QVERIFY2(validator.exitCode() == 0, qPrintable(output));
        // The summary must be present in addition to exit code 0. The leading space matters:
        // without it "10 misses" would match too.
        QVERIFY2(output.contains(u" 0 misses"_s), qPrintable(output));
    }

    // Without options both schemas go to standard output, each under its file pattern.
    void bothSchemasOnStandardOutput()
    {
        const Run run = schema({});
        QCOMPARE(run.status, 0);
        const QJsonObject both = QJsonDocument::fromJson(run.out.toUtf8()).object();
        // QJsonObject returns its keys sorted, so this comparison doesn't depend on the order in
        // which the schemas were printed.
        QCOMPARE(both.keys(), (QStringList { u"resources/*.json"_s, u"system.vyr.json"_s }));
        for (const QJsonValue &each : both) {
            QCOMPARE(each.toObject().value(u"$schema"_s).toString(),
                u"https://json-schema.org/draft/2020-12/schema"_s);
        }
        // The members the build reads are documented.
        const QJsonObject stats = both.value(u"resources/*.json"_s)
                                      .toObject()
                                      .value(u"properties"_s)
                                      .toObject()
                                      .value(u"stats"_s)
                                      .toObject();
        // A step missing anywhere on the path yields an empty object and finally an empty string,
        // so an absent member fails just like an undescribed one, and the message names it.
        for (const QString &member :
            { u"id"_s, u"name"_s, u"abbreviation"_s, u"source"_s, u"updated_at"_s }) {
            QVERIFY2(!stats.value(u"properties"_s)
                          .toObject()
                          .value(member)
                          .toObject()
                          .value(u"description"_s)
                          .toString()
                          .isEmpty(),
                qPrintable(member));
        }
    }

    void vscodeSettingsAreMerged_data()
    {
        QTest::addColumn<QString>("before"); // empty: no settings file yet
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("keptKeys");
        // Expected length of `json.schemas` after the merge: the command's own two entries plus
        // foreign ones, so one "*.foo" entry gives 3. Refused rows return before this is read.
        QTest::addColumn<int>("mappings");
        QTest::newRow("no settings yet") << QString() << 0 << QStringList() << 2;
        QTest::newRow("other settings and mappings kept")
            << u"{\"editor.tabSize\": 2, \"json.schemas\": [{\"fileMatch\": [\"*.foo\"], "
               "\"url\": \"./foo.json\"}], \"files.exclude\": {\"**/.git\": true}}"_s
            << 0 << QStringList { u"editor.tabSize"_s, u"files.exclude"_s } << 3;
        // Both old entries carry the command's own patterns. Appending without replacing them
        // would give 4 entries, not 2.
        QTest::newRow("our mappings replaced, not doubled")
            << u"{\"json.schemas\": [{\"fileMatch\": [\"*/system.vyr.json\"], \"url\": \"old\"}, "
               "{\"fileMatch\": [\"*/resources/*.json\"], \"url\": \"old\"}]}"_s
            << 0 << QStringList() << 2;
        QTest::newRow("comments are not dropped: refused")
            << u"{\n  // my tab size\n  \"editor.tabSize\": 2\n}"_s << 1 << QStringList() << 0;
        QTest::newRow("not JSON: refused")
            << u"{\"editor.tabSize\": }"_s << 1 << QStringList() << 0;
    }

    // The settings file is merged, and nothing else in the input folder is written.
    void vscodeSettingsAreMerged()
    {
        QFETCH(QString, before);
        QFETCH(int, status);
        QFETCH(QStringList, keptKeys);
        QFETCH(int, mappings);
        QTemporaryDir dir;
        const std::string input = dir.path().toStdString();
        writeTextFile(input + "/sys/system.vyr.json", "{}");
        const std::string settingsPath = input + "/.vscode/settings.json";
        // Writing nothing for an empty `before` makes the first row check that the command creates
        // the folder and the file itself.
        if (!before.isEmpty())
            writeTextFile(settingsPath, before.toStdString());

        const Run run = schema({ u"--vscode"_s, dir.path() });
        QCOMPARE(run.status, status);
        // The same two paths hold for every row: the settings file either existed already, as in
        // the refused rows, or was created by the command.
        QCOMPARE(filesBelow(input),
            (std::vector<std::string> { ".vscode/settings.json", "sys/system.vyr.json" }));
        if (status != 0) {
            QVERIFY(run.err.startsWith(u"vyrkeep: schema failed: cannot "_s));
            // A refusal must leave the text exactly as it was, including the comment and the
            // broken JSON.
            QCOMPARE(QString::fromStdString(readFile(settingsPath)), before);
            return;
        }
        const QJsonObject settings = readObject(QString::fromStdString(settingsPath));
        const QJsonObject old = QJsonDocument::fromJson(before.toUtf8()).object();
        for (const QString &key : keptKeys)
            QCOMPARE(settings.value(key), old.value(key));
        const QJsonArray schemas = settings.value(u"json.schemas"_s).toArray();
        QCOMPARE(schemas.size(), mappings);
        QStringList patterns;
        for (const QJsonValue &mapping : schemas) {
            const QJsonObject object = mapping.toObject();
            const QString pattern = object.value(u"fileMatch"_s).toArray().first().toString();
            patterns << pattern;
            // The prefix picks out the command's own entries, since the foreign "*.foo" has none.
            // They must embed the schema itself, so an old entry that holds just a `url` would
            // fail here.
            if (pattern.startsWith(u"*/"_s))
                QCOMPARE(
                    object.value(u"schema"_s).toObject().value(u"type"_s).toString(), u"object"_s);
        }
        QVERIFY(patterns.contains(u"*/system.vyr.json"_s));
        QVERIFY(patterns.contains(u"*/resources/*.json"_s));
    }
};

// Uses a main function without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestVyrkeepSchema)
#include "test_vyrkeep_schema.moc"
