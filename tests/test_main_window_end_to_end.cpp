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

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "builder_support.h"
#include "main_window.h"
#include "test_support.h"

using namespace vyr;

namespace {

struct Reply
{
    int status = 0;
    std::string contentType;
    std::string body;
    std::string error;
};

// One GET to the preview server, with its own socket; run off the window's thread.
Reply fetch(const std::string &target)
{
    namespace http = boost::beast::http;
    Reply reply;
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({ boost::asio::ip::make_address("127.0.0.1"), 9090 });
        http::request<http::empty_body> request { http::verb::get, target, 11 };
        request.set(http::field::host, "127.0.0.1:9090");
        request.set(http::field::connection, "close");
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        reply.status = response.result_int();
        reply.contentType = std::string(response[http::field::content_type]);
        reply.body = response.body();
    } catch (const std::exception &error) {
        reply.error = error.what();
    }
    return reply;
}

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
    static Reply fetchFromServer(const std::string &target)
    {
        QFuture<Reply> reply = QtConcurrent::run(fetch, target);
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
        Reply reply = fetchFromServer("/systems.vyr");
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
            [] {
                return gunzip(fetchFromServer("/systems.vyr").body)
                           .find("\"name\": \"Alpha Prime\"")
                    != std::string::npos;
            },
            20000));
        QCOMPARE(logs().mid(editedAt).first(),
            u"📁 Detected modify at "_qs + QString::fromStdString(systemDocument));
        QTRY_COMPARE(logs().constLast(), u"✅ Build complete."_qs);

        QTest::mouseClick(button("serverToggleButton"), Qt::LeftButton);
        QTRY_COMPARE(button("serverToggleButton")->text(), u"Start Server"_qs);
        QCOMPARE(logs().constLast(), u"🛑 Server stopped."_qs);
    }
};

QTEST_MAIN(TestMainWindowEndToEnd)
#include "test_main_window_end_to_end.moc"
