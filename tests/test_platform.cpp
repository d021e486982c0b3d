#include <filesystem>

#include <QTemporaryDir>
#include <QtTest>

#include "platform.h"

using namespace vyr;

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
        QTest::newRow("empty base") << ""
                                    << "b"
                                    << "b";
    }

    void joinPath()
    {
        QFETCH(QString, base);
        QFETCH(QString, name);
        QFETCH(QString, joined);
        QCOMPARE(
            QString::fromStdString(vyr::joinPath(base.toStdString(), name.toStdString())), joined);
    }

    void atomicWriteReplacesAndCreatesParents()
    {
        QTemporaryDir dir;
        const std::string path = dir.filePath(QStringLiteral("a/b/c.txt")).toStdString();
        writeFileAtomically(path, "first");
        writeFileAtomically(path, "second, longer");
        QCOMPARE(readFile(path), std::string("second, longer"));
        // Nothing but the target is left in the folder: the temporary was renamed.
        int entries = 0;
        for ([[maybe_unused]] const auto &entry :
            std::filesystem::directory_iterator(dir.filePath(QStringLiteral("a/b")).toStdString()))
            ++entries;
        QCOMPARE(entries, 1);
    }

    void failedWriteLeavesNoTemporaryBehind()
    {
        // The target is a non-empty folder, so the final rename fails after the data was written.
        QTemporaryDir dir;
        const std::string target = dir.filePath(QStringLiteral("target")).toStdString();
        writeFileAtomically(target + "/kept.txt", "kept");
        QVERIFY_THROWS_EXCEPTION(Error, writeFileAtomically(target, "lost"));
        QCOMPARE(readFile(target + "/kept.txt"), std::string("kept"));
        int entries = 0;
        for ([[maybe_unused]] const auto &entry :
            std::filesystem::directory_iterator(dir.path().toStdString()))
            ++entries;
        QCOMPARE(entries, 1);
    }

    void readFileNamesThePath()
    {
        try {
            readFile("/nonexistent/x.json");
            QFAIL("no error");
        } catch (const Error &error) {
            QCOMPARE(QString::fromUtf8(error.what()),
                QStringLiteral("cannot read /nonexistent/x.json: No such file or directory"));
        }
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
