#include <filesystem>

#include <QTemporaryDir>
#include <QtTest>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "local_server_http.h"
#include "test_support.h"

using namespace vyr;
using namespace Qt::Literals::StringLiterals;

namespace {

// The entries of a folder in the order the system lists them.
std::vector<std::string> systemOrder(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

} // namespace

class TestLocalServerHttp : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    std::string _folder;

private slots:
    void initTestCase()
    {
        // served/ holds the fixture; a secret lies next to it, outside the served folder.
        _folder = _root.filePath(QStringLiteral("served")).toStdString();
        test::writeTextFile(_root.filePath(QStringLiteral("secret")).toStdString(), "secret");
        for (const char *name : { "systems.json", "a b.json", "é.txt", "noext", "alpha/x.vyr",
                 "%2e%2e%2fsecret", ".hidden" })
            test::writeTextFile(_folder + "/" + name, name);
    }

    void normalizeRequestPath_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("path");
        QTest::newRow("root") << "/"
                              << "/";
        QTest::newRow("query and fragment dropped") << "/systems.json?x=1#top"
                                                    << "/systems.json";
        QTest::newRow("space and quotes encoded") << "/a b\"<>"
                                                  << "/a%20b%22%3C%3E";
        QTest::newRow("non-ASCII encoded") << "/é"
                                           << "/%C3%A9";
        QTest::newRow("unreserved escapes decoded") << "/%7e%41%2D"
                                                    << "/~A-";
        QTest::newRow("other escapes upper-cased") << "/%2f%c3%a9"
                                                   << "/%2F%C3%A9";
        QTest::newRow("stray percent encoded") << "/100%/%zz"
                                               << "/100%25/%25zz";
        QTest::newRow("backslash encoded") << "/a\\b"
                                           << "/a%5Cb";
        QTest::newRow("sub-delims kept") << "/a+b=c;d!'()*:@"
                                         << "/a+b=c;d!'()*:@";
        QTest::newRow("dot segments") << "/a/./b/../c/"
                                      << "/a/c/";
        QTest::newRow("never above the root") << "/../../etc/passwd"
                                              << "/etc/passwd";
        QTest::newRow("encoded dots resolved") << "/%2e%2E/x/%2e"
                                               << "/x/";
        QTest::newRow("absolute form") << "http://localhost:9090/a/../b?q"
                                       << "/b";
        QTest::newRow("absolute form without path") << "http://localhost:9090"
                                                    << "/";
        QTest::newRow("asterisk has no path") << "*"
                                              << "";
    }

    void normalizeRequestPath()
    {
        QFETCH(QString, target);
        QFETCH(QString, path);
        QCOMPARE(QString::fromStdString(http::normalizeRequestPath(target.toStdString())), path);
    }

    // Every traversal attempt stays inside the served folder: either the look-up is refused
    // as not found, or it names a path below the folder.
    void answerRequest_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("contentType");
        // For 200 the file looked up (relative to the folder), else the body ("@" = folder).
        QTest::addColumn<QString>("result");
        const QString json = QStringLiteral("application/json; charset=utf-8");
        const QString octets = QStringLiteral("application/octet-stream");
        const QString text = QStringLiteral("text/plain; charset=utf-8");
        QTest::newRow("json") << "/systems.json" << 200 << json << "systems.json";
        QTest::newRow("query ignored") << "/systems.json?x=1" << 200 << json << "systems.json";
        QTest::newRow("encoded space") << "/a%20b.json" << 200 << json << "a b.json";
        QTest::newRow("encoded non-ASCII") << "/%C3%A9.txt" << 200 << text << "é.txt";
        QTest::newRow("vyr") << "/alpha/x.vyr" << 200 << octets << "alpha/x.vyr";
        QTest::newRow("no extension") << "/noext" << 200 << text << "noext";
        QTest::newRow("missing") << "/missing.json" << 404 << text
                                 << "File not found: @/missing.json";
        QTest::newRow("encoded slashes and dots")
            << "/..%2Fsecret" << 404 << text << "File not found: @/../secret";
        QTest::newRow("encoded slashes deeper")
            << "/alpha%2F..%2F..%2Fsecret" << 404 << text << "File not found: @/alpha/../../secret";
        QTest::newRow("encoded dots resolved inside")
            << "/%2e%2e/secret" << 404 << text << "File not found: @/secret";
        QTest::newRow("plain dots resolved inside")
            << "/alpha/../../secret" << 404 << text << "File not found: @/secret";
        QTest::newRow("double encoding is a literal name")
            << "/%252e%252e%252fsecret" << 200 << text << "%2e%2e%2fsecret";
        QTest::newRow("NUL") << "/systems.json%00.txt" << 404 << text
                             << "File not found: @/systems.json%00.txt";
        QTest::newRow("invalid UTF-8") << "/%FF" << 404 << text << "File not found: @/%FF";
        QTest::newRow("overlong UTF-8 slash")
            << "/%C0%AF..%C0%AFsecret" << 404 << text << "File not found: @/%C0%AF..%C0%AFsecret";
        QTest::newRow("absolute path after the leading slash")
            << "//etc/passwd" << 404 << text << "File not found: @//etc/passwd";
        QTest::newRow("no path") << "*" << 400 << text << "Bad request target";
    }

    void answerRequest()
    {
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QString, contentType);
        QFETCH(QString, result);
        const http::Answer answer = http::answerRequest(_folder, target.toStdString());
        QCOMPARE(answer.status, status);
        QCOMPARE(QString::fromStdString(answer.contentType), contentType);
        if (status == 200) {
            QCOMPARE(answer.filePath, _folder + "/" + result.toStdString());
            QCOMPARE(answer.body, std::string());
            // The file is open, and its size is that of the content (its name).
            QVERIFY(answer.file.get() >= 0);
            QCOMPARE(answer.fileSize, std::int64_t(result.toUtf8().size()));
        } else {
            QCOMPARE(QString::fromStdString(answer.body),
                result.replace(u'@', QString::fromStdString(_folder)));
            QCOMPARE(answer.filePath, std::string());
        }
    }

    void contentType_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        QTest::newRow("json") << "/x/systems.json"
                              << "application/json; charset=utf-8";
        QTest::newRow("vyr") << "/x/system.vyr"
                             << "application/octet-stream";
        QTest::newRow("gzip") << "/x/resources.vyr.gzip"
                              << "application/octet-stream";
        QTest::newRow("upper-case JSON") << "/x/A.JSON"
                                         << "text/plain; charset=utf-8";
        QTest::newRow("json not at the end") << "/x/a.json.bak"
                                             << "text/plain; charset=utf-8";
    }

    void contentType()
    {
        QFETCH(QString, path);
        QFETCH(QString, type);
        QCOMPARE(QString::fromStdString(http::getContentType(path.toStdString())), type);
    }

    void percentEncodeName()
    {
        QCOMPARE(http::percentEncodeName("a b-_.!~*'()é%/+"),
            std::string("a%20b-_.!~*'()%C3%A9%25%2F%2B"));
    }

    // The page lists every entry, hidden ones included, in the system's order; a link to a
    // folder (also through a symbolic link) ends with "/".
    void listingPage_data()
    {
        QTest::addColumn<QString>("requestPath");
        QTest::newRow("with trailing slash") << "/";
        QTest::newRow("without trailing slash") << "/alpha";
    }

    void listingPage()
    {
        QFETCH(QString, requestPath);
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        test::writeTextFile(folder + "/systems.json", "{}");
        test::writeTextFile(folder + "/a b é.json", "{}");
        test::writeTextFile(folder + "/.hidden", "");
        std::filesystem::create_directory(folder + "/beta");
        std::filesystem::create_directory_symlink(folder + "/beta", folder + "/link-to-folder");
        std::filesystem::create_symlink(folder + "/nowhere", folder + "/broken-link");

        const std::string request = requestPath.toStdString();
        std::string expected = "<html><body><h3>📁 Directory listing for " + request + "</h3><ul>\n";
        const std::string base = request.ends_with('/') ? request : request + "/";
        for (const std::string &name : systemOrder(folder)) {
            const bool isFolder = name == "beta" || name == "link-to-folder";
            const std::string shown = name == "a b é.json" ? "a%20b%20%C3%A9.json" : name;
            expected += "<li><a href=\"" + base + shown + (isFolder ? "/" : "") + "\">"
                + (isFolder ? "📁 " : "📄 ") + shown + "</a></li>\n";
        }
        expected += "</ul></body></html>\n";
        QCOMPARE(http::buildListingPage(request, folder), expected);
    }

    void emptyFolderAndFolderRequests()
    {
        QTemporaryDir dir;
        QCOMPARE(http::buildListingPage("/empty/", dir.path().toStdString()),
            std::string("<html><body><h3>📁 Directory listing for /empty/</h3><ul>\n"
                        "</ul></body></html>\n"));
        const http::Answer answer = http::answerRequest(_folder, "/alpha?x");
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.contentType, std::string("text/html; charset=utf-8"));
        QCOMPARE(answer.body,
            std::string("<html><body><h3>📁 Directory listing for /alpha</h3><ul>\n"
                        "<li><a href=\"/alpha/x.vyr\">📄 x.vyr</a></li>\n"
                        "</ul></body></html>\n"));
    }

    // An entry that exists but cannot be sent is a server error naming it, not a 404.
    void unreadableEntries()
    {
        QTemporaryDir dir;
        const std::string fifo = dir.path().toStdString() + "/pipe";
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        http::Answer answer = http::answerRequest(dir.path().toStdString(), "/pipe");
        QCOMPARE(answer.status, 500);
        QCOMPARE(answer.body, "cannot read " + fifo + ": not a regular file");
        QCOMPARE(answer.file.get(), -1);
        if (::geteuid() == 0)
            return;
        const std::string locked = dir.path().toStdString() + "/locked.json";
        test::writeTextFile(locked, "{}");
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        answer = http::answerRequest(dir.path().toStdString(), "/locked.json");
        QCOMPARE(answer.status, 500);
        QCOMPARE(answer.body, "cannot read " + locked + ": Permission denied");
    }

    // A file's header: the length announced, and "Connection" only where the version would
    // otherwise imply the opposite of what the request asked for.
    void fileResponseHeader_data()
    {
        QTest::addColumn<unsigned>("version");
        QTest::addColumn<bool>("keepAlive");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QString>("header");
        QTest::newRow("1.1 kept alive")
            << 11u << true << "application/json; charset=utf-8" << qint64(16)
            << "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
               "Content-Length: 16\r\n\r\n";
        QTest::newRow("1.1 closed")
            << 11u << false << "application/octet-stream" << qint64(0)
            << "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n";
        QTest::newRow("1.0 closed")
            << 10u << false << "text/plain; charset=utf-8" << qint64(268435456)
            << "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Length: 268435456\r\n\r\n";
        QTest::newRow("1.0 kept alive")
            << 10u << true << "application/octet-stream" << qint64(5'000'000'000)
            << "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
               "Content-Length: 5000000000\r\nConnection: keep-alive\r\n\r\n";
    }

    void fileResponseHeader()
    {
        QFETCH(unsigned, version);
        QFETCH(bool, keepAlive);
        QFETCH(QString, contentType);
        QFETCH(qint64, length);
        QFETCH(QString, header);
        QCOMPARE(http::fileResponseHeader(version, keepAlive, contentType.toStdString(), length),
            header.toStdString());
    }

    // Every Host value of a request, in order; answered only without Host or with one that
    // names the loopback.
    void hostCheck_data()
    {
        QTest::addColumn<QByteArrayList>("hosts");
        QTest::addColumn<bool>("answered");
        QTest::newRow("no Host (HTTP/1.0)") << QByteArrayList {} << true;
        for (const char *host : { "localhost", "localhost:9090", "LocalHost", "LOCALHOST:1",
                 "localhost.", "localhost.:9090", "127.0.0.1", "127.0.0.1:9090", "[::1]",
                 "[::1]:9090", "localhost:" })
            QTest::newRow(host) << QByteArrayList { host } << true;
        for (const char *host : { "evil.example.com:9090", "127.0.0.1.evil.example",
                 "localhost:9090@evil", "evil@localhost", "localhost.evil.example", "[::2]",
                 "[::ffff:127.0.0.1]", "[0:0:0:0:0:0:0:1]", "::1", "[::1", "[::1]x", "[::1]:x", "",
                 ":9090", "localhost:90a", "localhost:-1", "localhost..", "127.0.0.2", "127.1",
                 "2130706433", "0.0.0.0", "localhost/", "local host" })
            QTest::newRow(qPrintable(u"refused: "_s + QString::fromLatin1(host)))
                << QByteArrayList { host } << false;
        QTest::newRow("two loopback Hosts") << QByteArrayList { "localhost", "localhost" } << false;
        QTest::newRow("loopback, then another")
            << QByteArrayList { "localhost", "evil.example.com" } << false;
    }

    void hostCheck()
    {
        QFETCH(QByteArrayList, hosts);
        QFETCH(bool, answered);
        std::vector<std::string_view> values;
        for (const QByteArray &host : hosts)
            values.emplace_back(host.constData(), size_t(host.size()));
        const std::optional<http::Answer> refusal = http::refuseForeignHost(values);
        QCOMPARE(!refusal, answered);
        if (values.size() == 1)
            QCOMPARE(http::isLoopbackHost(values.front()), answered);
        if (refusal) {
            QCOMPARE(refusal->status, 403);
            QCOMPARE(refusal->contentType, std::string("text/plain; charset=utf-8"));
            QCOMPARE(refusal->body,
                std::string("Forbidden: this server answers only requests for localhost, "
                            "127.0.0.1 or [::1]"));
            QCOMPARE(refusal->file.get(), -1);
        }
    }

    // The console line names the refused host with nothing a terminal would act on.
    void refusedHostLine_data()
    {
        QTest::addColumn<QByteArrayList>("hosts");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QByteArrayList { "evil.example.com:9090" }
                               << "evil.example.com:9090";
        QTest::newRow("empty") << QByteArrayList { "" } << "";
        QTest::newRow("control characters") << QByteArrayList { QByteArray("a\x1b[2J\r\n\x7f\x00"
                                                                           "b",
            10) } << "a\\x1B[2J\\x0D\\x0A\\x7F\\x00b";
        QTest::newRow("non-ASCII") << QByteArrayList { "\xc3\xa9vil" } << "\\xC3\\xA9vil";
        QTest::newRow("two Hosts") << QByteArrayList { "localhost", "evil" } << "localhost, evil";
        QTest::newRow("long") << QByteArrayList { QByteArray(300, 'a') }
                              << QString(200, u'a') + u"..."_s;
    }

    void refusedHostLine()
    {
        QFETCH(QByteArrayList, hosts);
        QFETCH(QString, shown);
        std::vector<std::string_view> values;
        for (const QByteArray &host : hosts)
            values.emplace_back(host.constData(), size_t(host.size()));
        QCOMPARE(QString::fromStdString(http::refusedHostLine(values)),
            u"⚠️ Refused a request for host \""_s + shown
                + u"\": only localhost, 127.0.0.1 and [::1] are served"_s);
    }

    void unlistableFolderConcernsThatRequestOnly()
    {
        if (::geteuid() == 0)
            QSKIP("root can list any folder");
        QTemporaryDir dir;
        const std::string locked = dir.path().toStdString() + "/locked";
        std::filesystem::create_directory(locked);
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        const http::Answer answer = http::answerRequest(dir.path().toStdString(), "/locked");
        QCOMPARE(answer.status, 500);
        QCOMPARE(
            answer.body, "cannot list " + dir.path().toStdString() + "/locked: Permission denied");
    }
};

QTEST_GUILESS_MAIN(TestLocalServerHttp)
#include "test_local_server_http.moc"
