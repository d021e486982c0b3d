#include <filesystem>
#include <mutex>

#include <signal.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <boost/asio/read.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include "local_server.h"
#include "platform.h"
#include "platform_process.h"
#include "test_device_fakes.h"
#include "test_fake_adb.h"
#include "test_http.h"
#include "test_support.h"

using namespace vyr;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using test::HttpClient;
using namespace Qt::StringLiterals;

namespace {

// The lines of the log sink, which the device tracker writes from its own thread.
class LogLines
{
public:
    LogSink sink()
    {
        return [this](const std::string &line) {
            std::lock_guard lock(_mutex);
            _lines << QString::fromStdString(line);
        };
    }
    QStringList lines() const
    {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    mutable std::mutex _mutex;
    QStringList _lines;
};

std::string errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Error &error) {
        return error.what();
    }
    return "(no error)";
}

} // namespace

class TestLocalServer : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    std::string _folder;
    std::string _bigFile;

private slots:
    void initTestCase()
    {
        _folder = _dir.filePath(QStringLiteral("served")).toStdString();
        test::writeTextFile(_folder + "/systems.json", "{\"systems\": []}\n");
        test::writeTextFile(_folder + "/alpha/resources.vyr.gzip", "gz");
        // A sparse 256 MiB file: far more than socket buffers hold.
        _bigFile = _folder + "/big.vyr";
        std::filesystem::resize_file(
            (test::writeTextFile(_bigFile, ""), _bigFile), 256ull * 1024 * 1024);
    }

    void servesFilesListingsAndNotFound()
    {
        LocalServer server(0);
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        {
            HttpClient client(server.port());
            auto response = client.get("/systems.json?x=1");
            QCOMPARE(response.result_int(), 200);
            QCOMPARE(response[bhttp::field::content_type], "application/json; charset=utf-8");
            QCOMPARE(response.body(), std::string("{\"systems\": []}\n"));
            QCOMPARE(response[bhttp::field::content_length], "16");
            QVERIFY(!response.chunked());

            response = client.get("/alpha");
            QCOMPARE(response.result_int(), 200);
            QCOMPARE(response[bhttp::field::content_type], "text/html; charset=utf-8");
            QVERIFY(response.body().find("<a href=\"/alpha/resources.vyr.gzip\">")
                != std::string::npos);

            response = client.get("/..%2F..%2Fetc/passwd");
            QCOMPARE(response.result_int(), 404);
            QCOMPARE(response.body(), "File not found: " + _folder + "/../../etc/passwd");
        }
        const int port = server.port();
        QVERIFY(port != 0);
        server.stopServer();
        QCOMPARE(output.standardOutput(),
            "🚀 Local server started on http://localhost:" + std::to_string(port)
                + "\n🛑 Server stopped.\n");
    }

    void pipelinedRequestsAnsweredInOrder()
    {
        LocalServer server(0);
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        HttpClient client(server.port());
        client.send("GET /systems.json HTTP/1.1\r\nHost: localhost\r\n\r\n"
                    "HEAD /systems.json HTTP/1.1\r\nHost: localhost\r\n\r\n"
                    "POST /missing HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
                    "GET /alpha/resources.vyr.gzip HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QCOMPARE(client.read().body(), std::string("{\"systems\": []}\n"));
        const auto head = client.read(/*head=*/true);
        QCOMPARE(head.result_int(), 200);
        QCOMPARE(head[bhttp::field::content_type], "application/json; charset=utf-8");
        QCOMPARE(client.read().body(), "File not found: " + _folder + "/missing");
        const auto last = client.read();
        QCOMPARE(last[bhttp::field::content_type], "application/octet-stream");
        QCOMPARE(last.body(), std::string("gz"));
        // HEAD sent no body: the next bytes were the next response, read above.
        server.stopServer();
    }

    // A page that rebinds its own name to 127.0.0.1 reaches the server with its name as Host:
    // refused, with one console line per host; the loopback names and HTTP/1.0 without Host
    // are served on the same connection.
    void foreignHostsAreRefused()
    {
        LocalServer server(0);
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        HttpClient client(server.port());
        const auto request = [&client](const std::string &headers) {
            client.send("GET /systems.json HTTP/1.1\r\n" + headers + "\r\n");
            return client.read();
        };
        const std::string evil = "Host: evil.example.com:" + std::to_string(server.port()) + "\r\n";
        for (int i = 0; i < 2; ++i) {
            const auto refused = request(evil);
            QCOMPARE(refused.result_int(), 403);
            QCOMPARE(refused[bhttp::field::content_type], "text/plain; charset=utf-8");
            QCOMPARE(refused.body(),
                std::string("Forbidden: this server answers only requests for localhost, "
                            "127.0.0.1 or [::1]"));
        }
        QCOMPARE(request("Host: LOCALHOST.:1\r\n").result_int(), 200);
        QCOMPARE(request("Host: localhost\r\nHost: localhost\r\n").result_int(), 403);
        QCOMPARE(request("Host: [::1]\r\n").body(), std::string("{\"systems\": []}\n"));
        client.send("HEAD /systems.json HTTP/1.1\r\nHost: \xe2\x80\xae"
                    "lave\r\n\r\n");
        QCOMPARE(client.read(/*head=*/true).result_int(), 403);
        client.send("GET /systems.json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        QCOMPARE(client.read().body(), std::string("{\"systems\": []}\n"));
        const std::string port = std::to_string(server.port());
        server.stopServer();
        QCOMPARE(output.standardOutput(),
            "🚀 Local server started on http://localhost:" + port
                + "\n⚠️ Refused a request for host \"evil.example.com:" + port
                + "\": only localhost, 127.0.0.1 and [::1] are served\n"
                  "⚠️ Refused a request for host \"localhost, localhost\": only localhost, "
                  "127.0.0.1 and [::1] are served\n"
                  "⚠️ Refused a request for host \"\\xE2\\x80\\xAElave\": only localhost, "
                  "127.0.0.1 and [::1] are served\n🛑 Server stopped.\n");
    }

    void oversizedAndStalledRequestsDoNotHoldOthers()
    {
        LocalServer server(0);
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        HttpClient stalled(server.port());
        stalled.send("GET /systems.json HTTP/1.1\r\nHost: loc");
        HttpClient oversized(server.port());
        oversized.send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(64 * 1024, 'a')
            + "\r\n\r\n");
        QCOMPARE(oversized.read().result_int(), 431);
        HttpClient other(server.port());
        QCOMPARE(other.get("/systems.json").result_int(), 200);
        server.stopServer();
    }

    // Every byte arrives in order, through many waits for room in the socket.
    void largeFileArrivesWhole()
    {
        std::string content(8 * 1024 * 1024 + 123, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 2654435761u) >> 13);
        test::writeTextFile(_folder + "/large.vyr", content);
        LocalServer server(0);
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        HttpClient client(server.port());
        const auto response = client.get("/large.vyr");
        QCOMPARE(response.result_int(), 200);
        QCOMPARE(response[bhttp::field::content_length], std::to_string(content.size()));
        QVERIFY(response.body() == content);
        // The connection stays usable after the body.
        QCOMPARE(client.get("/systems.json").body(), std::string("{\"systems\": []}\n"));
        server.stopServer();
        std::filesystem::remove(_folder + "/large.vyr");
    }

    void http10_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<bool>("keptAlive");
        QTest::newRow("closed by default") << QString() << false;
        QTest::newRow("keep-alive asked for") << "Connection: keep-alive\r\n" << true;
    }

    void http10()
    {
        QFETCH(QString, connection);
        QFETCH(bool, keptAlive);
        LocalServer server(0);
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        HttpClient client(server.port());
        const std::string request
            = "GET /systems.json HTTP/1.0\r\n" + connection.toStdString() + "\r\n";
        client.send(request);
        const auto response = client.read();
        QCOMPARE(response.version(), 10u);
        QCOMPARE(response[bhttp::field::content_length], "16");
        QCOMPARE(response.body(), std::string("{\"systems\": []}\n"));
        QCOMPARE(response.keep_alive(), keptAlive);
        if (keptAlive) {
            client.send(request);
            QCOMPARE(client.read().body(), std::string("{\"systems\": []}\n"));
        } else {
            size_t received = 0;
            QCOMPARE(client.drain(received), boost::system::error_code(asio::error::eof));
            QCOMPARE(received, size_t(0));
        }
        server.stopServer();
    }

    // A file cut short while it is sent ends the connection: the client sees fewer bytes than
    // announced instead of waiting for ever, and the server goes on serving.
    void fileShrinkingMidTransferEndsTheConnection()
    {
        const std::string shrinking = _folder + "/shrinking.vyr";
        std::filesystem::copy_file(_bigFile, shrinking);
        LocalServer server(0);
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        HttpClient client(server.port());
        client.send("GET /shrinking.vyr HTTP/1.1\r\nHost: localhost\r\n\r\n");
        char first[1024];
        asio::read(client.socket, asio::buffer(first));
        std::filesystem::resize_file(shrinking, 1024 * 1024);
        size_t received = sizeof first;
        const auto error = client.drain(received);
        QVERIFY2(error == asio::error::eof || error == asio::error::connection_reset,
            error.message().c_str());
        QVERIFY(received < 256ull * 1024 * 1024);
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        server.stopServer();
        std::filesystem::remove(shrinking);
    }

    void stopCutsATransferAndFreesThePort()
    {
        LocalServer server(0);
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        HttpClient client(server.port());
        client.send("GET /big.vyr HTTP/1.1\r\nHost: localhost\r\n\r\n");
        char first[1024];
        asio::read(client.socket, asio::buffer(first));
        // The client stops reading: the server waits for room in a full socket.
        server.stopServer();
        size_t received = sizeof first;
        const auto error = client.drain(received);
        QVERIFY2(error == asio::error::connection_reset || error == asio::error::eof,
            error.message().c_str());
        QVERIFY(received < 256ull * 1024 * 1024);
        // The port is free at once, for another program and for a new start on it.
        QVERIFY(test::portIsFree(server.port()));
        LocalServer again(server.port());
        again.setDeviceReversalEnabled(false);
        again.startServer(_folder, {});
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        again.stopServer();
    }

    void clientResetMidTransferKeepsServing_data()
    {
        QTest::addColumn<bool>("halfClosedFirst");
        QTest::newRow("reset") << false;
        // The server's next write then fails with a broken pipe.
        QTest::newRow("half-closed, then reset") << true;
    }

    void clientResetMidTransferKeepsServing()
    {
        QFETCH(bool, halfClosedFirst);
        LocalServer server(0);
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        {
            HttpClient client(server.port());
            client.send("GET /big.vyr HTTP/1.1\r\nHost: localhost\r\n\r\n");
            char first[65536];
            asio::read(client.socket, asio::buffer(first));
            if (halfClosedFirst)
                client.socket.shutdown(tcp::socket::shutdown_send);
            const linger reset { 1, 0 };
            ::setsockopt(
                client.socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        // Writing to the reset connection raised no SIGPIPE: this process is still here.
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        server.stopServer();
    }

    void noDescriptorLeaksIntoChildren()
    {
        LocalServer server(0);
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        HttpClient client(server.port());
        QCOMPARE(client.get("/systems.json").result_int(), 200);
        const ProcessResult listing
            = runProcess("/bin/sh", { "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done" });
        QCOMPARE(listing.exitCode, 0);
        QVERIFY2(listing.standardOutput.find("socket:") == std::string::npos,
            listing.standardOutput.c_str());
        server.stopServer();
    }

    void portHeldByAnotherProgram_data()
    {
        QTest::addColumn<int>("option");
        QTest::addColumn<QString>("address");
        QTest::newRow("plain") << 0 << "127.0.0.1";
        QTest::newRow("SO_REUSEADDR") << int(SO_REUSEADDR) << "127.0.0.1";
        QTest::newRow("SO_REUSEPORT") << int(SO_REUSEPORT) << "127.0.0.1";
        QTest::newRow("SO_REUSEPORT on every address") << int(SO_REUSEPORT) << "0.0.0.0";
    }

    void portHeldByAnotherProgram()
    {
        QFETCH(int, option);
        QFETCH(QString, address);
        test::PortBlocker held(0, option, address.toLatin1().constData());
        QVERIFY(held.isBound());
        const std::string port = std::to_string(held.port());
        // The command line offers --port; the window does not, and its advice must not name it.
        for (const bool suggestsPortOption : { true, false }) {
            LocalServer server(held.port());
            server.setDeviceReversalEnabled(false);
            server.setSuggestsPortOption(suggestsPortOption);
            test::CapturedOutput output;
            QCOMPARE(errorOf([&] { server.startServer(_folder, {}); }),
                "cannot bind 127.0.0.1:" + port
                    + ": Address already in use (is another server on port " + port + "? "
                    + (suggestsPortOption ? "choose another with --port)"
                                          : "stop it, then start the server again)"));
            QCOMPARE(output.standardOutput(), std::string());
        }
    }

    void missingFolderAttemptsNothing()
    {
        test::DeviceFakes fakes;
        LocalServer server(test::freePort());
        test::CapturedOutput output;
        const std::string missing = _folder + "/no such folder";
        QCOMPARE(errorOf([&] { server.startServer(missing, {}); }),
            "Output folder does not exist: " + missing);
        QCOMPARE(output.standardOutput(), std::string());
        QCOMPARE(fakes.adbCalls().size(), size_t(0));
        QVERIFY(test::portIsFree(server.port()));
    }

    // No phone, no adb, or only a phone that waits for permission: the server starts anyway
    // and says so in one line; a phone that comes later gets the port.
    void startsWithoutAPhone_data()
    {
        QTest::addColumn<QString>("attached");
        QTest::addColumn<bool>("adbMissing");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("later");
        QTest::addColumn<QString>("laterLine");
        QTest::newRow("no phone")
            << "" << false
            << "⚠️ No phone attached: serving http://localhost:@port on this machine only; a "
               "phone plugged in later gets the port as soon as it is ready"
            << "device"
            << "📱 Pixel 7 (R58M12ABCDE) connected: tcp:9090 → tcp:@port reversed";
        QTest::newRow("waiting for permission")
            << "unauthorized" << false
            << "⚠️ No phone ready (R58M12ABCDE: unauthorized): serving http://localhost:@port "
               "on "
               "this machine only; allow USB debugging on the phone, and it gets the port at once"
            << "device"
            << "📱 Pixel 7 (R58M12ABCDE) connected: tcp:9090 → tcp:@port reversed";
        QTest::newRow("no adb in the SDK folder")
            << "" << true
            << "⚠️ No adb found: cannot start @sdk/platform-tools/adb: No such file or "
               "directory. "
               "Serving http://localhost:@port on this machine only; to reach a phone, set "
               "ANDROID_SDK_ROOT to your Android SDK folder (the one that holds "
               "platform-tools/adb), or install adb"
            << ""
            << "";
    }

    void startsWithoutAPhone()
    {
        QFETCH(QString, attached);
        QFETCH(bool, adbMissing);
        QFETCH(QString, line);
        QFETCH(QString, later);
        QFETCH(QString, laterLine);
        test::FakeAdb fake;
        if (!attached.isEmpty())
            fake.setDevices({ { "R58M12ABCDE", attached.toStdString(), "Pixel_7" } });
        QTemporaryDir sdk;
        if (adbMissing)
            fake.environment.set("ANDROID_SDK_ROOT", sdk.path().toStdString());

        LocalServer server(0);
        server.setDeviceTrackerTiming({ std::chrono::milliseconds(200) });
        LogLines log;
        test::CapturedOutput output;
        server.startServer(_folder, log.sink());
        const QString port = QString::number(server.port());
        const auto expand = [&](QString text) {
            return text.replace(u"@port"_s, port).replace(u"@sdk"_s, sdk.path());
        };
        QCOMPARE(log.lines(), QStringList { expand(line) });
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        // Nothing runs as another user when there is nothing to reverse.
        QCOMPARE(fake.pkexecCalls(), 0);
        if (!later.isEmpty()) {
            fake.setDevices({ { "R58M12ABCDE", later.toStdString(), "Pixel_7" } });
            QTRY_COMPARE_WITH_TIMEOUT(fake.reversals(),
                std::vector<std::string> { "R58M12ABCDE tcp:9090 tcp:" + port.toStdString() },
                10000);
            QTRY_COMPARE_WITH_TIMEOUT(
                log.lines(), (QStringList { expand(line), expand(laterLine) }), 10000);
        }
        server.stopServer();
        QCOMPARE(fake.reversals(), std::vector<std::string> {});
        QCOMPARE(fake.runningProcesses(), std::vector<int> {});
        QCOMPARE(fake.pkexecCalls(), 0);
    }

    // A reversal that fails as the user and with elevation leaves the server serving; the
    // checks try again and say when it works.
    void failedReversalStillServes()
    {
        test::FakeAdb fake;
        fake.setDevices({ { "R58M12ABCDE", "device", "Pixel_7" } });
        fake.setFailingSerials({ "R58M12ABCDE" });
        LocalServer server(0);
        server.setDeviceTrackerTiming({ std::chrono::milliseconds(200) });
        LogLines log;
        test::CapturedOutput output;
        server.startServer(_folder, log.sink());
        const QString port = QString::number(server.port());
        const QStringList atStart { u"⚠️ adb reverse failed: error: closed"_s,
            u"⚠️ adb reverse failed again with elevation: error: closed; it is tried again at "
            "each check; meanwhile serving http://localhost:"_s
                + port + u" on this machine only"_s };
        QCOMPARE(log.lines(), atStart);
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        // The command line of the elevated attempt is for the console.
        QVERIFY(output.standardOutput().find("command failed: ") != std::string::npos);

        fake.setFailingSerials({});
        QTRY_COMPARE_WITH_TIMEOUT(fake.reversals(),
            std::vector<std::string> { "R58M12ABCDE tcp:9090 tcp:" + port.toStdString() }, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(log.lines(),
            atStart
                + QStringList { u"📱 Pixel 7 (R58M12ABCDE) connected: tcp:9090 → tcp:"_s + port
                    + u" reversed"_s },
            10000);
        server.stopServer();
        QCOMPARE(fake.reversals(), std::vector<std::string> {});
    }

    // The stop removes the reversal with the adb that the start found in the SDK folder: the
    // adb along PATH, of another version, would restart adb's server and drop every device.
    void removalWithTheAdbThatTheStartFound()
    {
        test::FakeAdb fake(/*knowsTrackDevices=*/true, /*inSdkFolder=*/true);
        fake.setDevices({ { "R58M12ABCDE", "device", "Pixel_7" } });
        LocalServer server(0);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        QCOMPARE(fake.reversals(),
            std::vector<std::string> {
                "R58M12ABCDE tcp:9090 tcp:" + std::to_string(server.port()) });
        server.stopServer();
        QCOMPARE(fake.reversals(), std::vector<std::string> {});
        QCOMPARE(fake.otherAdbCalls(), 0);
        QVERIFY(output.standardOutput().find(
                    "🛑 adb reverse tcp:9090 removed\n🛑 Server stopped.\n")
            != std::string::npos);
    }

    // A start that fails after its reversal (the port is taken) takes the reversal back.
    void busyPortRemovesTheReversal()
    {
        test::FakeAdb fake;
        fake.setDevices({ { "R58M12ABCDE", "device", "Pixel_7" } });
        test::PortBlocker held;
        QVERIFY(held.isBound());
        LocalServer server(held.port());
        test::CapturedOutput output;
        const std::string error = errorOf([&] { server.startServer(_folder, {}); });
        QVERIFY2(error.starts_with("cannot bind 127.0.0.1:"), error.c_str());
        QCOMPARE(fake.reversals(), std::vector<std::string> {});
        const auto calls = fake.calls();
        QVERIFY(std::find(calls.begin(), calls.end(),
                    std::vector<std::string> { "reverse", "--remove", "tcp:9090" })
            != calls.end());
        QCOMPARE(fake.runningProcesses(), std::vector<int> {});
        // The failed start leaves nothing for a stop to remove.
        const size_t before = fake.calls().size();
        server.stopServer();
        QCOMPARE(fake.calls().size(), before);
    }

    void startAndStopWithDevice()
    {
        test::DeviceFakes fakes;
        LocalServer server(0);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        const std::string port = std::to_string(server.port());
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        server.stopServer();
        QCOMPARE(output.standardOutput(),
            "🔍 Using adb at: adb\n🔄 adb reverse tcp:9090 → tcp:" + port
                + " set up\n🚀 Local server started on http://localhost:" + port
                + "\n🛑 adb reverse tcp:9090 removed\n🛑 Server stopped.\n");
    }

    // Nothing was set up, so nothing is removed: no adb runs.
    void stopWithoutStart()
    {
        test::DeviceFakes fakes;
        LocalServer server(test::freePort());
        test::CapturedOutput output;
        server.stopServer();
        QCOMPARE(output.standardOutput(), std::string("🛑 Server stopped.\n"));
        QCOMPARE(fakes.adbCalls().size(), size_t(0));
    }

    // Without a phone the command line serves this machine, says so once and ends with status
    // 0 at SIGINT.
    void serveCommandWithoutAPhone()
    {
        test::FakeAdb fake;
        QProcess serve;
        serve.start(QStringLiteral(VYR_CLI_PATH),
            { QStringLiteral("serve"), QString::fromStdString(_folder), QStringLiteral("--port"),
                QStringLiteral("0") });
        QVERIFY(serve.waitForStarted());
        QByteArray console;
        QTRY_VERIFY_WITH_TIMEOUT(
            (console += serve.readAllStandardOutput()).contains("🚀 Local server started"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT((console += serve.readAllStandardOutput()).endsWith('\n'), 20000);
        const QRegularExpressionMatch started = QRegularExpression(
            QStringLiteral("🚀 Local server started on http://localhost:(\\d+)\n$"))
                                                    .match(QString::fromUtf8(console));
        QVERIFY2(started.hasMatch(), console.constData());
        const QString port = started.captured(1);
        QVERIFY2(console.contains((u"\n⚠️ No phone attached: serving http://localhost:"_s + port
                     + u" on this machine only; a phone plugged in later gets the port as "
                       "soon as it is ready\n"_s)
                                      .toUtf8()),
            console.constData());
        QCOMPARE(HttpClient(port.toInt()).get("/systems.json").result_int(), 200);
        ::kill(pid_t(serve.processId()), SIGINT);
        QVERIFY(serve.waitForFinished(20000));
        QCOMPARE(serve.exitStatus(), QProcess::NormalExit);
        QCOMPARE(serve.exitCode(), 0);
        QCOMPARE(serve.readAllStandardOutput(), QByteArray("🛑 Server stopped.\n"));
        QCOMPARE(fake.runningProcesses(), std::vector<int> {});
    }

    void serveCommandRunsUntilSigterm()
    {
        QProcess serve;
        serve.start(QStringLiteral(VYR_CLI_PATH),
            { QStringLiteral("serve"), QString::fromStdString(_folder),
                QStringLiteral("--no-device"), QStringLiteral("--port"), QStringLiteral("0") });
        QVERIFY(serve.waitForStarted());
        QByteArray console;
        QTRY_VERIFY_WITH_TIMEOUT((console += serve.readAllStandardOutput()).endsWith('\n'), 20000);
        const QRegularExpressionMatch started = QRegularExpression(
            QStringLiteral("^🚀 Local server started on http://localhost:(\\d+)\n$"))
                                                    .match(QString::fromUtf8(console));
        QVERIFY2(started.hasMatch(), console.constData());
        const int port = started.captured(1).toInt();
        QVERIFY(port != 0);
        QCOMPARE(HttpClient(port).get("/systems.json").result_int(), 200);
        serve.terminate();
        QVERIFY(serve.waitForFinished(20000));
        QCOMPARE(serve.exitStatus(), QProcess::NormalExit);
        QCOMPARE(serve.exitCode(), 0);
        QCOMPARE(serve.readAllStandardOutput(), QByteArray("🛑 Server stopped.\n"));

        QProcess failing;
        failing.start(QStringLiteral(VYR_CLI_PATH),
            { QStringLiteral("serve"), QStringLiteral("/no/such/folder"),
                QStringLiteral("--no-device") });
        QVERIFY(failing.waitForFinished(20000));
        QCOMPARE(failing.exitCode(), 1);
        QCOMPARE(failing.readAllStandardError(),
            QByteArray("vyrkeep serve: Output folder does not exist: /no/such/folder\n"));

        QProcess badPort;
        badPort.start(QStringLiteral(VYR_CLI_PATH),
            { QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("65536") });
        QVERIFY(badPort.waitForFinished(20000));
        QCOMPARE(badPort.exitCode(), 2);
        QVERIFY(badPort.readAllStandardError().startsWith(
            "vyrkeep: --port takes a port number (0 to 65535)\n\nUsage: vyrkeep serve "));
    }
};

QTEST_GUILESS_MAIN(TestLocalServer)
#include "test_local_server.moc"
