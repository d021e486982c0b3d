/*
 * Runs LocalServer inside the test process, and the command line as a child process, against a
 * temporary folder, and checks over loopback connections what clients, phones and the console get.
 * A typical test captures standard output, starts a server, talks to it through HttpClient, stops
 * it and then compares the text that was written. The served files are made once and shared, so a
 * test that changes or adds a file works on one of its own and removes it at its end. Phones are
 * played by a fake adb, whose list of reversals and calls shows what a start, a check or a stop
 * did. Log lines, device lists and fetch states can come from other threads, so they are gathered
 * under a mutex or in an atomic and waited for with a time limit.
 */
#include <atomic>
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
#include "test_started_server.h"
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
    // The returned function keeps a pointer to this object and not a copy of the list, so the
    // object has to live for as long as a server may still write a line.
    LogSink sink()
    {
        return [this](const std::string &line) {
            std::lock_guard lock(_mutex);
            _lines << QString::fromStdString(line);
        };
    }
    // Hands out a copy taken under the lock, so a test can compare the list again and again while
    // another thread goes on adding to it.
    QStringList lines() const
    {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    // Mutable because lines() is const and still has to lock it.
    mutable std::mutex _mutex;
    QStringList _lines;
};

// Reads from `client` until what came after `after` (if given) holds `end`: the bytes read.
std::string readUntil(HttpClient &client, std::string_view end, std::string_view after = {})
{
    // Holds the bytes of this call alone. A read takes whatever has arrived, so bytes behind `end`
    // in the same chunk are returned too and are gone for a later call on the same client.
    std::string received;
    char chunk[4096];
    for (;;) {
        // The search for `end` begins where `after` was found. With `after` as "data: " and `end`
        // as a blank line, a heartbeat that arrives first does not finish the read, although it
        // ends in a blank line as well; only the blank line behind the data does.
        const size_t start = after.empty() ? 0 : received.find(after);
        if (start != std::string::npos && received.find(end, start) != std::string::npos)
            return received;
        boost::system::error_code error;
        const size_t count = client.socket.read_some(asio::buffer(chunk), error);
        // A closed connection ends the read like a match does, with what has arrived so far. The
        // caller must look at the content to tell the two apart.
        if (error)
            return received;
        received.append(chunk, count);
    }
}

} // namespace

// The port here that a phone's reversal leads to: one of its own, not the main one.
std::string devicePortOf(const LocalServer &server, const std::string &serial)
{
    // An unknown serial gives "none" and not an error. A polling comparison can therefore ask
    // before the phone is known: it expects "tcp:none", which matches no real reversal, and tries
    // again.
    for (const PhoneState &phone : server.phones()) {
        if (phone.serial == serial)
            return std::to_string(phone.hostPort);
    }
    return "none";
}

// Qt Test runs initTestCase first and then the other private slots in the order of their
// declaration; a slot ending in `_data` supplies the rows for the test of the same name. A failed
// QCOMPARE or QVERIFY returns from its function at once, so the lines after it, the removal of
// files among them, do not run.
class TestLocalServer : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // The folder that the servers serve, inside `_dir`, which deletes it with its content when the
    // test object goes.
    std::string _folder;
    // Shared by the tests that cut a transfer short. Those that shrink or replace a file do so on
    // a copy, so that its size stays 256 MiB for the rest.
    std::string _bigFile;

private slots:
    void initTestCase()
    {
        _folder = _dir.filePath(QStringLiteral("served")).toStdString();
        // These 16 bytes, the line feed included, are the body and the Content-Length of 16 that
        // many tests below compare with.
        test::writeTextFile(_folder + "/systems.json", "{\"systems\": []}\n");
        test::writeTextFile(_folder + "/alpha/resources.vyr.gzip", "gz");
        // A sparse 256 MiB file: far more than socket buffers hold.
        _bigFile = _folder + "/big.vyr";
        // The comma expression creates the empty file first and then yields its path: resize_file
        // needs a file that exists. The new size is 268,435,456 bytes.
        std::filesystem::resize_file(
            (test::writeTextFile(_bigFile, ""), _bigFile), 256ull * 1024 * 1024);
    }

    void servesFilesListingsAndNotFound()
    {
        test::CapturedOutput output;
        // Started after the capture has begun, so that the line about the start is part of the
        // compared output.
        test::StartedServer server(_folder);
        {
            HttpClient client(server.port());
            // The query is no part of the file name: the answer is the plain systems.json.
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

            // The escaped slashes are decoded before the lookup, as the body shows:
            // "/..%2F..%2Fetc/passwd" is reported as the folder followed by "/../../etc/passwd".
            // The answer is a 404 with that text.
            response = client.get("/..%2F..%2Fetc/passwd");
            QCOMPARE(response.result_int(), 404);
            QCOMPARE(response.body(), "File not found: " + _folder + "/../../etc/passwd");
        }
        const int port = server.port();
        QVERIFY(port != 0);
        server->stopServer();
        // The whole output is compared, so a line written for one of the three requests, the 404
        // included, would fail the test.
        QCOMPARE(output.standardOutput(),
            "🚀 Local server started on http://localhost:" + std::to_string(port)
                + "\n🛑 Server stopped.\n");
    }

    void pipelinedRequestsAnsweredInOrder()
    {
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        HttpClient client(server.port());
        // All four requests go out in one write, so later ones can already lie in the server's
        // buffer while it answers the first. The three bytes of the POST body have to be consumed
        // although the file is missing; otherwise the next request would begin with "abcGET".
        client.send("GET /systems.json HTTP/1.1\r\nHost: localhost\r\n\r\n"
                    "HEAD /systems.json HTTP/1.1\r\nHost: localhost\r\n\r\n"
                    "POST /missing HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
                    "GET /alpha/resources.vyr.gzip HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QCOMPARE(client.read().body(), std::string("{\"systems\": []}\n"));
        // The parser has to be told that this answers a HEAD. It would otherwise take an announced
        // length for a body to come and swallow the start of the next response.
        const auto head = client.read(/*head=*/true);
        QCOMPARE(head.result_int(), 200);
        QCOMPARE(head[bhttp::field::content_type], "application/json; charset=utf-8");
        QCOMPARE(client.read().body(), "File not found: " + _folder + "/missing");
        const auto last = client.read();
        QCOMPARE(last[bhttp::field::content_type], "application/octet-stream");
        QCOMPARE(last.body(), std::string("gz"));
        // HEAD sent no body: the next bytes were the next response, read above.
        server->stopServer();
    }

    // A page that rebinds its own name to 127.0.0.1 reaches the server with its name as Host:
    // refused, with one console line per host; the loopback names and HTTP/1.0 without Host
    // are served on the same connection.
    void foreignHostsAreRefused()
    {
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        HttpClient client(server.port());
        // Each header passed in brings its own line end, and the lambda adds the blank line that
        // closes the head. All requests use the one connection, so a refusal that closed it would
        // make the next read fail.
        const auto request = [&client](const std::string &headers) {
            client.send("GET /systems.json HTTP/1.1\r\n" + headers + "\r\n");
            return client.read();
        };
        const std::string evil = "Host: evil.example.com:" + std::to_string(server.port()) + "\r\n";
        // The same host is refused twice, while the expected output below has a single line for
        // it.
        for (int i = 0; i < 2; ++i) {
            const auto refused = request(evil);
            QCOMPARE(refused.result_int(), 403);
            QCOMPARE(refused[bhttp::field::content_type], "text/plain; charset=utf-8");
            QCOMPARE(refused.body(),
                std::string("Forbidden: this server answers only requests for localhost, "
                            "127.0.0.1 or [::1]"));
        }
        // The host is compared without regard to letter case, a final dot or the port: this name
        // is still localhost, and port 1 is not the server's.
        QCOMPARE(request("Host: LOCALHOST.:1\r\n").result_int(), 200);
        // Two Host headers are refused even when both name an allowed host. The console line shows
        // them joined as "localhost, localhost".
        QCOMPARE(request("Host: localhost\r\nHost: localhost\r\n").result_int(), 403);
        QCOMPARE(request("Host: [::1]\r\n").body(), std::string("{\"systems\": []}\n"));
        // The three bytes are the UTF-8 form of U+202E, which turns the direction of the text
        // after it. The console line must show them as \xE2\x80\xAE, so that a client cannot
        // change how the terminal displays it.
        client.send("HEAD /systems.json HTTP/1.1\r\nHost: \xe2\x80\xae"
                    "lave\r\n\r\n");
        QCOMPARE(client.read(/*head=*/true).result_int(), 403);
        client.send("GET /systems.json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        QCOMPARE(client.read().body(), std::string("{\"systems\": []}\n"));
        const std::string port = std::to_string(server.port());
        server->stopServer();
        // Four requests were refused and three lines are expected, in the order in which each host
        // first came.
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
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        // This head breaks off inside the Host line and its connection stays open, so the server
        // goes on waiting for the rest during everything that follows.
        HttpClient stalled(server.port());
        stalled.send("GET /systems.json HTTP/1.1\r\nHost: loc");
        HttpClient oversized(server.port());
        // A header value of 65,536 bytes makes the head larger than the server accepts. It is told
        // so with status 431 and not left without an answer.
        oversized.send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(64 * 1024, 'a')
            + "\r\n\r\n");
        QCOMPARE(oversized.read().result_int(), 431);
        // A third connection gets its file while the stalled one is still open.
        HttpClient other(server.port());
        QCOMPARE(other.get("/systems.json").result_int(), 200);
        server->stopServer();
    }

    // Every byte arrives in order, through many waits for room in the socket.
    void largeFileArrivesWhole()
    {
        // The size of 8,388,731 bytes is no multiple of a power-of-two chunk, so the last piece of
        // the file is a short one.
        std::string content(8 * 1024 * 1024 + 123, '\0');
        // Neighbouring bytes differ: the first three are 0, 187 and 119. A block that is lost,
        // sent twice or put in the wrong place then shows in the comparison, which a file of equal
        // bytes would hide.
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 2654435761u) >> 13);
        test::writeTextFile(_folder + "/large.vyr", content);
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        HttpClient client(server.port());
        const auto response = client.get("/large.vyr");
        QCOMPARE(response.result_int(), 200);
        QCOMPARE(response[bhttp::field::content_length], std::to_string(content.size()));
        QVERIFY(response.body() == content);
        // The connection stays usable after the body.
        QCOMPARE(client.get("/systems.json").body(), std::string("{\"systems\": []}\n"));
        server->stopServer();
        std::filesystem::remove(_folder + "/large.vyr");
    }

    void http10_data()
    {
        // The column holds raw header text with its line end, or nothing. The test puts it between
        // the request line and the closing blank line, and both forms make a complete head.
        QTest::addColumn<QString>("connection");
        QTest::addColumn<bool>("keptAlive");
        QTest::newRow("closed by default") << QString() << false;
        QTest::newRow("keep-alive asked for") << "Connection: keep-alive\r\n" << true;
    }

    void http10()
    {
        QFETCH(QString, connection);
        QFETCH(bool, keptAlive);
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        HttpClient client(server.port());
        const std::string request
            = "GET /systems.json HTTP/1.0\r\n" + connection.toStdString() + "\r\n";
        client.send(request);
        const auto response = client.read();
        // Beast writes a version as major times ten plus minor, so 10 is HTTP/1.0. That version
        // has no chunked coding, which is why the length has to be announced.
        QCOMPARE(response.version(), 10u);
        QCOMPARE(response[bhttp::field::content_length], "16");
        QCOMPARE(response.body(), std::string("{\"systems\": []}\n"));
        // In HTTP/1.0 a connection closes unless the response itself says keep-alive, so this
        // checks the header that the server sent back.
        QCOMPARE(response.keep_alive(), keptAlive);
        if (keptAlive) {
            client.send(request);
            QCOMPARE(client.read().body(), std::string("{\"systems\": []}\n"));
        } else {
            // The server has to close in an orderly way and send nothing more: end of file after
            // zero bytes, and no reset.
            size_t received = 0;
            QCOMPARE(client.drain(received), boost::system::error_code(asio::error::eof));
            QCOMPARE(received, size_t(0));
        }
        server->stopServer();
    }

    // A file cut short while it is sent ends the connection: the client sees fewer bytes than
    // announced instead of waiting for ever, and the server goes on serving.
    void fileShrinkingMidTransferEndsTheConnection()
    {
        // A copy, because the cut below would otherwise shorten the file that later tests rely on.
        const std::string shrinking = _folder + "/shrinking.vyr";
        std::filesystem::copy_file(_bigFile, shrinking);
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        HttpClient client(server.port());
        client.send("GET /shrinking.vyr HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // Reading the first 1024 bytes, headers included, proves that the transfer has begun. The
        // file must not shrink earlier, or the server would announce the smaller size and the test
        // would show nothing.
        char first[1024];
        asio::read(client.socket, asio::buffer(first));
        // From 256 MiB to 1 MiB: the announced length can no longer be met from the file.
        std::filesystem::resize_file(shrinking, 1024 * 1024);
        // The count starts with the bytes read above, since they belong to the response too.
        size_t received = sizeof first;
        const auto error = client.drain(received);
        // An orderly close and a reset both tell the client that no more will come. Which one it
        // sees is not fixed, so either passes.
        QVERIFY2(error == asio::error::eof || error == asio::error::connection_reset,
            error.message().c_str());
        QVERIFY(received < 256ull * 1024 * 1024);
        // A new connection shows that the failed transfer ended one client and not the server.
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        server->stopServer();
        std::filesystem::remove(shrinking);
    }

    void stopCutsATransferAndFreesThePort()
    {
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        HttpClient client(server.port());
        client.send("GET /big.vyr HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // Makes sure that the transfer is under way when the stop comes.
        char first[1024];
        asio::read(client.socket, asio::buffer(first));
        // The client stops reading: the server waits for room in a full socket.
        server->stopServer();
        // What still lay in the socket buffers may arrive after the stop. The test asks only that
        // the connection ends before the whole file has come.
        size_t received = sizeof first;
        const auto error = client.drain(received);
        QVERIFY2(error == asio::error::connection_reset || error == asio::error::eof,
            error.message().c_str());
        QVERIFY(received < 256ull * 1024 * 1024);
        // The port is free at once, for another program and for a new start on it.
        QVERIFY(test::portIsFree(server.port()));
        // Starts on the very number that was in use a moment ago, although a connection on it has
        // just been cut. The first server object still reports that port after its stop.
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
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        {
            HttpClient client(server.port());
            client.send("GET /big.vyr HTTP/1.1\r\nHost: localhost\r\n\r\n");
            // Larger than the response head, so part of the file has certainly arrived before the
            // client goes away.
            char first[65536];
            asio::read(client.socket, asio::buffer(first));
            // The server first sees the end of the client's input while it is still sending, and
            // the reset comes after that.
            if (halfClosedFirst)
                client.socket.shutdown(tcp::socket::shutdown_send);
            // Lingering switched on with a time of zero makes the close at the end of this block
            // send a reset and drop unsent data, where a plain close would end the connection in
            // order.
            const linger reset { 1, 0 };
            ::setsockopt(
                client.socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        // Writing to the reset connection raised no SIGPIPE: this process is still here.
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        server->stopServer();
    }

    void noDescriptorLeaksIntoChildren()
    {
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        HttpClient client(server.port());
        // After this answer the listening socket and the accepted one are both open, so the child
        // below could inherit either.
        QCOMPARE(client.get("/systems.json").result_int(), 200);
        // The shell lists its own descriptors, since `$$` is its process number. On Linux an
        // inherited socket reads as "socket:[number]", so a descriptor opened without
        // close-on-exec shows up in the output.
        const ProcessResult listing
            = runProcess("/bin/sh", { "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done" });
        QCOMPARE(listing.exitCode, 0);
        QVERIFY2(listing.standardOutput.find("socket:") == std::string::npos,
            listing.standardOutput.c_str());
        server->stopServer();
    }

    void portHeldByAnotherProgram_data()
    {
        // The socket option that the holder of the port sets before it binds, where 0 stands for
        // none.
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
        // Asks for port 0, so the system picks a free one, and the server is then pointed at that
        // number.
        test::PortBlocker held(0, option, address.toLatin1().constData());
        QVERIFY(held.isBound());
        const std::string port = std::to_string(held.port());
        // The command line offers --port; the window does not, and its advice must not name it.
        for (const bool suggestsPortOption : { true, false }) {
            // A fresh server for each wording, as the failed start is part of what is tested.
            LocalServer server(held.port());
            server.setDeviceReversalEnabled(false);
            server.setSuggestsPortOption(suggestsPortOption);
            test::CapturedOutput output;
            // The start must fail in each row. Linux lets two sockets of one user share a port
            // when both set SO_REUSEPORT, and requests would then be split between the programs,
            // so the server must not end up sharing its port in that way.
            QCOMPARE(test::errorOf([&] { server.startServer(_folder, {}); }),
                QString::fromStdString("cannot bind 127.0.0.1:" + port
                    + ": Address already in use (is another server on port " + port + "? "
                    + (suggestsPortOption ? "choose another with --port)"
                                          : "stop it, then start the server again)")));
            // Nothing may claim a start that did not happen.
            QCOMPARE(output.standardOutput(), std::string());
        }
    }

    void missingFolderAttemptsNothing()
    {
        test::DeviceFakes fakes;
        LocalServer server(test::freePort());
        test::CapturedOutput output;
        const std::string missing = _folder + "/no such folder";
        // Device reversal is left on here. With no adb call counted and the port still free, the
        // folder must have been checked before either was touched.
        QCOMPARE(test::errorOf([&] { server.startServer(missing, {}); }),
            QString::fromStdString("Output folder does not exist: " + missing));
        QCOMPARE(output.standardOutput(), std::string());
        QCOMPARE(fakes.adbCalls().size(), size_t(0));
        QVERIFY(test::portIsFree(server.port()));
    }

    // No phone, no adb, or only a phone that waits for permission: the server starts anyway
    // and says so in one line; a phone that comes later gets the port.
    void startsWithoutAPhone_data()
    {
        // The state of the phone at the start, or empty for no phone. An empty `later` skips the
        // second half of the test. In the expected lines "@port" and "@sdk" are filled in by the
        // test, because both are known only when it runs.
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
        // Points the SDK at an empty folder, so the adb looked for at platform-tools/adb does not
        // exist.
        if (adbMissing)
            fake.environment.set("ANDROID_SDK_ROOT", sdk.path().toStdString());

        LocalServer server(0);
        // A short timing, so that a phone that comes later is noticed well within the 10 s limits
        // below.
        server.setDeviceTrackerTiming({ std::chrono::milliseconds(200) });
        LogLines log;
        test::CapturedOutput output;
        server.startServer(_folder, log.sink());
        const QString port = QString::number(server.port());
        // Takes the text by value because replace() changes the string it is called on.
        const auto expand = [&](QString text) {
            return text.replace(u"@port"_s, port).replace(u"@sdk"_s, sdk.path());
        };
        // Compared at once and without polling: the line has to be written before startServer
        // returns, and there must be exactly one.
        QCOMPARE(log.lines(), QStringList { expand(line) });
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        // Nothing runs as another user when there is nothing to reverse.
        QCOMPARE(fake.pkexecCalls(), 0);
        if (!later.isEmpty()) {
            fake.setDevices({ { "R58M12ABCDE", later.toStdString(), "Pixel_7" } });
            // The macro evaluates both sides again at each try, so the port is looked up anew
            // until the phone is known. An entry reads serial, port on the phone, port on this
            // machine.
            QTRY_COMPARE_WITH_TIMEOUT(fake.reversals(),
                std::vector<std::string> {
                    "R58M12ABCDE tcp:9090 tcp:" + devicePortOf(server, "R58M12ABCDE") },
                10000);
            // The phone is led to a port of its own and not to the one that the first line names.
            QVERIFY(devicePortOf(server, "R58M12ABCDE") != port.toStdString());
            // Here "@port" stands for the phone's own port, so expand() would fill in the wrong
            // number. The copy keeps `laterLine` unchanged, as the expression runs once per try
            // and needs the placeholder each time.
            QTRY_COMPARE_WITH_TIMEOUT(log.lines(),
                (QStringList { expand(line),
                    QString(laterLine).replace(
                        u"@port"_s, QString::fromStdString(devicePortOf(server, "R58M12ABCDE"))) }),
                10000);
        }
        // After the stop no reversal may be left on the phone and no adb process may still run,
        // whether or not a phone ever came.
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
        // Makes each reversal for this serial fail, the one with elevation included.
        fake.setFailingSerials({ "R58M12ABCDE" });
        LocalServer server(0);
        server.setDeviceTrackerTiming({ std::chrono::milliseconds(200) });
        LogLines log;
        test::CapturedOutput output;
        server.startServer(_folder, log.sink());
        const QString port = QString::number(server.port());
        // The start makes two attempts, first as the user and then with elevation, and reports
        // both before it returns. The second line also says that the server runs on without the
        // phone.
        const QStringList atStart { u"⚠️ adb reverse failed: error: closed"_s,
            u"⚠️ adb reverse failed again with elevation: error: closed; it is tried again at "
            "each check; meanwhile serving http://localhost:"_s
                + port + u" on this machine only"_s };
        QCOMPARE(log.lines(), atStart);
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        // The command line of the elevated attempt is for the console.
        QVERIFY(output.standardOutput().find("command failed: ") != std::string::npos);

        // From now on a reversal can succeed. Nothing tells the server, so its own checks have to
        // find out.
        fake.setFailingSerials({});
        QTRY_COMPARE_WITH_TIMEOUT(fake.reversals(),
            std::vector<std::string> {
                "R58M12ABCDE tcp:9090 tcp:" + devicePortOf(server, "R58M12ABCDE") },
            10000);
        // The log holds the two lines of the start and then the one for success. A line for each
        // check that failed in between would break the comparison.
        QTRY_COMPARE_WITH_TIMEOUT(log.lines(),
            atStart
                + QStringList { u"📱 Pixel 7 (R58M12ABCDE) connected: tcp:9090 → tcp:"_s
                    + QString::fromStdString(devicePortOf(server, "R58M12ABCDE"))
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
        // No polling here: the reversal is in place when startServer returns.
        QCOMPARE(fake.reversals(),
            std::vector<std::string> {
                "R58M12ABCDE tcp:9090 tcp:" + devicePortOf(server, "R58M12ABCDE") });
        server.stopServer();
        QCOMPARE(fake.reversals(), std::vector<std::string> {});
        // Counts the runs of the other adb, the one outside the SDK folder.
        QCOMPARE(fake.otherAdbCalls(), 0);
        // The removal is reported before the line that ends the stop.
        QVERIFY(output.standardOutput().find(
                    "🛑 adb reverse tcp:9090 removed\n🛑 Server stopped.\n")
            != std::string::npos);
    }

    // A port that another program took after the last check is left to it by the stop.
    void stopLeavesAPortThatAnotherProgramTook()
    {
        test::FakeAdb fake;
        fake.setDevices({ { "R58M12ABCDE", "device", "Pixel_7" } });
        LocalServer server(0);
        // Atomic because the sink may run on the tracker's thread while the test polls the value.
        std::atomic<bool> listed = false;
        server.setDeviceListSink([&](const std::vector<DeviceStatus> &devices) {
            listed = !devices.empty() && devices.front().reversed;
        });
        test::CapturedOutput output;
        server.startServer(_folder, {});
        // The server's own reversal has to be in place before the other program takes the port.
        // Otherwise the test would show a port that was never the server's.
        QTRY_VERIFY_WITH_TIMEOUT(listed, 10000);
        // The next check is 5 s away.
        fake.takePort("R58M12ABCDE", 8081);
        // The stop has to go by what the phone reports now and not by what the server once set up.
        // It finds port 9090 leading to 8081, which is not its own port, and keeps its hands off.
        server.stopServer();
        QCOMPARE(fake.reversals(), std::vector<std::string> { "R58M12ABCDE tcp:9090 tcp:8081" });
        QVERIFY(output.standardOutput().find(
                    "🛑 R58M12ABCDE: another program holds port 9090 (tcp:8081): left alone\n"
                    "🛑 Server stopped.\n")
            != std::string::npos);
    }

    // A start that fails after its reversal (the port is taken) takes the reversal back.
    void busyPortRemovesTheReversal()
    {
        test::FakeAdb fake;
        fake.setDevices({ { "R58M12ABCDE", "device", "Pixel_7" } });
        // Holds the port before the start, so that binding fails while the phone is ready for its
        // reversal.
        test::PortBlocker held;
        QVERIFY(held.isBound());
        LocalServer server(held.port());
        test::CapturedOutput output;
        const QString error = test::errorOf([&] { server.startServer(_folder, {}); });
        QVERIFY2(error.startsWith(u"cannot bind 127.0.0.1:"_s), qPrintable(error));
        QCOMPARE(fake.reversals(), std::vector<std::string> {});
        // An empty list of reversals could also mean that none was ever made. The recorded removal
        // shows that the start got that far and then undid its step.
        const auto calls = fake.calls();
        QVERIFY(std::find(calls.begin(), calls.end(),
                    std::vector<std::string> { "reverse", "--remove", "tcp:9090" })
            != calls.end());
        QCOMPARE(fake.runningProcesses(), std::vector<int> {});
        // The failed start leaves nothing for a stop to remove.
        const size_t before = fake.calls().size();
        server.stopServer();
        // The same number of calls before and after: the stop had no reversal on record and ran no
        // adb.
        QCOMPARE(fake.calls().size(), before);
    }

    void startAndStopWithDevice()
    {
        test::DeviceFakes fakes;
        LocalServer server(0);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        const std::string port = std::to_string(server.port());
        // The fakes' one phone is "emulator-5554"; its reversal leads to a port of its own,
        // which serves the same folder.
        const std::string phonePort = devicePortOf(server, "emulator-5554");
        QVERIFY(phonePort != port);
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        QCOMPARE(HttpClient(std::stoi(phonePort)).get("/systems.json").result_int(), 200);
        server.stopServer();
        // The stop also forgets the phones, so no port from an ended run is reported.
        QCOMPARE(server.phones(), std::vector<PhoneState> {});
        // Fixes the order of the steps: the reversal is set up before the server says that it has
        // started, and taken back before it says that it has stopped.
        QCOMPARE(output.standardOutput(),
            "🔍 Using adb at: adb\n🔄 adb reverse tcp:9090 → tcp:" + phonePort
                + " set up\n🚀 Local server started on http://localhost:" + port
                + "\n🛑 adb reverse tcp:9090 removed\n🛑 Server stopped.\n");
    }

    // Nothing was set up, so nothing is removed: no adb runs.
    void stopWithoutStart()
    {
        test::DeviceFakes fakes;
        LocalServer server(test::freePort());
        test::CapturedOutput output;
        // A stop without a start is allowed and still writes its closing line.
        server.stopServer();
        QCOMPARE(output.standardOutput(), std::string("🛑 Server stopped.\n"));
        QCOMPARE(fakes.adbCalls().size(), size_t(0));
    }

    // Revalidation and resumed downloads over a real connection, which stays usable after a
    // 304 and a 206 (neither carries more than it announces).
    void revalidationAndRanges()
    {
        const std::string path = _folder + "/alpha/archive.vyr.gzip";
        // Twelve bytes at offsets 0 to 11, with "build!" from offset 6 on. The ranges below count
        // from these numbers.
        test::writeTextFile(path, "first build!");
        // Its date validates only once its second is over: an hour ago.
        std::filesystem::last_write_time(
            path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        HttpClient client(server.port());
        // Sends on the one connection each time. A 304 or 206 that carried more or fewer bytes
        // than announced would garble the answer that follows.
        const auto request = [&client](const std::string &headers) {
            client.send(
                "GET /alpha/archive.vyr.gzip HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
            return client.read();
        };
        const auto first = request("");
        QCOMPARE(first.result_int(), 200);
        QCOMPARE(first[bhttp::field::cache_control], "no-cache");
        QCOMPARE(first[bhttp::field::accept_ranges], "bytes");
        const std::string etag(first[bhttp::field::etag]);
        const std::string modified(first[bhttp::field::last_modified]);
        QVERIFY(!etag.empty() && !modified.empty());

        // The client repeats the ETag that it was given. The file is unchanged, so the answer has
        // no body but names the ETag again.
        auto again = request("If-None-Match: " + etag + "\r\n");
        QCOMPARE(again.result_int(), 304);
        QCOMPARE(again.body(), std::string());
        QCOMPARE(again[bhttp::field::etag], etag);
        QCOMPARE(request("If-Modified-Since: " + modified + "\r\n").result_int(), 304);

        // If-Range asks for the part only if the file is still the one with this ETag. It is, so
        // offsets 6 to 11 of 12 bytes are sent with status 206.
        auto part = request("Range: bytes=6-\r\nIf-Range: " + etag + "\r\n");
        QCOMPARE(part.result_int(), 206);
        QCOMPARE(part[bhttp::field::content_range], "bytes 6-11/12");
        QCOMPARE(part.body(), std::string("build!"));
        // A range without a start counts from the end: the last single byte is "!".
        part = request("Range: bytes=-1\r\n");
        QCOMPARE(part.body(), std::string("!"));
        // Offset 12 lies one past the last byte, so no part can be sent.
        QCOMPARE(request("Range: bytes=12-\r\n").result_int(), 416);

        // The next build replaces the file: the rest of the old one is never sent with it.
        test::writeTextFile(path + ".new", "second build, longer");
        // Written beside the old file and renamed over it, so the server finds either the old file
        // or the complete new one.
        std::filesystem::rename(path + ".new", path);
        // The ETag no longer matches, so the range is ignored and the whole new file comes with
        // status 200. A 206 here would have the client join "first " to bytes of another build.
        const auto resumed = request("Range: bytes=6-\r\nIf-Range: " + etag + "\r\n");
        QCOMPARE(resumed.result_int(), 200);
        QCOMPARE(resumed.body(), std::string("second build, longer"));
        QVERIFY(resumed[bhttp::field::etag] != etag);
        QCOMPARE(request("If-None-Match: " + etag + "\r\n").result_int(), 200);
        // Listings and errors are never kept.
        QCOMPARE(client.get("/alpha")[bhttp::field::cache_control], "no-store");
        QCOMPARE(client.get("/missing")[bhttp::field::cache_control], "no-store");
        server->stopServer();
        std::filesystem::remove(path);
    }

    // A file opened once is sent as it was opened, whatever replaces it meanwhile.
    void fileReplacedMidTransferIsSentAsOpened()
    {
        const std::string path = _folder + "/replaced.vyr";
        // A copy, so that the rename below does not replace the shared file.
        std::filesystem::copy_file(_bigFile, path);
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        HttpClient client(server.port());
        client.send("GET /replaced.vyr HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // Once the headers have arrived the server has opened the file, and only then may it be
        // replaced. Bytes of the body can come with them, so the count below starts from all that
        // was received.
        std::string received = readUntil(client, "\r\n\r\n");
        test::writeTextFile(path + ".new", "new");
        std::filesystem::rename(path + ".new", path);
        // The old file's every byte arrives: the body of the new one would end it early.
        const size_t expected = received.find("\r\n\r\n") + 4 + 256ull * 1024 * 1024;
        // One MiB is kept on the heap, being large for a stack.
        std::vector<char> chunk(1 << 20);
        size_t count = received.size();
        // A read may return less than the buffer holds, so the loop adds up until the full length
        // is reached. If the body ended early, the next read would fail and stop the test there.
        while (count < expected) {
            boost::system::error_code error;
            count += client.socket.read_some(asio::buffer(chunk), error);
            QVERIFY2(!error, error.message().c_str());
        }
        QCOMPARE(count, expected);
        server->stopServer();
        std::filesystem::remove(path);
    }

    // The build event stream: one event per build, heartbeats, replay after a reconnect, and
    // every stream ended by a stop.
    void buildEventStream()
    {
        test::CapturedOutput output;
        // A heartbeat each 50 ms lets the wait for the first one below end quickly.
        test::StartedServer server(_folder, {}, [](LocalServer &configured) {
            configured.setEventHeartbeat(std::chrono::milliseconds(50));
        });
        HttpClient events(server.port());
        events.send("GET /.vyrkeep/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // Waits for a heartbeat and so gets the response head and the retry line as well. It also
        // makes sure that this client is listening before the first build is reported.
        std::string received = readUntil(events, ": keep-alive\n\n");
        QVERIFY2(received.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"),
            received.c_str());
        QVERIFY(received.find("\r\n\r\nretry: 2000\n\n") != std::string::npos);

        server->buildCompleted(1, { "systems.vyr", "alpha/resources.vyr.gzip" });
        // Heartbeats go on arriving, so the end of the event is looked for behind "data: " alone.
        received = readUntil(events, "\n\n", "data: ");
        // An event id is a run of digits, a hyphen and the build number. The digits are captured
        // because the returning client below has to send them back.
        const QRegularExpressionMatch first
            = QRegularExpression(QStringLiteral("id: (\\d+)-1\ndata: ([^\n]*)\n\n"))
                  .match(QString::fromStdString(received));
        QVERIFY2(first.hasMatch(), received.c_str());
        QCOMPARE(first.captured(2),
            QStringLiteral("{\"build\":1,\"status\":\"ok\",\"changed\":[\"systems.vyr\",\"alpha/"
                           "resources.vyr.gzip\"]}"));
        // The message begins with path, line and column. The event carries that part, up to "3:7",
        // as its location.
        server->buildFailed(2, "/in/alpha/system.vyr.json:3:7: error: expected ','", {});
        received = readUntil(events, "\n\n", "data: ");
        QVERIFY2(received.find("\"status\":\"failed\"") != std::string::npos
                && received.find("\"location\":\"/in/alpha/system.vyr.json:3:7\"")
                    != std::string::npos,
            received.c_str());

        // A client that saw build 1 comes back and gets build 2 alone.
        HttpClient back(server.port());
        back.send("GET /.vyrkeep/events HTTP/1.1\r\nHost: localhost\r\nLast-Event-ID: "
            + first.captured(1).toStdString() + "-1\r\n\r\n");
        // The first event that the returning client gets has to be build 2, although it was
        // reported before this client connected.
        received = readUntil(back, "\n\n", "data: ");
        QVERIFY2(received.find("-2\ndata: {\"build\":2,") != std::string::npos, received.c_str());
        QVERIFY(received.find("\"build\":1") == std::string::npos);
        // The Host check holds for the stream too.
        HttpClient foreign(server.port());
        foreign.send("GET /.vyrkeep/events HTTP/1.1\r\nHost: evil.example\r\n\r\n");
        QCOMPARE(foreign.read().result_int(), 403);

        // The stop must end the open streams itself, since neither client closes its side.
        server->stopServer();
        for (HttpClient *client : { &events, &back }) {
            // Draining returns only when the connection ends, so a stream that the stop forgot
            // would hold the test here.
            size_t ignored = 0;
            const auto error = client->drain(ignored);
            QVERIFY2(error == asio::error::eof || error == asio::error::connection_reset,
                error.message().c_str());
        }
    }

    // At most 64 event clients; the next one is told why; a slow one is dropped, not buffered
    // for.
    void eventClientLimits()
    {
        test::CapturedOutput output;
        test::StartedServer server(_folder);
        // Each client is held by pointer, so removing the last entry closes that one connection.
        std::vector<std::unique_ptr<HttpClient>> clients;
        for (size_t i = 0; i < 64; ++i) {
            clients.push_back(std::make_unique<HttpClient>(server.port()));
            clients.back()->send("GET /.vyrkeep/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
            // The retry line shows that the server has taken this client in. Without the wait, the
            // refused client below might be handled before all 64 are counted.
            readUntil(*clients.back(), "retry: 2000\n\n");
        }
        HttpClient refused(server.port());
        refused.send("GET /.vyrkeep/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // The refusal is an ordinary response with an end, so it can be read whole, unlike a
        // stream.
        const auto answer = refused.read();
        QCOMPARE(answer.result_int(), 503);
        QCOMPARE(
            answer.body(), std::string("Too many build event clients: 64 are connected already"));
        // One leaves: another may come.
        clients.pop_back();
        // The server may need a moment to notice that a client has left, and until then it answers
        // 503. Each try therefore opens a new connection, which is closed again when the lambda
        // returns.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                HttpClient next(server.port());
                next.send("GET /.vyrkeep/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
                return readUntil(next, "\r\n\r\n").starts_with("HTTP/1.1 200");
            }(),
            10000);
        clients.clear();

        // A client that reads nothing while large events pile up is cut off.
        HttpClient slow(server.port());
        // A small receive buffer fills soon, so the unsent events pile up on the server's side.
        const int small = 4096;
        ::setsockopt(slow.socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        slow.send("GET /.vyrkeep/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
        readUntil(slow, "retry: 2000\n\n");
        // 2000 names of 100 characters make each event at least 200,000 bytes, and 100 builds at
        // least 20,000,000.
        const std::vector<std::string> many(2000, std::string(100, 'x'));
        size_t published = 0;
        for (int build = 1; build <= 100; ++build) {
            server->buildCompleted(build, many);
            // Counts the names alone, without quotes or commas, so the sum stays below what the
            // events really hold.
            published += 200 * 1000;
        }
        size_t received = 0;
        const auto error = slow.drain(received);
        QVERIFY2(error == asio::error::eof || error == asio::error::connection_reset,
            error.message().c_str());
        // A client that got everything in the end would have received more than this sum. Fewer
        // bytes and a closed connection show that it was dropped.
        QVERIFY(received < published);
        QCOMPARE(HttpClient(server.port()).get("/systems.json").result_int(), 200);
        server->stopServer();
    }

    // After a build, the first fetch of the catalogue by the phone (not a browser) writes one
    // line; the state follows.
    void fetchedLine()
    {
        test::writeTextFile(_folder + "/systems.vyr", "catalogue");
        // Guards both lists below, since the sinks can be called while the test reads them.
        std::mutex mutex;
        std::vector<std::string> lines;
        std::vector<FetchState> states;
        test::CapturedOutput output;
        test::StartedServer server(
            _folder,
            [&](const std::string &line) {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            },
            [&](LocalServer &configured) {
                configured.setFetchStateSink([&](const FetchState &state) {
                    std::lock_guard lock(mutex);
                    states.push_back(state);
                });
            });
        // Opens a new connection for each fetch and sets the User-Agent, by which the server tells
        // a phone from a browser.
        const auto fetch = [&](const std::string &target, const std::string &agent) {
            HttpClient client(server.port());
            client.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: " + agent
                + "\r\n\r\n");
            return client.read().result_int();
        };
        const auto count = [&] {
            std::lock_guard lock(mutex);
            return lines.size();
        };
        // A fetch before any build is reported must write no line and no state, so the lists still
        // start empty.
        QCOMPARE(fetch("/systems.vyr", "okhttp/4.12.0"), 200);
        server->buildCompleted(1, { "systems.vyr", "alpha/resources.vyr.gzip" });
        // Waits until the server has taken note of build 1. A fetch that came sooner would not
        // count for it.
        QTRY_COMPARE_WITH_TIMEOUT(
            [&] {
                std::lock_guard lock(mutex);
                return states;
            }(),
            (std::vector<FetchState> { { 1, 0 } }), 10000);
        // The next two fetches must not use up the line: one comes from a browser, and the other
        // asks for a file that is not the catalogue.
        QCOMPARE(fetch("/systems.vyr", "Mozilla/5.0 (Android 14; Mobile)"), 200);
        QCOMPARE(fetch("/alpha/resources.vyr.gzip", "okhttp/4.12.0"), 200);
        QCOMPARE(fetch("/systems.vyr", "okhttp/4.12.0"), 200);
        // The second fetch of the same build by the same client adds no line.
        QCOMPARE(fetch("/systems.vyr", "okhttp/4.12.0"), 200);
        QTRY_COMPARE_WITH_TIMEOUT(count(), size_t(1), 10000);
        // The build changed two files. The catalogue is named by itself, so "then 1 changed file"
        // counts the other one.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^📲 The new build was fetched \\d+\\.\\d s after "
                                              "it was ready \\(systems\\.vyr, then 1 changed "
                                              "file\\) by okhttp/4\\.12\\.0$"))
                .match(QString::fromStdString(lines.front()))
                .hasMatch(),
            lines.front().c_str());
        {
            std::lock_guard lock(mutex);
            QCOMPARE(states, (std::vector<FetchState> { { 1, 0 }, { 1, 1 } }));
        }
        server->stopServer();
        // Read again after the stop, when no line of a late fetch can still be on its way.
        QCOMPARE(count(), size_t(1));
        std::filesystem::remove(_folder + "/systems.vyr");
    }

    // The tests that start the command line through QProcess come last: under the thread
    // sanitizer, this process cannot start a thread of its own after such a start (the sanitizer
    // takes Qt's start of the child for a fork of a threaded process and ends the process).

    // A real caching client (curl's ETag store) against `vyrkeep dev`: after a one-document
    // edit, the unchanged documents are revalidated with 304 and the edited one fetched anew;
    // the dev loop says when the new build was fetched.
    void cachingClientAfterARebuild()
    {
        QTemporaryDir home;
        QTemporaryDir input;
        QTemporaryDir etags;
        // A copy of the example, so that the edit below leaves the source tree alone.
        const std::string system = input.path().toStdString() + "/ashen_realms";
        std::filesystem::copy(std::string(VYR_SOURCE_DIR) + "/examples/content/ashen_realms",
            system, std::filesystem::copy_options::recursive);
        QProcess dev;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Sends the tool's output into a temporary folder, away from the user's own data. The path
        // of the built files is derived from it below.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
        dev.setProcessEnvironment(environment);
        // Port 0 lets the system choose, so the number has to be read from the console.
        dev.start(QStringLiteral(VYR_CLI_PATH),
            { QStringLiteral("dev"), input.path(), QStringLiteral("--no-device"),
                QStringLiteral("--port"), QStringLiteral("0") });
        QVERIFY(dev.waitForStarted());
        QString log;
        // Reading empties the process's buffer, so each poll adds the new text to `log`, which the
        // later searches use too. The count covers the whole run: a wait for 2 is met by the
        // second build, not by two more.
        const auto waitForLines = [&](const QString &text, int count) {
            QTRY_VERIFY_WITH_TIMEOUT(
                (log += QString::fromUtf8(dev.readAllStandardOutput())).count(text) >= count,
                60000);
        };
        waitForLines(QStringLiteral("✅ Build complete."), 1);
        waitForLines(QStringLiteral("🚀 Local server started on"), 1);
        const QRegularExpressionMatch started = QRegularExpression(
            QStringLiteral("🚀 Local server started on http://localhost:(\\d+)"))
                                                    .match(log);
        QVERIFY2(started.hasMatch(), qPrintable(log));
        const std::string base = "http://localhost:" + started.captured(1).toStdString();
        // Connected before the edit, so that the event of the second build reaches it.
        HttpClient events(started.captured(1).toInt());
        events.send("GET /.vyrkeep/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
        readUntil(events, "retry: 2000\n\n");
        const std::string output = home.path().toStdString() + "/vyrkeep-dev-tool/dev_output";

        // Status and bytes of a GET through curl's ETag store, one file per URL.
        const auto curl = [&](const std::string &path, bool compare) {
            const std::string store = etags.path().toStdString() + "/"
                + QByteArray::fromStdString(path).toHex().toStdString();
            std::vector<std::string> arguments { "-sS", "-o", "/dev/null", "-w",
                "%{http_code} %{size_download}", "--etag-save", store };
            // The first fetch has no stored ETag to offer and only saves one. Later ones send it
            // along.
            if (compare)
                arguments.insert(arguments.end(), { "--etag-compare", store });
            arguments.push_back(base + "/" + path);
            return runProcess("curl", arguments).standardOutput;
        };
        std::vector<std::string> documents;
        for (const auto &entry :
            std::filesystem::directory_iterator(output + "/ashen_realms/resources")) {
            if (entry.path().extension() == ".vyr")
                documents.push_back("ashen_realms/resources/" + entry.path().filename().string());
        }
        // With a single document, "only the edited one is fetched anew" would say nothing about
        // the unchanged ones.
        QVERIFY(documents.size() >= 3);
        // The catalogue comes first, then the documents, as a client would load them.
        QVERIFY(curl("systems.vyr", false).starts_with("200 "));
        for (const std::string &document : documents)
            QVERIFY(curl(document, false).starts_with("200 "));

        std::string edited = readFile(system + "/resources/longsword.json");
        // Replaces the five characters of "1d8", quotes included, with a different value, so that
        // the built document really changes.
        edited.replace(edited.find("\"1d8\""), 5, "\"1d10\"");
        test::writeTextFile(system + "/resources/longsword.json.tmp", edited);
        // The rename puts the finished text in place in one step, so the watching tool cannot read
        // a half-written file.
        std::filesystem::rename(
            system + "/resources/longsword.json.tmp", system + "/resources/longsword.json");
        waitForLines(QStringLiteral("✅ Build complete."), 2);
        // The event names what the build replaced: the edited document's output among them.
        const std::string event = readUntil(events, "\n\n", "data: ");
        QVERIFY2(event.find("\"build\":2,\"status\":\"ok\"") != std::string::npos
                && event.find("ashen_realms/resources/") != std::string::npos,
            event.c_str());

        const std::string catalogue = curl("systems.vyr", true);
        // Both answers are right here, depending on whether the edit changed the catalogue as
        // well.
        QVERIFY2(catalogue.starts_with("200 ") || catalogue == "304 0", catalogue.c_str());
        QStringList fetchedAnew;
        for (const std::string &document : documents) {
            const std::string answer = curl(document, true);
            if (answer.starts_with("200 "))
                fetchedAnew << QString::fromStdString(document);
            else
                QCOMPARE(answer, std::string("304 0"));
        }
        // Exactly one document may come with status 200; the loop has already checked that the
        // rest gave "304 0".
        QCOMPARE(fetchedAnew.size(), 1);
        QVERIFY2(fetchedAnew.first().contains(QStringLiteral("longsword")),
            qPrintable(fetchedAnew.join(u' ')));
        // One line for each build fetched: the first, then the rebuilt one.
        waitForLines(QStringLiteral("📲 The new build was fetched"), 2);
        const QRegularExpression fetched(QStringLiteral(
            "📲 The new build was fetched \\d+\\.\\d s after it was ready \\(systems\\.vyr, then "
            "\\d+ changed files?\\) by curl/\\S+\n"));
        // Counts the complete lines in the whole log. The wait above ends at two or more, so a
        // third, for instance one per document, is caught only here.
        int fetchLines = 0;
        for (auto match = fetched.globalMatch(log); match.hasNext(); match.next())
            ++fetchLines;
        QVERIFY2(fetchLines == 2, qPrintable(log));
        dev.terminate();
        QVERIFY(dev.waitForFinished(20000));
        QCOMPARE(dev.exitCode(), 0);
    }

    // Without a phone the command line serves this machine, says so once and ends with status
    // 0 at SIGINT.
    void serveCommandWithoutAPhone()
    {
        // The child is started with this process's environment and so finds the fake adb in place
        // of a real one.
        test::FakeAdb fake;
        QProcess serve;
        serve.start(QStringLiteral(VYR_CLI_PATH),
            { QStringLiteral("serve"), QString::fromStdString(_folder), QStringLiteral("--port"),
                QStringLiteral("0") });
        QVERIFY(serve.waitForStarted());
        QByteArray console;
        QTRY_VERIFY_WITH_TIMEOUT(
            (console += serve.readAllStandardOutput()).contains("🚀 Local server started"), 20000);
        // A read can end in the middle of a line. The second wait makes sure that the line with
        // the port has arrived in full.
        QTRY_VERIFY_WITH_TIMEOUT((console += serve.readAllStandardOutput()).endsWith('\n'), 20000);
        // The `$` asks that the start line is the last one, so the warning about the phone has to
        // stand before it.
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
        // The earlier output has been read already, so this is only what the signal caused: one
        // line.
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
        // Anchored at both ends: with --no-device the start line is the whole output, and nothing
        // is said about adb or a phone.
        const QRegularExpressionMatch started = QRegularExpression(
            QStringLiteral("^🚀 Local server started on http://localhost:(\\d+)\n$"))
                                                    .match(QString::fromUtf8(console));
        QVERIFY2(started.hasMatch(), console.constData());
        const int port = started.captured(1).toInt();
        QVERIFY(port != 0);
        QCOMPARE(HttpClient(port).get("/systems.json").result_int(), 200);
        // On Unix this sends SIGTERM. The command has to handle it and leave by a normal exit,
        // since the default action would count as a crash.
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
        // A start that fails at run time ends with status 1, while a wrong command line ends with
        // 2 below.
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

// Creates a QCoreApplication, which QProcess and the polling macros can work with, and needs no
// display. The include after it brings in the meta-object code, as the Q_OBJECT class is defined
// in this source and not in a header.
QTEST_GUILESS_MAIN(TestLocalServer)
#include "test_local_server.moc"
