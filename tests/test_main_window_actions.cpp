/*
 * Drives the real home window with simulated clicks and checks what then stands in its log,
 * labels, dialogs and folders. init() points XDG_DATA_HOME at a new temporary folder and opens a
 * window, and cleanup() stops a server that still runs, drops the window and restores PATH. Tests
 * that need a saved DevConfig, a busy port or a replaced build drop that window and call
 * openPage() again, because these take effect when a window is made. Much of the window's work
 * ends later on the event loop, so checks on it poll with the QTRY_ macros, while plain QCOMPARE
 * marks what must hold at once.
 */
#include <algorithm>
#include <filesystem>
#include <memory>

#include <condition_variable>
#include <mutex>

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "config.h"
#include "main_window.h"
#include "test_http.h"
#include "test_support.h"

using namespace vyr;
using namespace Qt::Literals::StringLiterals;

// The buttons of the home screen, pressed on the real window over the real controller: what
// each leaves in the log, on the toggle label and in the dev output folder.
class TestMainWindowActions : public QObject
{
    Q_OBJECT

private:
    // Must outlive the window that works in it: cleanup() resets _page but leaves this folder,
    // which goes when the next init() assigns a new one. Declared before _page, so it is also
    // destroyed after it.
    std::unique_ptr<QTemporaryDir> _dataHome;
    std::unique_ptr<DevToolHomePage> _page;
    // PATH as it was before the first test. openInBrowser() replaces the variable and cleanup()
    // puts this value back.
    QByteArray _path;

    // Searches the whole object tree below the window and gives null when nothing of that type and
    // name exists. Tests rely on the null to show that a dialog is not open.
    template<typename T> T *child(const char *name) const
    {
        return _page->findChild<T *>(QString::fromLatin1(name));
    }

    void click(const char *button)
    {
        QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton);
    }

    // Returned by value, so a `before` taken from it keeps its lines while the window goes on
    // logging.
    QStringList logs() const { return _page->state().logs(); }

    QString devOutput() const
    {
        return _dataHome->filePath(QStringLiteral("vyrkeep-dev-tool/dev_output"));
    }

    // A new window whose server, without an attached device, serves on `port` (0: any free
    // port); `build` replaces the content build.
    void openPage(int port, decltype(ControllerOptions::build) build = {},
        decltype(ControllerOptions::foreignFiles) foreignFiles = {})
    {
        ControllerOptions options;
        options.deviceReversal = false;
        options.serverPort = port;
        options.build = std::move(build);
        options.foreignFiles = std::move(foreignFiles);
        // The new window is built before the assignment destroys an old one, so a test that
        // already has a window resets _page first and two do not exist side by side.
        _page = std::make_unique<DevToolHomePage>(options);
        _page->show();
        QTRY_VERIFY(child<QWidget>("workingView")->isVisible());
    }

    // Starts the preview server from its button; its start line names the port it serves on,
    // `expectedPort` unless that is 0.
    void startServer(int expectedPort = 0)
    {
        // A failing QTest macro returns from this helper alone, not from the test that called it,
        // so callers ask QTest::currentTestFailed() before they go on.
        click("serverToggleButton");
        QTRY_COMPARE(
            child<QPushButton>("serverToggleButton")->text(), QStringLiteral("Stop Server"));
        // Read after the label has changed, when the start line is expected to be the last one. A
        // port of 0 counts as no start line, and the message then shows the line that was found
        // instead.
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
        // Set before the window is made, so that it starts on the temporary folder and not on the
        // data of whoever runs the tests.
        qputenv("XDG_DATA_HOME", _dataHome->path().toUtf8());
        openPage(0);
    }

    void cleanup()
    {
        // Also runs after a test that failed halfway, when the server may still be up. The stop is
        // awaited so that the window is not destroyed in the middle of it.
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
        // The data folder is new, so no input folder is set and the press ends in the warning.
        // Comparing the whole list also shows that nothing was logged before the press.
        QTRY_COMPARE(logs(),
            QStringList({ QStringLiteral("Build triggered manually"),
                QStringLiteral("⚠️ Input folder not set.") }));
    }

    void failedServerStartLeavesOneLine()
    {
        // Someone else holds the preview port.
        test::PortBlocker holder;
        QVERIFY(holder.isBound());
        // The window from init() serves on any free port and could not collide, so another is
        // opened on the very port that `holder` occupies.
        _page.reset();
        openPage(holder.port());

        click("serverToggleButton");
        const QString failure = QStringLiteral("❌ Failed to start server: ");
        QTRY_VERIFY(!logs().filter(failure).isEmpty());
        // The wait above is content with one or more failure lines; this check rules out a second
        // one.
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
        // The lines expected after the press on Clear Output, in order, not the whole log.
        QTest::addColumn<QStringList>("newLines");
        QTest::addColumn<bool>("cleared");

        QTest::newRow("cancel") << "cancel" << false << QStringList() << false;
        QTest::newRow("escape") << "escape" << false << QStringList() << false;
        QTest::newRow("closed") << "close" << false << QStringList() << false;
        QTest::newRow("delete") << "delete" << false
                                << QStringList { QStringLiteral("🧹 Output folder cleared."),
                                       QStringLiteral("Press \"Build Now\" to build again, or save "
                                                      "a change in the input folder.") }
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
        // Written by hand because no build has run, and an empty output folder would bring no
        // question at all.
        test::writeTextFile(output + "/systems.json", "{}");
        test::writeTextFile(output + "/alpha/system.vyr", "packed");
        if (serverRunning)
            startServer();
        if (QTest::currentTestFailed())
            return;
        // Taken after the server start, so its start line belongs to `before` and `newLines` has
        // to name just what Clear Output adds.
        const QStringList before = logs();

        click("clearOutputButton");
        QDialog *dialog = nullptr;
        // The lookup is repeated on each poll, since the dialog may not exist yet when the click
        // returns. The assignment inside the condition leaves `dialog` set for the checks that
        // follow.
        QTRY_VERIFY((dialog = child<QDialog>("clearOutputDialog")) && dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Clear Output Folder"));
        QVERIFY(dialog->isModal());
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("clearOutputMessage"))->text(),
            QStringLiteral("Are you sure you want to delete everything in the output folder?"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("clearOutputFolderLabel"))->text(),
            devOutput());
        auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("clearOutputCancelButton"));
        auto *confirm = dialog->findChild<QPushButton *>(QStringLiteral("clearOutputDeleteButton"));
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        QCOMPARE(confirm->text(), QStringLiteral("Delete"));
        QVERIFY(cancel->isFlat());
        QVERIFY(!confirm->isFlat());
        // mapTo() turns each button's own origin into dialog coordinates, so the two can be
        // compared even if they sit in different containers. Cancel has to be on the left.
        QVERIFY(cancel->mapTo(dialog, QPoint()).x() < confirm->mapTo(dialog, QPoint()).x());
        // The server was stopped before the question, whatever the answer will be.
        QCOMPARE(child<QPushButton>("serverToggleButton")->text(), QStringLiteral("Start Server"));

        // QPointer becomes null when its object is deleted, so the wait below asks for a dialog
        // that is destroyed and not merely hidden.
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
        // Only the confirmed delete is expected to log anything after the answer, so the other
        // rows have no lines to wait for.
        if (cleared)
            QTRY_COMPARE(logs().size(), before.size() + newLines.size());

        QCOMPARE(logs(), before + newLines);
        // The status line says the output is empty, and how to build again.
        auto *status = child<QLabel>("buildStatusLabel");
        QCOMPARE(status->isVisible(), cleared);
        if (cleared) {
            QCOMPARE(status->text(),
                u"🧹 Output empty: press \"Build Now\", or save a change, to build again"_s);
        }
        QCOMPARE(std::filesystem::exists(output + "/systems.json"), !cleared);
        QCOMPARE(std::filesystem::exists(output + "/alpha"), !cleared);
        // Clearing removes what is in the folder, while the folder itself stays.
        QVERIFY(std::filesystem::is_directory(output));
        QCOMPARE(child<QPushButton>("serverToggleButton")->text(), QStringLiteral("Start Server"));
        QVERIFY(!_page->state().isServerRunning());
    }

    // An empty dev output folder has nothing to clear: Clear Output says so and asks nothing.
    // After Clear Output, the next build's outcome takes the status line again.
    void clearOutputOfAnEmptyFolder()
    {
        QTemporaryDir content;
        DevConfig config;
        config.inputFolder = content.path().toStdString();
        config.save();
        _page.reset();
        openPage(0);
        // With an input folder saved, the new window builds by itself. That build must be over
        // before the folder is emptied by hand, or it could write files into it afterwards.
        QTRY_VERIFY(_page->state().lastBuild());
        std::filesystem::remove_all(devOutput().toStdString());
        std::filesystem::create_directories(devOutput().toStdString());
        const QStringList before = logs();
        click("clearOutputButton");
        // Compared without waiting: the line must be there as soon as the click returns.
        QCOMPARE(logs(),
            before
                + QStringList {
                    u"🧹 The output folder is already empty: there is nothing to clear."_s });
        // Gives a dialog that was merely queued the chance to appear before its absence is
        // checked.
        QCoreApplication::processEvents();
        QVERIFY(!child<QDialog>("clearOutputDialog"));

        // One file is enough to make the same button ask its question.
        test::writeTextFile(devOutput().toStdString() + "/systems.json", "{}");
        click("clearOutputButton");
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = child<QDialog>("clearOutputDialog")) && dialog->isVisible());
        QTest::mouseClick(
            dialog->findChild<QPushButton *>(u"clearOutputDeleteButton"_s), Qt::LeftButton);
        auto *status = child<QLabel>("buildStatusLabel");
        QTRY_VERIFY(status->text().startsWith(u"🧹 Output empty"_s));
        // The spy has to listen before the click, or a build that ends quickly could send its
        // signal unseen and the wait would time out.
        QSignalSpy built(&_page->state(), &DevToolHomePageState::buildFinished);
        click("buildNowButton");
        QVERIFY(built.wait(10000));
        QVERIFY2(!status->text().startsWith(u"🧹"_s), qPrintable(status->text()));
    }

    void openInBrowser_data()
    {
        QTest::addColumn<QString>("opener"); // "none", "failing" or "working"
        QTest::addColumn<bool>("serving");
        QTest::addColumn<bool>("failureLine");
        QTest::newRow("stopped") << u"working"_qs << false << false;
        QTest::newRow("no opener") << u"none"_qs << true << true;
        QTest::newRow("failing opener") << u"failing"_qs << true << true;
        QTest::newRow("opener") << u"working"_qs << true << false;
    }

    // Web addresses go to xdg-open; a PATH without it means no browser can be launched, and an
    // opener that fails says so too. Either way the log gives the address to copy.
    void openInBrowser()
    {
        QFETCH(QString, opener);
        QFETCH(bool, serving);
        QFETCH(bool, failureLine);
        QTemporaryDir bin;
        const QString opened = bin.filePath(QStringLiteral("opened.txt"));
        // For "none" the folder stays empty, so the PATH set below has no xdg-open to offer.
        if (opener != u"none") {
            test::writeTextFile(bin.filePath(QStringLiteral("xdg-open")).toStdString(),
                "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.toStdString() + "'\nexit "
                    + (opener == u"failing" ? "3" : "0") + "\n");
            // A newly written file is not executable, and the search through PATH would pass over
            // it.
            QFile::setPermissions(bin.filePath(QStringLiteral("xdg-open")),
                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        if (serving)
            startServer();
        if (QTest::currentTestFailed())
            return;
        // PATH holds nothing but the temporary folder, so an xdg-open installed on the machine is
        // not found. The script still runs, since it names /bin/sh by its full path.
        qputenv("PATH", bin.path().toUtf8());
        const qsizetype before = logs().size();

        click("openInBrowserButton");
        QString expected;
        if (!serving) {
            expected
                = QStringLiteral("⚠️ The server is not running: press \"Start Server\" first.");
        } else if (failureLine) {
            // The line just before the click is the server's start line, and the port in the
            // expected address is read from it.
            const int port = test::startedPort(logs().at(before - 1));
            expected = QStringLiteral("❌ Could not launch browser. Open http://localhost:%1 in a "
                                      "browser yourself.")
                           .arg(port);
        }
        if (expected.isEmpty()) {
            QTRY_VERIFY(QFile::exists(opened));
            // Success adds no line of its own, so a late failure line gets a moment to turn up
            // before the log is compared.
            QTest::qWait(50);
            QCOMPARE(logs().mid(before), QStringList { QStringLiteral("Opening browser...") });
        } else {
            QTRY_COMPARE(logs().mid(before),
                (QStringList { QStringLiteral("Opening browser..."), expected }));
        }
        // Asked while PATH still points at the temporary folder. What counts is that an opener
        // exists, not that it works: "failing" gives true here too. The ftp address below is
        // refused in every row.
        QCOMPARE(
            _page->canOpenUrl(QUrl(QStringLiteral("http://localhost:9090"))), opener != u"none");
        QVERIFY(!_page->canOpenUrl(QUrl(QStringLiteral("ftp://localhost:9090"))));
    }

    // The pickers say what they pick and open where the author was; a cancel always cancels.
    void pickersAndCancel()
    {
        QTemporaryDir content;
        QTemporaryDir saved;
        QTemporaryDir release;
        test::writeTextFile(content.filePath(u"alpha/system.vyr.json"_qs).toStdString(),
            R"({"id":"alpha","name":"Alpha","abbreviation":"A","version":"2","min_app_version":"1"})");
        DevConfig config;
        config.inputFolder = content.path().toStdString();
        config.outputFolder = saved.path().toStdString();
        config.save();
        _page.reset();
        openPage(0);
        // The build at the start must have ended, or its lines would slip in between the log sizes
        // compared below.
        QTRY_VERIFY(logs().contains(QStringLiteral("✅ Build complete.")));

        const auto openPicker = [this](const char *button) -> QFileDialog * {
            click(button);
            QFileDialog *picker = nullptr;
            // The QTRY_ macros contain a plain `return;`, which does not compile in a lambda that
            // returns a pointer. A timeout therefore gives null, and the caller checks it.
            if (!QTest::qWaitFor([&] {
                    return (picker = child<QFileDialog>("folderPicker")) && picker->isVisible();
                }))
                return nullptr;
            return picker;
        };
        const auto cancel = [](QFileDialog *picker) {
            QPointer<QFileDialog> watched(picker);
            QTest::keyClick(picker, Qt::Key_Escape);
            // Both buttons open a picker named "folderPicker", so the old one must be gone before
            // the next lookup, which could otherwise find it again.
            QTRY_VERIFY(watched.isNull());
        };

        QFileDialog *picker = openPicker("selectInputFolderButton");
        QVERIFY(picker);
        QCOMPARE(picker->windowTitle(), u"Choose the input folder"_qs);
        QCOMPARE(picker->directory().absolutePath(), content.path());
        qsizetype before = logs().size();
        cancel(picker);
        // Cancelling the input folder picker logs nothing, unlike cancelling a release, which
        // leaves a line.
        QCOMPARE(logs().size(), before);

        // The saved release folder is only where the picker starts.
        picker = openPicker("createReleaseButton");
        QVERIFY(picker);
        QCOMPARE(picker->windowTitle(), u"Choose the release folder"_qs);
        QCOMPARE(picker->directory().absolutePath(), saved.path());
        cancel(picker);
        QTRY_COMPARE(logs().constLast(), u"Release packaging cancelled."_qs);

        picker = openPicker("createReleaseButton");
        QVERIFY(picker);
        picker->setDirectory(release.path());
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(picker, "accept");
        QTRY_VERIFY(
            logs().constLast().startsWith(u"✅ Release package created in "_qs + release.path()));
        QVERIFY(QFile::exists(release.filePath(u"systems.json"_qs)));
        // Taken away again so that its absence at the end shows that the cancelled release wrote
        // nothing.
        QVERIFY(QFile::remove(release.filePath(u"systems.json"_qs)));

        // Escape after a release folder was chosen: nothing is built into it.
        picker = openPicker("createReleaseButton");
        QVERIFY(picker);
        // The picker now starts in the folder of the last release and no longer in the saved one.
        QCOMPARE(picker->directory().absolutePath(), release.path());
        before = logs().size();
        cancel(picker);
        QTRY_COMPARE(logs().mid(before), QStringList { u"Release packaging cancelled."_qs });
        // Leaves time for a build started by mistake to log a line or write a file.
        QTest::qWait(100);
        QCOMPARE(logs().mid(before), QStringList { u"Release packaging cancelled."_qs });
        QVERIFY(!QFile::exists(release.filePath(u"systems.json"_qs)));
    }

    // A release into a folder that holds files of the author's asks first, naming the folder and
    // a few of the files; Cancel (or Escape) builds nothing. A folder that holds nothing but an
    // earlier release asks nothing.
    void releaseIntoAFolderOfTheAuthors()
    {
        QTemporaryDir content;
        test::writeTextFile(content.filePath(u"alpha/system.vyr.json"_s).toStdString(),
            R"({"id":"alpha","name":"Alpha","abbreviation":"A","version":"1","min_app_version":"1"})");
        QTemporaryDir release;
        DevConfig config;
        config.inputFolder = content.path().toStdString();
        config.save();
        _page.reset();
        openPage(0);
        QTRY_VERIFY(logs().contains(u"✅ Build complete."_s));

        const auto releaseInto = [this](const QString &folder) {
            click("createReleaseButton");
            QFileDialog *picker = nullptr;
            QTRY_VERIFY((picker = child<QFileDialog>("folderPicker")) && picker->isVisible());
            picker->setDirectory(folder);
            QMetaObject::invokeMethod(picker, "accept");
        };
        const QString built = u"✅ Release package created in "_s + release.path();

        // An empty folder, then the same folder holding that release: no question.
        for (int round = 0; round < 2; ++round) {
            const qsizetype before = logs().size();
            releaseInto(release.path());
            // In the second round the last line already begins with `built` from the first.
            // Waiting for at least two new lines keeps the next check from passing on that old
            // one.
            QTRY_VERIFY(logs().size() > before + 1);
            QTRY_VERIFY(logs().constLast().startsWith(built));
            QVERIFY(!child<QDialog>("releaseFolderDialog"));
        }

        for (const char *name :
            { "README.txt", "notes.txt", "photos/beach.jpg", "plan.txt", "sketch.txt", "todo.txt" })
            test::writeTextFile(release.filePath(QString::fromLatin1(name)).toStdString(), "mine");
        // With this built file gone, the cancelled rounds can show that nothing was built, and
        // Build Here later has to bring it back.
        QFile::remove(release.filePath(u"alpha/system.vyr"_s));
        const auto question = [this]() -> QDialog * {
            QDialog *dialog = nullptr;
            if (!QTest::qWaitFor([&] {
                    return (dialog = child<QDialog>("releaseFolderDialog")) && dialog->isVisible();
                }))
                return nullptr;
            return dialog;
        };
        for (const bool escape : { false, true }) {
            const qsizetype before = logs().size();
            releaseInto(release.path());
            QDialog *dialog = question();
            QVERIFY(dialog);
            QVERIFY(dialog->isModal());
            QCOMPARE(dialog->findChild<QLabel *>(u"releaseFolderLabel"_s)->text(), release.path());
            QCOMPARE(dialog->findChild<QLabel *>(u"releaseFolderFiles"_s)->text(),
                u"README.txt\nnotes.txt\nphotos/\nplan.txt\nsketch.txt\nand 1 more"_s);
            QVERIFY(dialog->findChild<QLabel *>(u"releaseFolderMessage"_s)
                        ->text()
                        .contains(u"files that the tool does not write"_s));
            auto *cancel = dialog->findChild<QPushButton *>(u"releaseFolderCancelButton"_s);
            QCOMPARE(cancel->text(), u"Cancel"_s);
            QPointer<QDialog> watched(dialog);
            if (escape)
                QTest::keyClick(dialog, Qt::Key_Escape);
            else
                QTest::mouseClick(cancel, Qt::LeftButton);
            QTRY_VERIFY(watched.isNull());
            // The whole tail is compared, so this one line is all that the attempt may log.
            QTRY_COMPARE(logs().mid(before), QStringList { u"Release packaging cancelled."_s });
            QTest::qWait(50);
            QCOMPARE(logs().mid(before), QStringList { u"Release packaging cancelled."_s });
            QVERIFY(!QFile::exists(release.filePath(u"alpha/system.vyr"_s)));
        }

        // Build Here builds, and the author's files stay.
        releaseInto(release.path());
        QDialog *dialog = question();
        QVERIFY(dialog);
        auto *build = dialog->findChild<QPushButton *>(u"releaseFolderBuildButton"_s);
        QCOMPARE(build->text(), u"Build Here"_s);
        QTest::mouseClick(build, Qt::LeftButton);
        QTRY_VERIFY(logs().constLast().startsWith(built));
        QVERIFY(QFile::exists(release.filePath(u"alpha/system.vyr"_s)));
        // The text is compared and not just the file's existence, so a file that was overwritten
        // would be noticed.
        QCOMPARE(
            readFile(release.filePath(u"photos/beach.jpg"_s).toStdString()), std::string("mine"));
        QVERIFY(QFile::exists(release.filePath(u"todo.txt"_s)));
    }

    // A build or release that takes a while shows how far it has come, and the buttons whose
    // work would have to wait say so.
    void progressOfSlowWork()
    {
        struct Gate
        {
            std::mutex mutex;
            std::condition_variable opened;
            bool open = false;
        };
        // Shared because slowBuild is moved into the window and keeps its own copy; the gate stays
        // alive for as long as either side needs it.
        auto gate = std::make_shared<Gate>();
        const auto slowBuild
            = [gate](const std::string &, const std::string &, const BuildOptions &options) {
                  BuildProgress progress;
                  progress.systemsTotal = 3;
                  progress.resourcesTotal = 20;
                  progress.systemsDone = 1;
                  progress.resourcesDone = 5;
                  // Reported before the wait, so the window has figures to show while the build is
                  // held.
                  options.onProgress(progress);
                  std::unique_lock lock(gate->mutex);
                  // The predicate lets a build through at once if the gate is already open, and
                  // sends a spurious wakeup back to waiting. The 20 s limit ends the build even
                  // when a failed check keeps openGate() from being called.
                  gate->opened.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
                  return BuildSummary();
              };
        const auto openGate = [gate] {
            {
                // Set under the mutex, so the change cannot fall between the build's look at
                // `open` and its going to sleep, where the notification would be lost.
                std::lock_guard lock(gate->mutex);
                gate->open = true;
            }
            gate->opened.notify_all();
        };
        QTemporaryDir content;
        QTemporaryDir release;
        DevConfig config;
        config.inputFolder = content.path().toStdString();
        config.save();
        _page.reset();
        openPage(0, slowBuild);

        // The build at the start is held: its progress shows, Clear Output waits for it.
        auto *label = child<QLabel>("buildProgressLabel");
        auto *bar = child<QProgressBar>("buildProgressBar");
        QTRY_VERIFY(label->isVisible());
        QCOMPARE(label->text(), u"Building: 1 of 3 systems · 5 of 20 documents"_qs);
        // The bar counts systems and documents together: 3 + 20 = 23 in all, and 1 + 5 = 6 done.
        QCOMPARE(bar->maximum(), 23);
        QCOMPARE(bar->value(), 6);
        auto *clear = child<QPushButton>("clearOutputButton");
        QVERIFY(!clear->isEnabled());
        QCOMPARE(clear->toolTip(), u"Wait: a build is writing the output folder"_qs);
        // Build Now can still be pressed during a build, but its tooltip must not be empty then.
        QVERIFY(child<QPushButton>("buildNowButton")->isEnabled());
        QVERIFY(!child<QPushButton>("buildNowButton")->toolTip().isEmpty());
        openGate();
        QTRY_VERIFY(!label->isVisible());
        QVERIFY(clear->isEnabled());
        QVERIFY(logs().contains(u"✅ Build complete."_qs));

        // A release: its button waits until it is done.
        {
            std::lock_guard lock(gate->mutex);
            // The gate is still open from the first build. Unless it is closed again, the release
            // would run straight through and its progress could be missed.
            gate->open = false;
        }
        click("createReleaseButton");
        QFileDialog *picker = nullptr;
        QTRY_VERIFY((picker = child<QFileDialog>("folderPicker")) && picker->isVisible());
        picker->setDirectory(release.path());
        QMetaObject::invokeMethod(picker, "accept");
        auto *createRelease = child<QPushButton>("createReleaseButton");
        QTRY_VERIFY(!createRelease->isEnabled());
        QCOMPARE(createRelease->toolTip(), u"Wait: a release package is being built"_qs);
        QTRY_VERIFY(label->isVisible());
        QCOMPARE(label->text(), u"Release: 1 of 3 systems · 5 of 20 documents"_qs);
        openGate();
        QTRY_VERIFY(createRelease->isEnabled());
        // The release's figures must disappear as well, apart from the button being enabled again.
        QTRY_VERIFY(!label->isVisible());
        QVERIFY(logs().constLast().startsWith(u"✅ Release package created in "_qs));
    }

    // The toggle says that a start is under way, and takes no second press meanwhile.
    void serverToggleWaitsForItsStart()
    {
        auto *toggle = child<QPushButton>("serverToggleButton");
        click("serverToggleButton");
        // Checked without waiting, since the label and the disabled state must be in place when
        // the click returns, before a second press could arrive.
        QCOMPARE(toggle->text(), u"Starting Server..."_qs);
        QVERIFY(!toggle->isEnabled());
        QTRY_COMPARE(toggle->text(), u"Stop Server"_qs);
        QVERIFY(toggle->isEnabled());
        // One rocket line means that the single press started the server once.
        QCOMPARE(logs().filter(u"🚀"_qs).size(), 1);
    }
};

// Supplies main() with the application object that the widgets need. The class carries Q_OBJECT in
// a source file and not in a header, so its moc output has to be included below it.
QTEST_MAIN(TestMainWindowActions)
#include "test_main_window_actions.moc"
