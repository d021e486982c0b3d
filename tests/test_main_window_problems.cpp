#include <memory>

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include "config.h"
#include "main_window.h"
#include "test_console.h"
#include "test_fake_editor.h"
#include "test_support.h"

using namespace vyr;
using namespace Qt::Literals::StringLiterals;

// The Problems tab: the last development build's errors and warnings as they stand, one row
// each, sorted by path and line, a count in the tab's title, and a row's place opened in the
// author's editor.
class TestMainWindowProblems : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _dataHome;

    template<typename T> static T *child(const QWidget &page, const char *name)
    {
        return page.findChild<T *>(QString::fromLatin1(name));
    }

    static QString resource(const std::string &id, bool named = true)
    {
        return QString::fromStdString(R"({"resource_id":")" + id + R"(","stats":{"id":1,)"
            + (named ? R"("name":{"value":"N"},)" : "")
            + R"("source":{"value":"core"},"updated_at":{"value":"2024-01-01"}}})");
    }

    // Each row as "Severity|File|Line|Column|Problem".
    static QStringList rows(const QTreeWidget &view)
    {
        QStringList rows;
        for (int i = 0; i < view.topLevelItemCount(); ++i) {
            const QTreeWidgetItem *item = view.topLevelItem(i);
            QStringList cells;
            for (int column = 0; column < view.columnCount(); ++column)
                cells << item->text(column);
            rows << cells.join(u'|');
        }
        return rows;
    }

private slots:
    void initTestCase() { DevToolApp::configure(*qApp); }

    void init()
    {
        _dataHome = std::make_unique<QTemporaryDir>();
        QVERIFY(_dataHome->isValid());
        qputenv("XDG_DATA_HOME", _dataHome->path().toUtf8());
    }

    void listsTheLastBuildsProblems()
    {
        QTemporaryDir content;
        const std::string root = content.path().toStdString();
        const auto write = [&](const std::string &path, const QString &text) {
            test::writeTextFile(root + "/" + path, text.toStdString());
        };
        write("alpha/system.vyr.json",
            uR"({"id":"alpha","name":"Alpha","abbreviation":"A","version":"1","min_app_version":"1"})"_s);
        // A repeated key (a warning at its place) and a document without a name (a warning
        // about the whole file), in two systems so that the rows sort by path across them.
        const QString duplicated = u"{\"resource_id\":\"rope\",\n  "_s + resource("rope").mid(1);
        write("alpha/resources/rope.json", duplicated);
        write("beta/system.vyr.json",
            uR"({"id":"beta","name":"Beta","abbreviation":"B","version":"1","min_app_version":"1"})"_s);
        write("beta/resources/axe.json", resource("axe", false));
        write("alpha/resources/bow.json", resource("bow", false));
        DevConfig config;
        config.inputFolder = root;
        config.save();
        // A fake VS Code on PATH records how it was started.
        test::FakeEditor editor;
        const QString opened = editor.recordPath();

        DevToolHomePage page;
        page.resize(1000, 600);
        QSignalSpy built(&page.state(), &DevToolHomePageState::buildFinished);
        page.show();
        auto *tabs = child<QTabWidget>(page, "logTabs");
        auto *view = child<QTreeWidget>(page, "problemsView");
        QVERIFY(tabs && view);
        const int tab = tabs->indexOf(view);
        QCOMPARE(tabs->tabText(tab), u"Problems"_s);
        QVERIFY(built.wait(10000));
        QCOMPARE(tabs->tabText(tab), u"Problems (3)"_s);
        const QString fallback
            = u"falls back to \"unknown_name\": no \"name\" or \"abbreviation\" in \"stats\""_s;
        const QString duplicate = u"duplicate key \"resource_id\": the later value is used"_s;
        QCOMPARE(rows(*view),
            (QStringList { u"Warning|alpha/resources/bow.json|||"_s + fallback,
                u"Warning|alpha/resources/rope.json|2|3|"_s + duplicate,
                u"Warning|beta/resources/axe.json|||"_s + fallback }));

        // A row with a place opens the file there; one without a place opens nothing.
        tabs->setCurrentWidget(view);
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        view->setFocus();
        view->setCurrentItem(view->topLevelItem(0));
        QTest::keyClick(view, Qt::Key_Return);
        QCoreApplication::processEvents();
        QVERIFY(!QFile::exists(opened));
        const QString place = QString::fromStdString(root) + u"/alpha/resources/rope.json:2:3"_s;
        const QRect second = view->visualItemRect(view->topLevelItem(1));
        // A double-click is a press and release, then another press that the platform reports
        // as a double-click.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, second.center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, second.center());
        QTRY_VERIFY(QFile::exists(opened));
        QCOMPARE(editor.arguments(), u"-g\n"_s + place + u"\n"_s);

        // A failed build lists its error and keeps the warnings that still apply: not those of
        // a file that is gone since. The watch builds each change.
        QFile::remove(QString::fromStdString(root + "/beta/resources/axe.json"));
        write("alpha/resources/broken.json", u"{\n  \"resource_id\": }"_s);
        const QString syntax
            = u"syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"_s;
        QTRY_COMPARE_WITH_TIMEOUT(rows(*view),
            (QStringList { u"Warning|alpha/resources/bow.json|||"_s + fallback,
                u"Error|alpha/resources/broken.json|2|18|"_s + syntax,
                u"Warning|alpha/resources/rope.json|2|3|"_s + duplicate }),
            10000);
        QVERIFY(!page.state().lastBuild()->succeeded);
        QCOMPARE(tabs->tabText(tab), u"Problems (3)"_s);

        // Another failure keeps them still, but not the warnings of the file that failed: its
        // text is new.
        write("alpha/resources/broken.json", resource("broken"));
        write("alpha/resources/bow.json", u"{\"resource_id\": 'bow'}"_s);
        QTRY_COMPARE_WITH_TIMEOUT(rows(*view),
            (QStringList { u"Error|alpha/resources/bow.json|1|17|single-quoted string: JSON "
                           u"strings are in double quotes (\")"_s,
                u"Warning|alpha/resources/rope.json|2|3|"_s + duplicate }),
            10000);
        QCOMPARE(tabs->tabText(tab), u"Problems (2)"_s);

        // A good build replaces the list.
        write("alpha/resources/bow.json", resource("bow"));
        write("alpha/resources/rope.json", resource("rope"));
        QTRY_COMPARE_WITH_TIMEOUT(rows(*view), QStringList(), 10000);
        QCOMPARE(tabs->tabText(tab), u"Problems (0)"_s);
        QVERIFY(page.state().lastBuild()->succeeded);
    }
};

QTEST_MAIN(TestMainWindowProblems)
#include "test_main_window_problems.moc"
