// What the build, the check and the watch agree a system folder holds: a table of small folders,
// each with the system it makes and the look-alikes it shows.
#include <filesystem>

#include <QTemporaryDir>
#include <QtTest>

#include "system_builder_layout.h"
#include "test_support.h"

using namespace vyr;
using namespace vyr::test;
namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;

class TestSystemBuilderLayout : public QObject
{
    Q_OBJECT

private slots:
    void listsSystemFolder_data();
    void listsSystemFolder();
};

void TestSystemBuilderLayout::listsSystemFolder_data()
{
    // The files are written inside the folder "sys"; the look-alikes are relative to the input.
    QTest::addColumn<QStringList>("files");
    // The three columns from here on hold what the listing reports, not what lies on the disk: a
    // folder that is no system reports no resources even if it has a "resources" folder.
    QTest::addColumn<bool>("isSystem");
    QTest::addColumn<bool>("hasResources");
    QTest::addColumn<QStringList>("documents");
    QTest::addColumn<QStringList>("lookAlikes");

    QTest::newRow("document alone") << QStringList { u"system.vyr.json"_s } << true << false
                                    << QStringList {} << QStringList {};
    QTest::newRow("document and resources")
        << QStringList { u"system.vyr.json"_s, u"resources/b.json"_s, u"resources/a.json"_s }
        << true << true << QStringList { u"a.json"_s, u"b.json"_s } << QStringList {};
    // The name must match in case too, even on a file system that ignores case. The misnamed file
    // itself is shown, whereas the next row, with no such file, shows the folder "sys".
    QTest::newRow("misnamed document")
        << QStringList { u"System.vyr.json"_s } << false << false << QStringList {}
        << QStringList { u"sys/System.vyr.json"_s };
    QTest::newRow("resources without document")
        << QStringList { u"resources/a.json"_s } << false << false << QStringList {}
        << QStringList { u"sys"_s };
    QTest::newRow("misnamed resources folder")
        << QStringList { u"system.vyr.json"_s, u"Resources/a.json"_s } << true << false
        << QStringList {} << QStringList { u"sys/Resources"_s };
    // A leading dot does not stop .d.json from being a document, but the ending must be .json in
    // lower case. The subfolder is shown as one look-alike, and e.json inside it is not listed at
    // all.
    QTest::newRow("look-alikes among resources")
        << QStringList { u"system.vyr.json"_s, u"resources/a.json"_s, u"resources/b.JSON"_s,
               u"resources/c.json.bak"_s, u"resources/.d.json"_s, u"resources/sub/e.json"_s }
        << true << true << QStringList { u".d.json"_s, u"a.json"_s }
        << QStringList { u"sys/resources/b.JSON"_s, u"sys/resources/c.json.bak"_s,
               u"sys/resources/sub"_s };
}

void TestSystemBuilderLayout::listsSystemFolder()
{
    QFETCH(QStringList, files);
    QFETCH(bool, isSystem);
    QFETCH(bool, hasResources);
    QFETCH(QStringList, documents);
    QFETCH(QStringList, lookAlikes);

    QTemporaryDir dir;
    const std::string input = dir.path().toStdString();
    // No folder is made beforehand, so writeTextFile has to create "sys" and those below it.
    for (const QString &file : files)
        writeTextFile(input + "/sys/" + file.toStdString(), "{}");

    // The size is checked first because a failed QCOMPARE returns, which keeps items[0] from being
    // read in an empty list.
    const std::vector<InputFolderItem> items = listInputFolder(input);
    QCOMPARE(items.size(), size_t(1));
    QCOMPARE(items[0].name, std::string("sys"));
    QCOMPARE(items[0].isSystem, isSystem);

    SystemFolder system;
    std::vector<ContentWarning> found;
    QCOMPARE(listSystemFolder(items[0], system, found), isSystem);
    // An empty path stands for no resources folder, and its absence must not set resourcesError.
    QCOMPARE(system.resourcesFolder.empty(), !hasResources);
    QVERIFY(!system.resourcesError);
    if (isSystem)
        QCOMPARE(system.document, input + "/sys/system.vyr.json");
    QStringList listed;
    for (const std::string &path : system.resourceDocuments)
        listed << QString::fromStdString(fs::path(path).filename().string());
    // Both lists are sorted so that the rows do not depend on the order in which the folder is
    // read. The expected lists must be in sorted order too: ".d.json" comes before "a.json".
    listed.sort();
    QCOMPARE(listed, documents);
    QStringList shown;
    for (const ContentWarning &each : found)
        shown << QString::fromStdString(fs::relative(each.path, input).string());
    shown.sort();
    QCOMPARE(shown, lookAlikes);
}

QTEST_APPLESS_MAIN(TestSystemBuilderLayout)
#include "test_system_builder_layout.moc"
