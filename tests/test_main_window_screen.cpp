/*
 * Drives the real home page widget in a Qt event loop and checks what an author sees: layout, log,
 * status line, device line, phone log, saved window place and title. Before each case a fresh data
 * folder is set, so settings written by one case cannot reach the next; a case that needs settings
 * or a fake tool sets them up before it creates the page. Widgets are found by object name, then
 * driven with clicks, resizes and signals from the page's state object. Work that ends later is
 * waited for with the QTRY macros, so a plain check straight after such a wait also asserts that
 * the two things happen together.
 */
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>

#include <QRegularExpression>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "config.h"
#include "main_window.h"
#include "platform.h"
#include "test_console.h"
#include "test_fake_adb.h"
#include "test_fake_editor.h"
#include "test_support.h"

using namespace vyr;

// The home screen's two views, its layout, the log view and the start-up of the window.
class TestMainWindowScreen : public QObject
{
    Q_OBJECT

private:
    // Owns the folder that XDG_DATA_HOME names. It lives as a member so that the folder outlasts
    // the case that uses it; replacing it in the next init deletes the old folder.
    std::unique_ptr<QTemporaryDir> _dataHome;

    // Searches the whole tree below the page for a widget with this object name that can be cast
    // to T. A renamed widget or a wrong T gives null rather than an error, and the page keeps
    // ownership, so the pointer must not outlive it.
    template<typename T> static T *child(const QWidget &page, const char *name)
    {
        return page.findChild<T *>(QString::fromLatin1(name));
    }

    static bool isWorking(const QWidget &page)
    {
        // Asked for as a plain QWidget, which matches whatever subclass the view is. isVisible is
        // false while the page itself is hidden, so this also needs the page to have been shown.
        const auto *view = child<QWidget>(page, "workingView");
        return view && view->isVisible();
    }

private slots:
    // Runs once, before the first case, because style, palette, locale and display name belong to
    // the one application object that all cases share.
    void initTestCase() { DevToolApp::configure(*qApp); }

    void init()
    {
        // Each case starts like a first run: no settings file, an empty dev output folder.
        _dataHome = std::make_unique<QTemporaryDir>();
        QVERIFY(_dataHome->isValid());
        // Set before a case creates its page, since the page reads its settings from below this
        // folder; set later, the page would start with the previous case's data.
        qputenv("XDG_DATA_HOME", _dataHome->path().toUtf8());
    }

    void applicationConfiguration()
    {
        QCOMPARE(QApplication::applicationDisplayName(), QStringLiteral("VYR System Dev Tool"));
        QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
        // Lightness runs from 0 to 255, so the two bounds ask for a dark window with light text
        // without fixing the exact shades.
        QVERIFY(QApplication::palette().color(QPalette::Window).lightness() < 80);
        QVERIFY(QApplication::palette().color(QPalette::WindowText).lightness() > 200);
    }

    void loadingViewUntilSettingsAreLoaded()
    {
        DevToolHomePage page;
        page.show();
        // No event loop has run since the page was made, so loading cannot have finished yet. A
        // QTRY wait before these checks would let the loading view go by unseen.
        QVERIFY(page.state().isLoading());
        auto *indicator = child<QProgressBar>(page, "loadingIndicator");
        QVERIFY(indicator);
        QVERIFY(indicator->isVisible());
        QCOMPARE(indicator->maximum(), 0); // indeterminate
        QVERIFY(!child<QWidget>(page, "workingView")->isVisible());
        // The button already exists at this point; it is merely hidden. That is why it can be
        // looked up and asked for its visibility.
        QVERIFY(!child<QWidget>(page, "buildNowButton")->isVisible());

        // The wait processes events, which lets the settings load and the views change over.
        QTRY_VERIFY(isWorking(page));
        QVERIFY(!indicator->isVisible());
    }

    void workingViewLayout()
    {
        DevToolHomePage page;
        page.resize(900, 600);
        page.show();
        QTRY_VERIFY(isWorking(page));

        QCOMPARE(child<QLabel>(page, "topBarTitle")->text(), QStringLiteral("VYR System Dev Tool"));
        auto *release = child<QPushButton>(page, "createReleaseButton");
        auto *select = child<QPushButton>(page, "selectInputFolderButton");
        auto *folder = child<QLabel>(page, "inputFolderLabel");
        auto *log = child<QPlainTextEdit>(page, "logView");
        const QList<QPushButton *> actions { child<QPushButton>(page, "buildNowButton"),
            child<QPushButton>(page, "serverToggleButton"),
            child<QPushButton>(page, "openInBrowserButton"),
            child<QPushButton>(page, "clearOutputButton") };

        QCOMPARE(release->text(), QStringLiteral("Create Release Package"));
        QVERIFY(!release->icon().isNull());
        // An icon can be non-null and still have nothing to draw. Asking for a 24 pixel pixmap
        // shows that its image really loads.
        QVERIFY(!release->icon().pixmap(24).isNull());
        QCOMPARE(select->text(), QStringLiteral("Select Input Folder"));
        QCOMPARE(folder->text(), QStringLiteral("No folder selected"));
        const QStringList labels { u"Build Now"_qs, u"Start Server"_qs, u"Open in Browser"_qs,
            u"Clear Output"_qs };
        for (int i = 0; i < actions.size(); ++i)
            QCOMPARE(actions[i]->text(), labels[i]);
        // Goes through all push buttons below the page, including those not looked up above. With
        // no folder selected they are still enabled; the object name is printed to tell which one
        // failed.
        for (auto *button : page.findChildren<QPushButton *>())
            QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));

        // Widgets may sit in different parents, so their own positions cannot be compared. Mapping
        // the top left corner to the page puts them all in one coordinate system.
        const auto rect = [&page](const QWidget *widget) {
            return QRect(widget->mapTo(&page, QPoint(0, 0)), widget->size());
        };
        // Rows from top to bottom: release, input folder, actions, log.
        QVERIFY(rect(release).bottom() < rect(select).top());
        QVERIFY(rect(select).bottom() < rect(actions[0]).top());
        QVERIFY(rect(actions[0]).bottom() < rect(log).top());
        // The release button sits at the right edge of the column, the other rows start at its
        // left edge, and the folder path takes the rest of its row.
        const int left = rect(select).left();
        // The log spans the whole column, so its right edge serves as the column's. QRect::right
        // is left + width - 1, which does not matter here because right edges are compared with
        // right edges.
        const int right = rect(log).right();
        QCOMPARE(rect(release).right(), right);
        QCOMPARE(rect(actions[0]).left(), left);
        QCOMPARE(rect(folder).center().y(), rect(select).center().y());
        QVERIFY(rect(folder).left() > rect(select).right());
        QCOMPARE(rect(folder).right(), right);
        // The action buttons stand in order with equal gaps.
        const int gap = rect(actions[1]).left() - rect(actions[0]).right();
        QVERIFY(gap > 0);
        // The first gap is the measure and the others must equal it to the pixel. The pass for i =
        // 1 compares that gap with itself and adds the check that both buttons share a centre
        // line.
        for (int i = 1; i < actions.size(); ++i) {
            QCOMPARE(rect(actions[i]).center().y(), rect(actions[0]).center().y());
            QCOMPARE(rect(actions[i]).left() - rect(actions[i - 1]).right(), gap);
        }
        // The buttons keep their natural width: the row ends well short of the column's edge
        // instead of stretching across it.
        QVERIFY(rect(actions.last()).right() < right - 100);
        // The log view fills the rest of the window.
        QCOMPARE(rect(log).left(), left);
        // Up to 20 pixels are left for the margin below the log. The same bound after growing the
        // page by 200 pixels shows that the log takes the added height.
        QVERIFY(page.height() - rect(log).bottom() <= 20);
        page.resize(900, 800);
        QTRY_VERIFY(page.height() - rect(log).bottom() <= 20);
    }

    void logViewLook()
    {
        DevToolHomePage page;
        page.show();
        QTRY_VERIFY(isWorking(page));
        auto *log = child<QPlainTextEdit>(page, "logView");
        QVERIFY(log->isReadOnly());
        // A read-only view could still refuse selection, so both ways of selecting are checked: an
        // author must be able to copy lines out of the log.
        QVERIFY(log->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(log->textInteractionFlags() & Qt::TextSelectableByKeyboard);
        QCOMPARE(log->frameShape(), QFrame::NoFrame);
        QCOMPARE(log->font().family(), QStringLiteral("monospace"));
        QCOMPARE(log->font().pixelSize(), 14);
        QVERIFY(log->styleSheet().contains(QStringLiteral("rgba(0, 0, 0, 222)")));
        // The placeholder is shown by the view only while the document is empty, so the empty text
        // is a condition for the hint below to be seen.
        QCOMPARE(log->toPlainText(), QString());
        // A first start's empty log says where to begin.
        QVERIFY2(log->placeholderText().contains(u"\"Select Input Folder\""_qs),
            qPrintable(log->placeholderText()));
        QVERIFY(log->placeholderText().contains(u"examples/content"_qs));
    }

    // Each line tells its time when the pointer rests on it; what is copied is the lines alone.
    void logLineTimesOnHover()
    {
        DevToolHomePage page;
        page.resize(800, 400);
        page.show();
        // The pointer position used below comes from the laid-out text, so the window has to be on
        // the screen first.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_VERIFY(isWorking(page));
        auto *log = child<QPlainTextEdit>(page, "logView");
        // No folder is selected, yet the press still writes to the log, which is all this case
        // needs: lines with a time.
        QTest::mouseClick(child<QPushButton>(page, "buildNowButton"), Qt::LeftButton);
        QTRY_VERIFY(page.state().logs().size() >= 2);
        QCoreApplication::processEvents();
        QTextCursor cursor(log->document());
        // Two characters into the first line, so that the centre of the cursor's rectangle lies on
        // text and not at the margin.
        cursor.setPosition(2);
        const QPoint at = log->cursorRect(cursor).center();
        // The tool tip event is made by hand, so the case neither moves the real pointer nor waits
        // for the hover delay. It goes to the viewport, because that is the widget that receives
        // it when a pointer rests on the text.
        QHelpEvent hover(QEvent::ToolTip, at, log->viewport()->mapToGlobal(at));
        QApplication::sendEvent(log->viewport(), &hover);
        QTRY_VERIFY(!QToolTip::text().isEmpty());
        // fromString gives an invalid time when the text does not fit the pattern, so the next
        // check also proves that the tool tip holds a time and nothing else.
        const QTime shown = QTime::fromString(QToolTip::text(), u"HH:mm:ss"_qs);
        QVERIFY2(shown.isValid(), qPrintable(QToolTip::text()));
        // The time of the click, a day's wrap allowed for.
        const int apart = std::abs(shown.secsTo(QTime::currentTime()));
        // Example of the wrap: shown 23:59:58 and now 00:00:01 are 86397 seconds apart by secsTo,
        // and 86397 >= 86395 passes although just 3 seconds went by.
        QVERIFY2(apart <= 5 || apart >= 24 * 3600 - 5, qPrintable(QToolTip::text()));

        log->selectAll();
        log->copy();
        // Joining the state's own lines gives the expected text, so a time or any other extra in
        // the copied text would fail here.
        QCOMPARE(QApplication::clipboard()->text(), page.state().logs().join(u'\n'));
    }

    // The log area holds the log and, beside it, the last build's problems; the log shows first.
    void logAreaTabs()
    {
        DevToolHomePage page;
        page.show();
        QTRY_VERIFY(isWorking(page));
        auto *tabs = child<QTabWidget>(page, "logTabs");
        QVERIFY(tabs);
        // At least two rather than an exact number, so that further tabs can stand after these;
        // their order at positions 0 and 1 is what is fixed.
        QVERIFY(tabs->count() >= 2);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Log"));
        QCOMPARE(tabs->widget(0), child<QWidget>(page, "logView"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Problems"));
        QCOMPARE(tabs->widget(1), child<QWidget>(page, "problemsView"));
        QCOMPARE(tabs->currentIndex(), 0);
        QVERIFY(child<QWidget>(page, "logView")->isVisible());
    }

    // The log view shows the controller's lines joined by "\n", however they arrived. It follows
    // new lines and a resize only while its end is in view: an author who scrolled up to read
    // keeps their place.
    void logViewFollowsOnlyAtItsEnd()
    {
        DevToolHomePage page;
        page.resize(800, 400);
        page.show();
        QTRY_VERIFY(isWorking(page));
        auto *log = child<QPlainTextEdit>(page, "logView");
        auto *buildNow = child<QPushButton>(page, "buildNowButton");
        QScrollBar *bar = log->verticalScrollBar();
        // Without an input folder a press adds two lines to the log, so 40 presses must add 80.
        // Waiting for the exact number makes sure that no line is still under way, and the extra
        // processEvents lets the view catch up before the scroll bar is read.
        const auto press = [&](int times) {
            const qsizetype before = page.state().logs().size();
            for (int i = 0; i < times; ++i)
                QTest::mouseClick(buildNow, Qt::LeftButton);
            QTRY_COMPARE(page.state().logs().size(), before + 2 * times);
            QCoreApplication::processEvents();
        };

        press(40);
        QCOMPARE(log->toPlainText(), page.state().logs().join(u'\n'));
        // Without a range to scroll, the value and the maximum would both be 0 and the next check
        // would pass without showing anything.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        // Scrolled up: new lines and a resize leave the place alone.
        bar->setValue(3);
        press(1);
        QCOMPARE(log->toPlainText(), page.state().logs().join(u'\n'));
        // A plain text edit's vertical bar counts lines, so 3 is a place near the top, far from
        // the end. An unchanged value means the same line is still uppermost.
        QCOMPARE(bar->value(), 3);
        page.resize(800, 300);
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), 3);

        // Back at the end: it follows again, also through a resize.
        bar->setValue(bar->maximum());
        press(1);
        QCOMPARE(bar->value(), bar->maximum());
        page.resize(800, 500);
        // A resize changes how many lines fit and so moves the maximum itself. The value has to
        // move along, both when the view grows here and when it shrinks to 250 below; the wait
        // allows for the layout to settle.
        QTRY_COMPARE(bar->value(), bar->maximum());
        page.resize(800, 250);
        QTRY_COMPARE(bar->value(), bar->maximum());
        press(1);
        QCOMPARE(bar->value(), bar->maximum());
    }

    // Shrinking the window step by step wraps long lines anew; the last line stays in view at
    // every step, and again when the window grows.
    void shrinkingKeepsTheLastLineInView()
    {
        // A broken document with a long path: every build fails with a line that wraps.
        QTemporaryDir content(
            QDir::tempPath() + u"/an-input-folder-with-a-name-long-enough-to-wrap-XXXXXX"_qs);
        const std::string root = content.path().toStdString();
        test::writeTextFile(root + "/alpha/system.vyr.json",
            R"({"id":"alpha","name":"Alpha","abbreviation":"A","version":"1","min_app_version":"1"})");
        // The comma before the closing brace makes the document invalid JSON, so the build reports
        // an error that carries the long path.
        test::writeTextFile(root + "/alpha/resources/a-document-whose-name-is-long-as-well.json",
            R"({"resource_id": "rope",})");
        DevConfig config;
        config.inputFolder = content.path().toStdString();
        // Saved before the page exists, because the page takes the input folder from the settings
        // when it starts.
        config.save();
        DevToolHomePage page;
        page.resize(1000, 720);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_VERIFY(isWorking(page));
        auto *log = child<QPlainTextEdit>(page, "logView");
        auto *buildNow = child<QPushButton>(page, "buildNowButton");
        QSignalSpy built(&page.state(), &DevToolHomePageState::buildFinished);
        for (int i = 0; i < 15; ++i) {
            QTest::mouseClick(buildNow, Qt::LeftButton);
            // Waits for a build to finish before the next press, so that the presses do not pile
            // up while a build is still running.
            QVERIFY(built.wait(5000));
        }
        // The restored folder is built at the start as well, so a build may still be under way
        // after the last press. It has to end first, or a late line could move the log's end
        // during the checks.
        QTRY_VERIFY(!page.state().developmentBuild());
        QCoreApplication::processEvents();
        // Takes the rectangle of a cursor at the very end of the document and asks whether it lies
        // wholly inside the visible area. This holds for a wrapped line too, where reaching the
        // start of the last line would not be enough.
        const auto lastLineShows = [&] {
            QTextCursor end(log->document());
            end.movePosition(QTextCursor::End);
            const QRect line = log->cursorRect(end);
            return log->viewport()->rect().contains(line);
        };
        QVERIFY(lastLineShows());
        // 1000×720 to 400×300 in twelve steps, then a step in height alone, then back.
        QList<QSize> steps;
        // The first step gives 950×685, the sixth 700×510 and the twelfth 400×300. Small steps
        // matter because the log has to re-wrap and find its end again after each one.
        for (int step = 1; step <= 12; ++step)
            steps << QSize(1000 - 50 * step, 720 - 35 * step);
        steps << QSize(400, 260) << QSize(700, 500) << QSize(1000, 720);
        for (const QSize &size : steps) {
            // (The window is no narrower than its buttons: 400 wide gives its least width.)
            page.resize(size);
            // expandedTo takes the larger width and the larger height separately. If the least
            // width were 520, a request for 400×300 would be awaited as 520 wide; comparing with
            // the request itself would then never succeed.
            QTRY_COMPARE(page.size(), size.expandedTo(page.minimumSizeHint()));
            QCoreApplication::processEvents();
            QVERIFY2(lastLineShows(),
                qPrintable(u"%1x%2: scroll bar at %3 of %4"_qs.arg(size.width())
                               .arg(size.height())
                               .arg(log->verticalScrollBar()->value())
                               .arg(log->verticalScrollBar()->maximum())));
        }
    }

    // The window comes back where it was closed, at its size; a place on no screen keeps only
    // the size.
    void sizeAndPlaceAcrossRestarts_data()
    {
        QTest::addColumn<QPoint>("corner");
        QTest::addColumn<bool>("onScreen");
        QTest::newRow("on the screen") << QPoint(40, 30) << true;
        // A corner so far out that no usual screen reaches it stands for a monitor that was
        // unplugged between two starts.
        QTest::newRow("on a screen that is gone") << QPoint(50000, 40000) << false;
    }

    void sizeAndPlaceAcrossRestarts()
    {
        QFETCH(QPoint, corner);
        QFETCH(bool, onScreen);
        {
            // The inner block destroys the first page before the second one is made, so the second
            // can learn size and place from the saved settings alone.
            DevToolHomePage page;
            page.show();
            QTRY_VERIFY(isWorking(page));
            page.resize(720, 540);
            page.move(corner);
            // Waits until the new size has taken effect, so that closing does not save the size
            // from before.
            QTRY_COMPARE(page.size(), QSize(720, 540));
            page.close();
        }
        const std::optional<WindowPlace> kept = DevConfig::load().window;
        QVERIFY(kept);
        // Holds for both rows: the size is saved even when the place is of no use.
        QCOMPARE(QSize(kept->width, kept->height), QSize(720, 540));

        DevToolHomePage page;
        page.show();
        QTRY_VERIFY(isWorking(page));
        // The page is never resized here, so this size can come only from the settings.
        QTRY_COMPARE(page.size(), QSize(720, 540));
        if (onScreen)
            QTRY_COMPARE(page.pos(), corner);
        else
            QVERIFY(page.screen()->availableGeometry().intersects(page.frameGeometry()));
    }

    // A settings file that cannot be read is said in the window's log, not only on a console
    // that an author who started the tool from the desktop never sees.
    void unusableSettingsAreSaidInTheLog()
    {
        // The doubled comma makes the text invalid. The file must be in place before the page is
        // created, since it is read at the start.
        test::writeTextFile(applicationSupportDirectory() + "/.vyr_dev_config.json",
            R"({"inputFolder": "/in",, "editor": "code"})");
        DevToolHomePage page;
        page.show();
        QTRY_VERIFY(isWorking(page));
        // Exactly one line: the message is said once and nothing else is logged, in particular no
        // build.
        QCOMPARE(page.state().logs().size(), 1);
        const QString line = page.state().logs().constFirst();
        QVERIFY2(
            line.startsWith(u"❌ Failed to parse config file: cannot parse "_qs), qPrintable(line));
        QVERIFY2(line.endsWith(u".vyr_dev_config.json.bad when they are next saved"_qs),
            qPrintable(line));
        // The text names a folder before the point where it breaks, but nothing is taken from a
        // file that fails to parse.
        QVERIFY(!page.state().inputFolder());
    }

    // A restored folder is built at the start; the status line beside the folder keeps the
    // outcome in view. A build error's place is a link that opens the author's editor there,
    // but only for a file inside the input folder; failures and warnings stand out.
    void statusLineAndErrorLinks()
    {
        QTemporaryDir content;
        const std::string root = content.path().toStdString();
        test::writeTextFile(root + "/alpha/system.vyr.json",
            R"({"id":"alpha","name":"Alpha","abbreviation":"A","version":"1","min_app_version":"1"})");
        test::writeTextFile(root + "/alpha/resources/rope.json",
            R"({"resource_id":"rope","stats":{"id":1,"name":{"value":"Rope"},)"
            R"("source":{"value":"core"},"updated_at":{"value":"2024-01-01"}}})");
        DevConfig config;
        config.inputFolder = root;
        config.save();
        // A fake VS Code on PATH records how it was started.
        test::FakeEditor editor;
        const QString opened = editor.recordPath();

        DevToolHomePage page;
        page.resize(1000, 600);
        page.show();
        QTRY_VERIFY(isWorking(page));
        auto *status = child<QLabel>(page, "buildStatusLabel");
        auto *folder = child<QLabel>(page, "inputFolderLabel");
        auto *log = child<QPlainTextEdit>(page, "logView");
        // The first two log lines are skipped, since this check is about the build's own lines. An
        // exact list also shows that nothing follows the completed build.
        QTRY_COMPARE(page.state().logs().mid(2),
            (QStringList { u"🛠️ Building systems..."_qs, u"✅ Build complete."_qs }));
        QVERIFY2(QRegularExpression(u"^✅ Built \\d\\d:\\d\\d:\\d\\d · 1 system · 1 resource · "
                                    u"\\d+ ms$"_qs)
                     .match(status->text())
                     .hasMatch(),
            qPrintable(status->text()));
        const auto rect = [&page](const QWidget *widget) {
            return QRect(widget->mapTo(&page, QPoint(0, 0)), widget->size());
        };
        QCOMPARE(rect(status).center().y(), rect(folder).center().y());
        QVERIFY(rect(status).left() >= rect(folder).right());

        // A broken document: the failure line is marked, its place is a link.
        const std::string broken = root + "/alpha/resources/broken.json";
        test::writeTextFile(broken, "{\n  \"resource_id\": }");
        const QString place = QString::fromStdString(broken) + u":2:18"_qs;
        QTRY_VERIFY(page.state().logs().constLast().startsWith(u"❌ Error during build: "_qs));
        QVERIFY2(page.state().logs().constLast().contains(place),
            qPrintable(page.state().logs().constLast()));
        // The label gives the path relative to the input folder to stay short, while its tool tip
        // keeps the full one.
        QTRY_COMPARE(status->text(), u"❌ Build failed: alpha/resources/broken.json:2:18"_qs);
        QVERIFY(status->toolTip().contains(place));

        // Clicks on the newest link with this target by searching the log from its last block
        // upwards. Returns false when there is no such link or when the computed point does not
        // hit it, so a failed click is told apart from a click without effect.
        const auto clickOn = [&](const QString &href) -> bool {
            QCoreApplication::processEvents();
            for (QTextBlock block = log->document()->lastBlock(); block.isValid();
                 block = block.previous()) {
                for (auto it = block.begin(); !it.atEnd(); ++it) {
                    if (it.fragment().charFormat().anchorHref() != href)
                        continue;
                    QTextCursor cursor(log->document());
                    // Two characters into the link, so that the point lies inside its text and not
                    // on the border with the text before it.
                    cursor.setPosition(it.fragment().position() + 2);
                    const QPoint at = log->cursorRect(cursor).center();
                    if (log->anchorAt(at) != href)
                        return false;
                    QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, at);
                    return true;
                }
            }
            return false;
        };
        QVERIFY(clickOn(place));
        QTRY_VERIFY(QFile::exists(opened));
        // The editor gets two arguments, recorded one to a line: the option and the place with
        // line and column.
        QCOMPARE(editor.arguments(), u"-g\n"_qs + place + u"\n"_qs);

        // Marking: the failure and a warning each have their own colour, plain lines none.
        QTest::mouseClick(child<QPushButton>(page, "openInBrowserButton"), Qt::LeftButton);
        // The server is not running in this case, so the press leaves a warning in the log, which
        // supplies the second colour to compare.
        QTRY_VERIFY(page.state().logs().constLast().startsWith(u"⚠️ "_qs));
        QCoreApplication::processEvents();
        // Gives the colour of the newest line that begins with this mark, or an invalid colour if
        // there is none, which the validity check below turns into a failure.
        const auto colourOf = [&](const QString &start) {
            for (QTextBlock block = log->document()->lastBlock(); block.isValid();
                 block = block.previous()) {
                if (block.text().startsWith(start))
                    return block.begin().fragment().charFormat().foreground().color();
            }
            return QColor();
        };
        const QColor failure = colourOf(u"❌"_qs);
        const QColor warning = colourOf(u"⚠️"_qs);
        QVERIFY(failure.isValid() && warning.isValid());
        QVERIFY(failure != warning);
        // Asks for the property itself, because an unset foreground still reads as a valid black
        // and could not be told from a colour that was set.
        QVERIFY(!log->document()->firstBlock().begin().fragment().charFormat().hasProperty(
            QTextFormat::ForegroundBrush));

        // A place outside the input folder is not opened: here a document linked in from
        // elsewhere, whose error names its path inside the folder.
        QFile::remove(opened);
        QTemporaryDir elsewhere;
        test::writeTextFile(elsewhere.filePath(u"outside.json"_qs).toStdString(), "{");
        const std::string linked = root + "/alpha/resources/linked.json";
        QVERIFY(
            QFile::link(elsewhere.filePath(u"outside.json"_qs), QString::fromStdString(linked)));
        // With the broken document gone, linked.json is the one left that can fail, so the next
        // error has to name it.
        QFile::remove(QString::fromStdString(broken));
        const QString linkedPlace = QString::fromStdString(linked) + u":1:2"_qs;
        QTRY_VERIFY(page.state().logs().constLast().contains(linkedPlace));
        QVERIFY(clickOn(linkedPlace));
        // The refusal names the path without line and column. Waiting for it also proves that the
        // click was handled, so the missing record below is a real result and not merely an early
        // look.
        QTRY_COMPARE(page.state().logs().constLast(),
            u"⚠️ Not opening "_qs + QString::fromStdString(linked)
                + u": only files inside the input folder open from the log"_qs);
        QVERIFY(!QFile::exists(opened));
    }

    // The device line stands beside the server's buttons while the server runs, and follows
    // the devices as they come and go.
    void deviceLineFollowsTheDevices()
    {
        test::FakeAdb adb;
        adb.setDevices({ { "R58M12ABCDE", "device", "Pixel_7" } });
        ControllerOptions options;
        // Port 0 asks the system for a free port, so the case does not depend on a fixed one being
        // unused.
        options.serverPort = 0;
        // A short interval between checks lets a change of devices show up well within the default
        // wait of the QTRY macros.
        options.deviceTiming.checkInterval = std::chrono::milliseconds(200);
        DevToolHomePage page(options);
        page.resize(1000, 600);
        page.show();
        QTRY_VERIFY(isWorking(page));
        auto *devices = child<QLabel>(page, "deviceListLabel");
        auto *toggle = child<QPushButton>(page, "serverToggleButton");
        QVERIFY(devices);
        QVERIFY(!devices->isVisible());

        test::CapturedOutput console;
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(toggle->text(), QStringLiteral("Stop Server"));
        QVERIFY(devices->isVisible());
        // The model arrives as Pixel_7 and is shown with a space, followed by the serial number.
        QTRY_COMPARE(devices->text(), u"📱 Pixel 7 (R58M12ABCDE)"_qs);
        const auto rect = [&page](const QWidget *widget) {
            return QRect(widget->mapTo(&page, QPoint(0, 0)), widget->size());
        };
        QCOMPARE(rect(devices).center().y(), rect(toggle).center().y());
        QVERIFY(rect(devices).left() > rect(child<QPushButton>(page, "clearOutputButton")).right());

        adb.setDevices({ { "R58M12ABCDE", "device", "Pixel_7" }, { "ZX1", "unauthorized", "" } });
        // The second device has no model, so its serial number alone names it, with what the
        // author has to do in place of a state.
        QTRY_COMPARE(devices->text(), u"📱 Pixel 7 (R58M12ABCDE) · ZX1: allow USB debugging"_qs);
        QVERIFY(page.state().logs().constLast().startsWith(u"📱 ZX1 is waiting for permission"_qs));
        adb.setDevices({});
        adb.replug("R58M12ABCDE");
        QTRY_COMPARE(devices->text(), u"No device attached"_qs);

        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(toggle->text(), QStringLiteral("Start Server"));
        QVERIFY(!devices->isVisible());
        // Stopping the server must leave no adb process behind, including one started to follow
        // the devices.
        QCOMPARE(adb.runningProcesses(), std::vector<int> {});
    }

    // The Phone log tab beside the Log: its lines as text, coloured by level, filtered by level,
    // phone and text, following the end, and at most 50 000 of them.
    void phoneLogTab()
    {
        ControllerOptions options;
        options.serverPort = 0;
        DevToolHomePage page(options);
        page.resize(1000, 600);
        page.show();
        QTRY_VERIFY(isWorking(page));
        auto *tabs = child<QTabWidget>(page, "logTabs");
        auto *phoneLog = child<QWidget>(page, "phoneLog");
        QVERIFY(tabs && phoneLog);
        QCOMPARE(tabs->tabText(0), u"Log"_qs);
        QCOMPARE(tabs->tabText(tabs->indexOf(phoneLog)), u"Phone log"_qs);
        tabs->setCurrentWidget(phoneLog);
        auto *view = child<QPlainTextEdit>(page, "phoneLogView");
        auto *level = child<QComboBox>(page, "phoneLogLevel");
        auto *phone = child<QComboBox>(page, "phoneLogPhone");
        auto *filter = child<QLineEdit>(page, "phoneLogFilter");
        auto *dropped = child<QLabel>(page, "phoneLogDropped");
        QVERIFY(view && level && phone && filter && dropped);

        // Builds a line in which phone, level letter and text vary; the other values are the same
        // throughout, so the checks depend on those three.
        const auto line = [](const char *phoneName, char levelLetter, const char *text) {
            return PhoneLogLine { "S", levelLetter, "Catalogue", text, 4000, phoneName, true };
        };
        emit page.state().phoneLogAppended({ line("Pixel 7", 'I', "loaded <b>3</b> systems"),
            line("moto g", 'D', "cache warm"), line("moto g", 'W', "slow answer"),
            line("Pixel 7", 'E', "star_drift: bad resource") });
        // Four lines went in and three are shown: the level set at the start hides the D line. The
        // <b> appears as typed, which shows that the text is not read as markup.
        QTRY_COMPARE(view->toPlainText(),
            u"Pixel 7 │ I/Catalogue: loaded <b>3</b> systems\nmoto g │ W/Catalogue: slow answer\n"
            "Pixel 7 │ E/Catalogue: star_drift: bad resource"_qs);
        const auto colourOf = [&](int block) {
            return view->document()
                ->findBlockByNumber(block)
                .begin()
                .fragment()
                .charFormat()
                .foreground()
                .color();
        };
        QCOMPARE(colourOf(1), QColor(255, 196, 64));
        QCOMPARE(colourOf(2), QColor(255, 112, 112));
        QVERIFY(colourOf(0) != colourOf(1) && colourOf(0) != colourOf(2));

        // An output path is a link to the document the build made it from.
        emit page.state().phoneLogAppended(
            { line("Pixel 7", 'E', "cannot read star_drift/resources/gear.vyr: <b>") });
        QTRY_COMPARE(view->document()->blockCount(), 4);
        QTextCursor onPath(view->document()->findBlockByNumber(3));
        // The text before the path is 35 characters long, 23 for phone, level and tag and 12 for
        // "cannot read ", so position 40 falls inside "star_drift".
        onPath.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 40);
        QCOMPARE(onPath.charFormat().anchorHref(), u"star_drift/resources/gear.vyr"_qs);
        QCOMPARE(view->document()->findBlockByNumber(3).text(),
            u"Pixel 7 │ E/Catalogue: cannot read star_drift/resources/gear.vyr: <b>"_qs);

        level->setCurrentText(u"Debug"_qs);
        // The hidden D line is back, 3 + 1 + 1 = 5, so lines are kept when a filter hides them. No
        // wait is needed here: the view is rebuilt as soon as the level changes.
        QCOMPARE(view->document()->blockCount(), 5);
        phone->setCurrentText(u"moto g"_qs);
        QCOMPARE(view->toPlainText(),
            u"moto g │ D/Catalogue: cache warm\nmoto g │ W/Catalogue: slow answer"_qs);
        phone->setCurrentIndex(0);
        // Typed in capitals against a lower-case line, to show that the filter ignores case.
        filter->setText(u"BAD RESOURCE"_qs);
        QCOMPARE(view->toPlainText(), u"Pixel 7 │ E/Catalogue: star_drift: bad resource"_qs);
        filter->clear();
        level->setCurrentText(u"Info"_qs);

        // 50 000 lines at most: the oldest go, and one line says how many.
        std::vector<PhoneLogLine> flood;
        // Five lines are held already, so 50010 more make 50015. The 15 that go are those five and
        // the first ten of the flood, whichever filter is set.
        for (int i = 0; i < 50010; ++i)
            flood.push_back(line("Pixel 7", 'I', "line"));
        emit page.state().phoneLogAppended(flood);
        QTRY_VERIFY(dropped->isVisible());
        QCOMPARE(dropped->text(), u"15 older lines went (at most 50,000 are kept)"_qs);
        QVERIFY(view->document()->blockCount() <= 50000);
        // After a flood that also removes lines at the top, the view must still stand at its end.
        QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    }

    // Without adb the device line says so, not that no device is attached.
    void deviceLineSaysNoAdb()
    {
        test::FakeAdb adb;
        QTemporaryDir sdk;
        // An empty folder in place of the SDK holds no adb to find. It is set before the page is
        // made and the server started, so the search meets it from the beginning.
        adb.environment.set("ANDROID_SDK_ROOT", sdk.path().toStdString());
        ControllerOptions options;
        options.serverPort = 0;
        DevToolHomePage page(options);
        page.show();
        QTRY_VERIFY(isWorking(page));
        auto *devices = child<QLabel>(page, "deviceListLabel");
        auto *toggle = child<QPushButton>(page, "serverToggleButton");
        test::CapturedOutput console;
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(toggle->text(), QStringLiteral("Stop Server"));
        QTRY_COMPARE(devices->text(), u"No adb found"_qs);
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(toggle->text(), QStringLiteral("Start Server"));
    }

    // Closing the window while the server runs stops it, and the phone loses its reversal.
    void closingStopsTheServer()
    {
        test::FakeAdb adb;
        adb.setDevices({ { "R58M12ABCDE", "device", "Pixel_7" } });
        ControllerOptions options;
        options.serverPort = 0;
        // Held by pointer so that the case can destroy the page itself and look at the processes
        // afterwards.
        auto page = std::make_unique<DevToolHomePage>(options);
        page->show();
        QTRY_VERIFY(isWorking(*page));
        auto *toggle = child<QPushButton>(*page, "serverToggleButton");
        test::CapturedOutput console;
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(toggle->text(), QStringLiteral("Stop Server"));
        // Checked without a wait: once the button offers to stop the server, the phone's reversal
        // is already in place.
        QCOMPARE(adb.reversals().size(), size_t(1));

        QVERIFY(page->close());
        // Also without a wait: the reversal is removed and the stop line printed by the time close
        // returns, not at some later turn of the event loop.
        QCOMPARE(adb.reversals(), std::vector<std::string> {});
        QVERIFY(console.standardOutput().find("🛑 Server stopped.") != std::string::npos);
        page.reset();
        QCOMPARE(adb.runningProcesses(), std::vector<int> {});
    }

    void windowTitleOnceNormal_data()
    {
        QTest::addColumn<Qt::WindowStates>("shownAs");
        QTest::newRow("normal") << Qt::WindowStates(Qt::WindowNoState);
        QTest::newRow("full screen") << Qt::WindowStates(Qt::WindowFullScreen);
        QTest::newRow("maximised") << Qt::WindowStates(Qt::WindowMaximized);
        QTest::newRow("minimised") << Qt::WindowStates(Qt::WindowMinimized);
        // Two states at once: leaving full screen alone would still leave the window maximised.
        QTest::newRow("full screen over maximised")
            << Qt::WindowStates(Qt::WindowFullScreen | Qt::WindowMaximized);
    }

    void windowTitleOnceNormal()
    {
        QFETCH(Qt::WindowStates, shownAs);
        DevToolHomePage page;
        WindowManager windowManager(page);
        // Records the window state at the moment the callback runs. The state after the wait would
        // not show whether the title came before or after the return to normal.
        std::optional<Qt::WindowStates> stateWhenTitled;
        windowManager.waitUntilReadyToShow([&] {
            stateWhenTitled = page.windowState();
            windowManager.setTitle(mainWindowTitle);
        });
        page.setWindowState(shownAs);
        page.show();
        // Showing the window does not run the callback at once, so there is no title yet.
        QCOMPARE(page.windowTitle(), QString());

        QTRY_COMPARE(page.windowTitle(), QStringLiteral("Vyrkeep Dev Tool"));
        // The optional is certainly filled here, since the title awaited above is set in the same
        // callback, after the state.
        QCOMPARE(*stateWhenTitled, Qt::WindowStates(Qt::WindowNoState));
        QCOMPARE(page.windowState(), Qt::WindowStates(Qt::WindowNoState));
        QCOMPARE(QApplication::applicationDisplayName(), QStringLiteral("VYR System Dev Tool"));
    }

    void noTitleBeforeTheWindowShows()
    {
        DevToolHomePage page;
        WindowManager windowManager(page);
        bool titled = false;
        windowManager.waitUntilReadyToShow([&] { titled = true; });
        // The settings load without the window being shown, so the wait gives the callback a real
        // chance to run too early.
        QTRY_VERIFY(!page.state().isLoading());
        QVERIFY(!titled);
        page.show();
        QTRY_VERIFY(titled);
    }
};

// Supplies main with the application object that initTestCase configures, then runs the private
// slots as cases. The moc include below is needed because the class with Q_OBJECT is declared in a
// source file and not in a header.
QTEST_MAIN(TestMainWindowScreen)
#include "test_main_window_screen.moc"
