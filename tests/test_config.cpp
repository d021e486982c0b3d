/*
 * Checks how DevConfig turns the JSON settings file into members and back. Before each test init
 * points the application-support folder into a temporary home and empties it, so no case sees
 * another's file. The load tests write raw bytes, load them under a captured console and compare
 * the members and the message; the save tests compare the exact bytes written and then load them
 * again. Unusable content is expected to give empty settings and a message, and to stay on disk
 * untouched until the next save.
 */
#include <filesystem>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "config.h"
#include "platform.h"
#include "test_support.h"

using vyr::DevConfig;
using namespace Qt::Literals::StringLiterals;

// The settings file: what load makes of every kind of content, and what save writes.
class TestConfig : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _home;
    std::string configFile() const
    {
        // Worked out on every call, so that the folder is asked for after init has set
        // XDG_DATA_HOME.
        return vyr::joinPath(vyr::applicationSupportDirectory(), ".vyr_dev_config.json");
    }

private slots:
    // Qt Test runs this before each test function and, for the data-driven ones, before each row.
    void init()
    {
        QVERIFY(_home.isValid());
        qputenv("XDG_DATA_HOME", _home.path().toUtf8());
        // Takes any ".bad" file along too. save() relies on the folder being absent, and the count
        // of entries further down relies on it starting empty.
        std::filesystem::remove_all(vyr::applicationSupportDirectory());
    }

    // A missing file is no error: the members stay unset and nothing is printed, unlike the empty
    // file in the rows below.
    void loadWithoutFile()
    {
        vyr::test::CapturedOutput console;
        const DevConfig config = DevConfig::load();
        QVERIFY(!config.inputFolder);
        QVERIFY(!config.outputFolder);
        QCOMPARE(console.standardOutput(), std::string());
    }

    void load_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("verb"); // the console line's "cannot VERB FILE: ERROR"
        QTest::addColumn<QString>("error"); // empty for no console line

        // Stands for an unset member and must match the text that load() gives for one; an empty
        // path would compare as an empty string instead.
        const QString none = QStringLiteral("<none>");
        QTest::newRow("both") << QByteArray(R"({"inputFolder":"/a/in","outputFolder":"/b/out"})")
                              << u"/a/in"_s << u"/b/out"_s << QString() << QString();
        QTest::newRow("only output") << QByteArray(R"({"outputFolder":"/b/out"})") << none
                                     << u"/b/out"_s << QString() << QString();
        QTest::newRow("nulls, other members, spaces")
            << QByteArray("{ \"inputFolder\" : null,\n \"theme\": 3, \"outputFolder\": null }\n")
            << none << none << QString() << QString();
        // "InputFolder" counts as an unknown member, which is skipped without a message, like
        // "theme" above.
        QTest::newRow("names match case")
            << QByteArray(R"({"InputFolder":"/a"})") << none << none << QString() << QString();
        QTest::newRow("non-ASCII path")
            << QByteArray("{\"inputFolder\":\"/h\xc3\xa9/\xe2\x98\x83\"}")
            << QString::fromUtf8("/h\xc3\xa9/\xe2\x98\x83") << none << QString() << QString();
        // One member of the wrong type discards the whole file: "/b/out" is valid here, yet the
        // output is expected unset too. The verb is "read" where the JSON is well formed but has
        // the wrong shape, and "parse" where the text is not JSON at all.
        QTest::newRow("number input")
            << QByteArray(R"({"inputFolder":3,"outputFolder":"/b/out"})") << none << none
            << u"read"_s << u"\"inputFolder\" must be a string or null, not number"_s;
        QTest::newRow("empty file")
            << QByteArray() << none << none << u"parse"_s << u"parse error at line 1, column 1"_s;
        QTest::newRow("array") << QByteArray("[]") << none << none << u"read"_s
                               << u"the top-level value must be an object, not array"_s;
        QTest::newRow("null") << QByteArray("null") << none << none << u"read"_s
                              << u"the top-level value must be an object, not null"_s;
        QTest::newRow("broken JSON") << QByteArray("{\"inputFolder\":\n  \"/a\",}") << none << none
                                     << u"parse"_s << u"parse error at line 2, column 8"_s;
        // The byte FF cannot occur in UTF-8, so the text fails before its members matter.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"inputFolder\":\"/a\xff\"}") << none << none
                                       << u"parse"_s << u"ill-formed UTF-8"_s;
    }

    void load()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, verb);
        QFETCH(QString, error);
        vyr::test::writeTextFile(configFile(), content.toStdString());

        vyr::test::CapturedOutput console;
        const DevConfig config = DevConfig::load();
        auto text = [](const std::optional<std::string> &value) {
            return value ? QString::fromStdString(*value) : QStringLiteral("<none>");
        };
        QCOMPARE(text(config.inputFolder), input);
        QCOMPARE(text(config.outputFolder), output);
        if (error.isEmpty()) {
            QCOMPARE(console.standardOutput(), std::string());
        } else {
            const QString line = QString::fromStdString(console.standardOutput());
            // The start of the line is compared exactly, up to the file's path; the error is only
            // searched for, so the parser may add words around it.
            QVERIFY2(line.startsWith(u"❌ Failed to parse config file: cannot "_s + verb + u' '
                         + QString::fromStdString(configFile()) + u": "_s),
                qPrintable(line));
            QVERIFY2(line.contains(error), qPrintable(line));
            // A single line break means that the whole message stays on one console line.
            QCOMPARE(line.count(u'\n'), 1);
        }
        // Loading must leave the file as it was, broken or not.
        QCOMPARE(vyr::readFile(configFile()), content.toStdString());
    }

    // The expected bytes fix the format: no spaces, the input before the output, and null for an
    // unset folder.
    void save_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("input only") << u"/a/in"_s << QString()
                                    << QByteArray(R"({"inputFolder":"/a/in","outputFolder":null})");
        QTest::newRow("empty") << QString() << QString()
                               << QByteArray(R"({"inputFolder":null,"outputFolder":null})");
        QTest::newRow("escapes and non-ASCII")
            << QString::fromUtf8("/q\"uo\\te/\xc3\xa9") << u"/b"_s
            << QByteArray("{\"inputFolder\":\"/q\\\"uo\\\\te/\xc3\xa9\",\"outputFolder\":\"/b\"}");
    }

    void save()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QByteArray, expected);
        DevConfig config;
        // A null QString means "leave the member unset"; an empty but non-null one would set an
        // empty path.
        if (!input.isNull())
            config.inputFolder = input.toStdString();
        if (!output.isNull())
            config.outputFolder = output.toStdString();
        // The application-support folder does not exist yet: save creates it.
        QVERIFY(!std::filesystem::exists(vyr::applicationSupportDirectory()));
        config.save();
        QCOMPARE(QByteArray::fromStdString(vyr::readFile(configFile())), expected);

        // The way back: what was written loads as the same members, with null read as unset.
        const DevConfig loaded = DevConfig::load();
        QCOMPARE(loaded.inputFolder, config.inputFolder);
        QCOMPARE(loaded.outputFolder, config.outputFolder);
    }

    // "appPackage" is set by hand: read when it is text, kept by a save, written only when set.
    void appPackage()
    {
        vyr::test::writeTextFile(configFile(),
            R"({"inputFolder":"/in","outputFolder":null,"appPackage":"com.example.app"})");
        DevConfig config = DevConfig::load();
        QCOMPARE(config.appPackage, std::optional<std::string>("com.example.app"));
        // Changes a different member, so that the save shows whether the package survives a load
        // and a save.
        config.inputFolder = "/other";
        config.save();
        QCOMPARE(vyr::readFile(configFile()),
            std::string(
                R"({"inputFolder":"/other","outputFolder":null,"appPackage":"com.example.app"})"));
        // A number in place of the text makes the member unset and is reported on the console.
        vyr::test::writeTextFile(configFile(), R"({"appPackage":7})");
        vyr::test::CapturedOutput console;
        QCOMPARE(DevConfig::load().appPackage, std::nullopt);
        QVERIFY(console.standardOutput().find("\"appPackage\" must be a string or null")
            != std::string::npos);
    }

    // The window's place: four whole numbers, or the whole file is unusable like any bad member.
    void windowPlace_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("place"); // "x,y width×height", or "<none>"
        QTest::addColumn<QString>("error");
        const QString none = QStringLiteral("<none>");
        // A negative x is valid; only whole numbers within range are asked for. This is the one
        // row that yields a window, so the save half of windowPlace() is written for its values.
        QTest::newRow("kept") << QByteArray(
            R"({"window":{"x":-8,"y":30,"width":1000,"height":720}})")
                              << u"-8,30 1000×720"_s << QString();
        QTest::newRow("null") << QByteArray(R"({"window":null})") << none << QString();
        // Four numbers in an array are not enough; they must be named members of an object.
        QTest::newRow("not an object") << QByteArray(R"({"window":[1,2,3,4]})") << none
                                       << u"\"window\" must be an object or null, not array"_s;
        QTest::newRow("a member missing")
            << QByteArray(R"({"window":{"x":1,"y":2,"width":3}})") << none
            << u"\"window\" needs a whole number \"height\""_s;
        QTest::newRow("a fraction")
            << QByteArray(R"({"window":{"x":1.5,"y":2,"width":3,"height":4}})") << none
            << u"\"window\" needs a whole number \"x\""_s;
        // 30000000000 is far above 2147483647, the largest signed 32-bit number, and must be
        // refused rather than cut down to fit.
        QTest::newRow("out of range")
            << QByteArray(R"({"window":{"x":1,"y":2,"width":30000000000,"height":4}})") << none
            << u"\"window\" \"width\" is out of range"_s;
    }

    void windowPlace()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, place);
        QFETCH(QString, error);
        vyr::test::writeTextFile(configFile(), content.toStdString());
        std::string problem;
        vyr::test::CapturedOutput console;
        // This form of load also hands the message to the caller, which is checked here in place
        // of the console line.
        const DevConfig config = DevConfig::load(problem);
        const QString loaded = config.window ? u"%1,%2 %3×%4"_s.arg(config.window->x)
                                                   .arg(config.window->y)
                                                   .arg(config.window->width)
                                                   .arg(config.window->height)
                                             : u"<none>"_s;
        QCOMPARE(loaded, place);
        // A row without an expected error demands that there is no problem at all, not merely a
        // different one.
        QVERIFY2(
            error.isEmpty() ? problem.empty() : QString::fromStdString(problem).contains(error),
            problem.c_str());
        // The rows with a null or unusable window end here, as they have nothing to save.
        if (!config.window)
            return;
        // The window goes after the two folders, which are written as null although the file
        // loaded did not name them.
        config.save();
        QCOMPARE(vyr::readFile(configFile()),
            std::string(
                R"({"inputFolder":null,"outputFolder":null,"window":{"x":-8,"y":30,"width":1000,"height":720}})"));
        QCOMPARE(DevConfig::load().window, config.window);
    }

    // The unusable file is kept as ".bad" before the save replaces it, as load's line said;
    // no temporary is left, and a second save keeps the good file it replaces nowhere.
    void saveKeepsAnUnusableFileAndLeavesNoTemporary()
    {
        // The doubled comma makes the text invalid JSON, so that even the well-formed "editor"
        // member is lost.
        const std::string broken = "{\"editor\": \"code\",, \"inputFolder\": \"/in\"}";
        vyr::test::writeTextFile(configFile(), broken);
        // An older kept file is in the way on purpose: the save must replace it with the newly
        // broken one.
        vyr::test::writeTextFile(configFile() + ".bad", "an older one");
        std::string problem;
        {
            vyr::test::CapturedOutput console;
            QVERIFY(!DevConfig::load(problem).editor);
            // The console gets the same text as the caller, plus a line break.
            QCOMPARE(console.standardOutput(), problem + "\n");
        }
        QVERIFY2(problem.ends_with("; the settings start empty, and the file is kept as "
                     + configFile() + ".bad when they are next saved"),
            problem.c_str());
        // load only announces the copy; the file is still in its place until a save.
        QCOMPARE(vyr::readFile(configFile()), broken);
        // A fresh object, not the loaded one, so the save cannot learn from its members that the
        // file on disk is unusable.
        DevConfig config;
        config.outputFolder = "/out";
        config.save();
        QCOMPARE(vyr::readFile(configFile()),
            std::string(R"({"inputFolder":null,"outputFolder":"/out"})"));
        QCOMPARE(vyr::readFile(configFile() + ".bad"), broken);
        // This save replaces a good file. Were that one kept as well, it would overwrite the
        // broken text in ".bad".
        config.inputFolder = "/in";
        config.save();
        QCOMPARE(vyr::readFile(configFile() + ".bad"), broken);
        // problem still holds the first load's message, so finding it empty shows that a
        // successful load clears it.
        QVERIFY(DevConfig::load(problem).inputFolder);
        QVERIFY(problem.empty());
        int entries = 0;
        for ([[maybe_unused]] const auto &entry :
            std::filesystem::directory_iterator(vyr::applicationSupportDirectory()))
            ++entries;
        // The settings file and its ".bad" copy; a temporary left by either save would make three.
        QCOMPARE(entries, 2);
    }

    void saveFailureNamesTheFile()
    {
        // A file where the application-support folder should be makes the write fail.
        std::filesystem::create_directories(_home.path().toStdString());
        // init has removed the folder, so its path is free for a plain file.
        vyr::test::writeTextFile(vyr::applicationSupportDirectory(), "in the way");
        // The settings themselves are empty and valid, so the error comes from creating the
        // folder, and save passes it on to its caller.
        QCOMPARE(vyr::test::errorOf([] { DevConfig().save(); }),
            u"cannot create folder "_s + QString::fromStdString(vyr::applicationSupportDirectory())
                + u": Not a directory"_s);
        std::filesystem::remove(vyr::applicationSupportDirectory());
    }
};

// Runs without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
