#include <filesystem>

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "local_server.h"
#include "platform.h"
#include "platform_process.h"
#include "test_device_fakes.h"
#include "test_support.h"

using namespace vyr;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A blocking client whose every wait is bounded by a receive timeout.
class Client
{
public:
    Client() : socket(io)
    {
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9090));
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        const timeval timeout { 10, 0 };
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    void send(const std::string &bytes) { asio::write(socket, asio::buffer(bytes)); }

    bhttp::response<bhttp::string_body> read(bool head = false)
    {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        parser.skip(head);
        bhttp::read(socket, buffer, parser);
        return parser.release();
    }

    bhttp::response<bhttp::string_body> get(const std::string &target)
    {
        send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        return read();
    }

    // Reads until the server ends the connection; the error that ended it.
    boost::system::error_code drain(size_t &received)
    {
        char chunk[65536];
        boost::system::error_code error;
        for (;;) {
            const size_t count = socket.read_some(asio::buffer(chunk), error);
            received += count;
            if (error)
                return error;
        }
    }

    asio::io_context io;
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
};

int bindTestSocket(int option, const char *address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (option)
        ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(9090);
    ::inet_pton(AF_INET, address, &where.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0
        || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binds like bindTestSocket, waiting out the TIME_WAIT entries that earlier connections to the
// port may have left (they block a bind without SO_REUSEADDR for up to a minute).
int bindTestSocketWhenPossible(int option, const char *address)
{
    QDeadlineTimer deadline(65'000);
    for (;;) {
        const int fd = bindTestSocket(option, address);
        if (fd >= 0 || deadline.hasExpired())
            return fd;
        QThread::msleep(100);
    }
}

// True when no listener holds the port (TIME_WAIT entries do not count).
bool portIsFree()
{
    const int fd = bindTestSocket(SO_REUSEADDR, "127.0.0.1");
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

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
        LocalServer server;
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        {
            Client client;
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
        server.stopServer();
        QCOMPARE(output.standardOutput(),
            std::string(
                "🚀 Local server started on http://localhost:9090\n🛑 Server stopped.\n"));
    }

    void pipelinedRequestsAnsweredInOrder()
    {
        LocalServer server;
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        Client client;
        client.send("GET /systems.json HTTP/1.1\r\nHost: x\r\n\r\n"
                    "HEAD /systems.json HTTP/1.1\r\nHost: x\r\n\r\n"
                    "POST /missing HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                    "GET /alpha/resources.vyr.gzip HTTP/1.1\r\nHost: x\r\n\r\n");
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

    void oversizedAndStalledRequestsDoNotHoldOthers()
    {
        LocalServer server;
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        Client stalled;
        stalled.send("GET /systems.json HTTP/1.1\r\nHost: loc");
        Client oversized;
        oversized.send(
            "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
        QCOMPARE(oversized.read().result_int(), 431);
        Client other;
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
        LocalServer server;
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        Client client;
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
        LocalServer server;
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        Client client;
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
        LocalServer server;
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        Client client;
        client.send("GET /shrinking.vyr HTTP/1.1\r\nHost: x\r\n\r\n");
        char first[1024];
        asio::read(client.socket, asio::buffer(first));
        std::filesystem::resize_file(shrinking, 1024 * 1024);
        size_t received = sizeof first;
        const auto error = client.drain(received);
        QVERIFY2(error == asio::error::eof || error == asio::error::connection_reset,
            error.message().c_str());
        QVERIFY(received < 256ull * 1024 * 1024);
        QCOMPARE(Client().get("/systems.json").result_int(), 200);
        server.stopServer();
        std::filesystem::remove(shrinking);
    }

    void stopCutsATransferAndFreesThePort()
    {
        LocalServer server;
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        Client client;
        client.send("GET /big.vyr HTTP/1.1\r\nHost: x\r\n\r\n");
        char first[1024];
        asio::read(client.socket, asio::buffer(first));
        // The client stops reading: the server waits for room in a full socket.
        server.stopServer();
        size_t received = sizeof first;
        const auto error = client.drain(received);
        QVERIFY2(error == asio::error::connection_reset || error == asio::error::eof,
            error.message().c_str());
        QVERIFY(received < 256ull * 1024 * 1024);
        // The port is free at once, for another program and for a new start.
        QVERIFY(portIsFree());
        server.startServer(_folder, {});
        QCOMPARE(Client().get("/systems.json").result_int(), 200);
        server.stopServer();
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
        LocalServer server;
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        {
            Client client;
            client.send("GET /big.vyr HTTP/1.1\r\nHost: x\r\n\r\n");
            char first[65536];
            asio::read(client.socket, asio::buffer(first));
            if (halfClosedFirst)
                client.socket.shutdown(tcp::socket::shutdown_send);
            const linger reset { 1, 0 };
            ::setsockopt(
                client.socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        // Writing to the reset connection raised no SIGPIPE: this process is still here.
        QCOMPARE(Client().get("/systems.json").result_int(), 200);
        server.stopServer();
    }

    void noDescriptorLeaksIntoChildren()
    {
        LocalServer server;
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        server.startServer(_folder, {});
        Client client;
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
        const int held = bindTestSocketWhenPossible(option, address.toLatin1().constData());
        QVERIFY(held >= 0);
        LocalServer server;
        server.setDeviceReversalEnabled(false);
        test::CapturedOutput output;
        QCOMPARE(errorOf([&] { server.startServer(_folder, {}); }),
            std::string("cannot bind 127.0.0.1:9090: Address already in use"));
        ::close(held);
        QCOMPARE(output.standardOutput(), std::string());
    }

    void missingFolderAttemptsNothing()
    {
        test::DeviceFakes fakes;
        LocalServer server;
        test::CapturedOutput output;
        const std::string missing = _folder + "/no such folder";
        QCOMPARE(errorOf([&] { server.startServer(missing, {}); }),
            "Output folder does not exist: " + missing);
        QCOMPARE(output.standardOutput(), std::string());
        QCOMPARE(fakes.adbCalls().size(), size_t(0));
        QVERIFY(portIsFree());
    }

    void failedReversalBindsNothing()
    {
        test::DeviceFakes fakes;
        fakes.setAdbFailures(2);
        LocalServer server;
        std::vector<std::string> log;
        test::CapturedOutput output;
        const std::string error = errorOf([&] {
            server.startServer(_folder, [&](const std::string &line) { log.push_back(line); });
        });
        QVERIFY(error.starts_with("command failed: osascript -e "));
        QCOMPARE(log.size(), size_t(1));
        QVERIFY(portIsFree());
    }

    void startAndStopWithDevice()
    {
        test::DeviceFakes fakes;
        LocalServer server;
        test::CapturedOutput output;
        server.startServer(_folder, {});
        QCOMPARE(Client().get("/systems.json").result_int(), 200);
        server.stopServer();
        QCOMPARE(output.standardOutput(),
            "🔍 Using adb at: adb\n🔄 adb reverse tcp:9090 → tcp:9090 set up\n"
            "🚀 Local server started on http://localhost:9090\n"
            "🛑 adb reverse tcp:9090 removed\n🛑 Server stopped.\n");
    }

    void stopWithoutStart()
    {
        test::DeviceFakes fakes(true, /*adbOnPath=*/false);
        LocalServer server;
        test::CapturedOutput output;
        server.stopServer();
        QCOMPARE(output.standardOutput(), std::string("🛑 Server stopped.\n"));
    }

    void serveCommandRunsUntilSigterm()
    {
        QProcess serve;
        serve.start(QStringLiteral(VYR_CLI_PATH),
            { QStringLiteral("serve"), QString::fromStdString(_folder),
                QStringLiteral("--no-device") });
        QVERIFY(serve.waitForStarted());
        QByteArray console;
        QTRY_VERIFY_WITH_TIMEOUT((console += serve.readAllStandardOutput())
                                     .contains("🚀 Local server started on http://localhost:9090\n"),
            20000);
        QCOMPARE(Client().get("/systems.json").result_int(), 200);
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
    }
};

QTEST_GUILESS_MAIN(TestLocalServer)
#include "test_local_server.moc"
