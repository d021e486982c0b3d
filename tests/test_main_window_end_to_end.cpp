#include <fstream>
#include <memory>
#include <string>

#include <QFileDialog>
#include <QFuture>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include "builder_support.h"
#include "main_window.h"
#include "test_http.h"
#include "test_support.h"

using namespace vyr;

namespace {

// The text of a packed document, or nothing when the reply is not one of the build's gzip
// members (the server may not have the file yet).
std::string gunzip(const std::string &packed)
{
    try {
        return test::readGzipMember(packed).data;
    } catch (const std::runtime_error &) {
        return {};
    }
}

} // namespace

// The author's whole loop in the real window: choose a folder, see it built, serve it, edit a
// file and fetch the rebuilt catalogue from the preview port. The device side is switched off.
class TestMainWindowEndToEnd : public QObject
{
    Q_OBJECT

private:
    // One GET, run off the window's thread.
    static test::HttpReply fetchFromServer(int port, const std::string &target)
    {
        QFuture<test::HttpReply> reply = QtConcurrent::run(test::httpGet, port, target);
        if (!QTest::qWaitFor([&reply] { return reply.isFinished(); }, 20000))
            return { 0, {}, {}, "no answer within 20 s" };
        return reply.result();
    }

private slots:
    void initTestCase() { DevToolApp::configure(*qApp); }

    void chooseBuildServeEdit()
    {
        QTemporaryDir dataHome;
        QTemporaryDir content;
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
        const std::string systemDocument
            = content.filePath(u"alpha/system.vyr.json"_qs).toStdString();
        test::writeTextFile(systemDocument,
            R"({"id": "alpha", "name": "Alpha", "abbreviation": "A", "version": "1.0.0",)"
            R"( "min_app_version": "1.0.0"})");

        ControllerOptions options;
        options.deviceReversal = false;
        options.serverPort = 0;
        DevToolHomePage page(options);
        page.show();
        QTRY_VERIFY(page.findChild<QWidget *>(u"workingView"_qs)->isVisible());
        const auto button = [&page](const char *name) {
            return page.findChild<QPushButton *>(QString::fromLatin1(name));
        };
        const auto logs = [&page] { return page.state().logs(); };

        // The folder picker, answered as the author would.
        QTest::mouseClick(button("selectInputFolderButton"), Qt::LeftButton);
        QFileDialog *picker = nullptr;
        QTRY_VERIFY((picker = page.findChild<QFileDialog *>()) && picker->isVisible());
        QCOMPARE(picker->fileMode(), QFileDialog::Directory);
        QVERIFY(picker->testOption(QFileDialog::ShowDirsOnly));
        picker->setDirectory(content.path());
        QMetaObject::invokeMethod(picker, "accept");

        QTRY_VERIFY(logs().contains(u"✅ Build complete."_qs));
        QCOMPARE(page.findChild<QLabel *>(u"inputFolderLabel"_qs)->text(), content.path());
        QCOMPARE(logs().first(), u"Input folder set to: "_qs + content.path());
        QVERIFY(logs().contains(u"👁️ Watching "_qs + content.path() + u" for changes..."_qs));

        // "Build Now" echoes the press before the build says anything.
        const qsizetype pressedAt = logs().size();
        QTest::mouseClick(button("buildNowButton"), Qt::LeftButton);
        QTRY_COMPARE(logs().mid(pressedAt),
            QStringList({ u"Build triggered manually"_qs, u"🛠️ Building systems..."_qs,
                u"✅ Build complete."_qs }));

        QTest::mouseClick(button("serverToggleButton"), Qt::LeftButton);
        QTRY_COMPARE(button("serverToggleButton")->text(), u"Stop Server"_qs);
        const int port = test::startedPort(logs().constLast());
        QVERIFY2(port != 0, qPrintable(logs().constLast()));
        test::HttpReply reply = fetchFromServer(port, "/systems.vyr");
        QVERIFY2(reply.error.empty(), reply.error.c_str());
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.contentType, std::string("application/octet-stream"));
        QVERIFY(gunzip(reply.body).find("\"name\": \"Alpha\"") != std::string::npos);

        // Overwrite the system document in place; the watcher rebuilds and the server hands out
        // the new catalogue.
        const qsizetype editedAt = logs().size();
        {
            std::ofstream file(systemDocument, std::ios::binary | std::ios::trunc);
            file << R"({"id": "alpha", "name": "Alpha Prime", "abbreviation": "A", )"
                 << R"("version": "1.0.0", "min_app_version": "1.0.0"})";
        }
        QVERIFY(QTest::qWaitFor(
            [port] {
                return gunzip(fetchFromServer(port, "/systems.vyr").body)
                           .find("\"name\": \"Alpha Prime\"")
                    != std::string::npos;
            },
            20000));
        // A fetch of a catalogue may say so ("📲") at any point: after the build's line, or, for
        // the fetch before the edit, ahead of the change's line.
        const auto withoutFetchLines = [&](qsizetype from = 0) {
            QStringList lines = logs().mid(from);
            lines.removeIf([](const QString &line) { return line.startsWith(u"📲"_qs); });
            return lines;
        };
        QCOMPARE(withoutFetchLines(editedAt).first(),
            u"📁 Detected modify at "_qs + QString::fromStdString(systemDocument));
        QTRY_COMPARE(withoutFetchLines().constLast(), u"✅ Build complete."_qs);

        QTest::mouseClick(button("serverToggleButton"), Qt::LeftButton);
        QTRY_COMPARE(button("serverToggleButton")->text(), u"Start Server"_qs);
        QCOMPARE(logs().constLast(), u"🛑 Server stopped."_qs);
    }
};

QTEST_MAIN(TestMainWindowEndToEnd)
#include "test_main_window_end_to_end.moc"
