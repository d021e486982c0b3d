#include <filesystem>
#include <memory>

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "main_window.h"
#include "test_http.h"
#include "test_support.h"

using namespace vyr;

// The buttons of the home screen, pressed on the real window over the real controller: what
// each leaves in the log, on the toggle label and in the dev output folder.
class TestMainWindowActions : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _dataHome;
    std::unique_ptr<DevToolHomePage> _page;
    QByteArray _path;

    template<typename T> T *child(const char *name) const
    {
        return _page->findChild<T *>(QString::fromLatin1(name));
    }

    void click(const char *button)
    {
        QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton);
    }

    QStringList logs() const { return _page->state().logs(); }

    QString devOutput() const
    {
        return _dataHome->filePath(QStringLiteral("vyrkeep-dev-tool/dev_output"));
    }

    // A new window whose server, without an attached device, serves on `port` (0: any free
    // port).
    void openPage(int port)
    {
        ControllerOptions options;
        options.deviceReversal = false;
        options.serverPort = port;
        _page = std::make_unique<DevToolHomePage>(options);
        _page->show();
        QTRY_VERIFY(child<QWidget>("workingView")->isVisible());
    }

    // Starts the preview server from its button; its start line names the port it serves on,
    // `expectedPort` unless that is 0.
    void startServer(int expectedPort = 0)
    {
        click("serverToggleButton");
        QTRY_COMPARE(
            child<QPushButton>("serverToggleButton")->text(), QStringLiteral("Stop Server"));
        const int port = test::startedPort(logs().constLast());
        QVERIFY2(port != 0, qPrintable(logs().constLast()));
        if (expectedPort != 0)
            QCOMPARE(port, expectedPort);
    }

private slots:
    void initTestCase()
    {
        DevToolApp::configure(*qApp);
        _path = qgetenv("PATH");
    }

    void init()
    {
        _dataHome = std::make_unique<QTemporaryDir>();
        QVERIFY(_dataHome->isValid());
        qputenv("XDG_DATA_HOME", _dataHome->path().toUtf8());
        openPage(0);
    }

    void cleanup()
    {
        if (_page->state().isServerRunning()) {
            click("serverToggleButton");
            QTRY_VERIFY(!_page->state().isServerRunning());
        }
        _page.reset();
        qputenv("PATH", _path);
    }

    void buildNowEchoesBeforeBuilding()
    {
        click("buildNowButton");
        QTRY_COMPARE(logs(),
            QStringList({ QStringLiteral("Build triggered manually"),
                QStringLiteral("⚠️ Input folder not set.") }));
    }

    void failedServerStartLeavesOneLine()
    {
        // Someone else holds the preview port.
        test::PortBlocker holder;
        QVERIFY(holder.isBound());
        _page.reset();
        openPage(holder.port());

        click("serverToggleButton");
        const QString failure = QStringLiteral("❌ Failed to start server: ");
        QTRY_VERIFY(!logs().filter(failure).isEmpty());
        QCOMPARE(logs().filter(failure).size(), 1);
        QVERIFY(logs().constLast().startsWith(failure));
        QVERIFY(logs().filter(QStringLiteral("🚀")).isEmpty());
        QCOMPARE(child<QPushButton>("serverToggleButton")->text(), QStringLiteral("Start Server"));
        QVERIFY(!_page->state().isServerRunning());

        // The next press tries again, and succeeds once the port is free.
        holder.release();
        startServer(holder.port());
        if (QTest::currentTestFailed())
            return;
        click("serverToggleButton");
        QTRY_COMPARE(
            child<QPushButton>("serverToggleButton")->text(), QStringLiteral("Start Server"));
        QCOMPARE(logs().constLast(), QStringLiteral("🛑 Server stopped."));
    }

    void clearOutput_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("serverRunning");
        QTest::addColumn<QStringList>("newLines");
        QTest::addColumn<bool>("cleared");

        QTest::newRow("cancel") << "cancel" << false << QStringList() << false;
        QTest::newRow("escape") << "escape" << false << QStringList() << false;
        QTest::newRow("closed") << "close" << false << QStringList() << false;
        QTest::newRow("delete") << "delete" << false
                                << QStringList { QStringLiteral("🧹 Output folder cleared.") }
                                << true;
        QTest::newRow("cancel while serving")
            << "cancel" << true
            << QStringList { QStringLiteral("🛑 Stopping server before clearing output...") }
            << false;
    }

    void clearOutput()
    {
        QFETCH(QString, answer);
        QFETCH(bool, serverRunning);
        QFETCH(QStringList, newLines);
        QFETCH(bool, cleared);

        const std::string output = devOutput().toStdString();
        test::writeTextFile(output + "/systems.json", "{}");
        test::writeTextFile(output + "/alpha/system.vyr", "packed");
        if (serverRunning)
            startServer();
        if (QTest::currentTestFailed())
            return;
        const QStringList before = logs();

        click("clearOutputButton");
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = child<QDialog>("clearOutputDialog")) && dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Clear Output Folder"));
        QVERIFY(dialog->isModal());
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("clearOutputMessage"))->text(),
            QStringLiteral("Are you sure you want to delete everything in the output folder?"));
        auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("clearOutputCancelButton"));
        auto *confirm = dialog->findChild<QPushButton *>(QStringLiteral("clearOutputDeleteButton"));
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        QCOMPARE(confirm->text(), QStringLiteral("Delete"));
        QVERIFY(cancel->isFlat());
        QVERIFY(!confirm->isFlat());
        QVERIFY(cancel->mapTo(dialog, QPoint()).x() < confirm->mapTo(dialog, QPoint()).x());
        // The server was stopped before the question, whatever the answer will be.
        QCOMPARE(child<QPushButton>("serverToggleButton")->text(), QStringLiteral("Start Server"));

        QPointer<QDialog> watched(dialog);
        if (answer == u"cancel")
            QTest::mouseClick(cancel, Qt::LeftButton);
        else if (answer == u"delete")
            QTest::mouseClick(confirm, Qt::LeftButton);
        else if (answer == u"escape")
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            dialog->close();
        QTRY_VERIFY(watched.isNull());
        if (cleared)
            QTRY_COMPARE(logs().size(), before.size() + newLines.size());

        QCOMPARE(logs(), before + newLines);
        QCOMPARE(std::filesystem::exists(output + "/systems.json"), !cleared);
        QCOMPARE(std::filesystem::exists(output + "/alpha"), !cleared);
        QVERIFY(std::filesystem::is_directory(output));
        QCOMPARE(child<QPushButton>("serverToggleButton")->text(), QStringLiteral("Start Server"));
        QVERIFY(!_page->state().isServerRunning());
    }

    void openInBrowser_data()
    {
        QTest::addColumn<bool>("withOpener");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("no opener") << false
                                   << QStringList { QStringLiteral("Opening browser..."),
                                          QStringLiteral("❌ Could not launch browser.") };
        QTest::newRow("opener") << true << QStringList { QStringLiteral("Opening browser...") };
    }

    // Web addresses go to xdg-open; a PATH without it means no browser can be launched.
    void openInBrowser()
    {
        QFETCH(bool, withOpener);
        QFETCH(QStringList, lines);
        QTemporaryDir bin;
        const QString opened = bin.filePath(QStringLiteral("opened.txt"));
        if (withOpener) {
            test::writeTextFile(bin.filePath(QStringLiteral("xdg-open")).toStdString(),
                "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.toStdString() + "'\n");
            QFile::setPermissions(bin.filePath(QStringLiteral("xdg-open")),
                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", bin.path().toUtf8());

        click("openInBrowserButton");
        QTRY_COMPARE(logs(), lines);
        QCOMPARE(_page->canOpenUrl(QUrl(QStringLiteral("http://localhost:9090"))), withOpener);
        QVERIFY(!_page->canOpenUrl(QUrl(QStringLiteral("ftp://localhost:9090"))));
    }
};

QTEST_MAIN(TestMainWindowActions)
#include "test_main_window_actions.moc"
