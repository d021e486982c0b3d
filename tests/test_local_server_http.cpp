/*
 * Checks the HTTP side of the local server without opening a socket: how a request target becomes
 * a path, which file, page or error answers it, which headers go out, and how build events and
 * fetch messages read. The tests go from parts to the whole, from path and look-up through
 * conditions and ranges to http::respond, whose Answer becomes bytes in http::responseHead. Slots
 * with a _data partner run once per row. The folder made in initTestCase is shared and just read;
 * tests that change files, links or permissions make a temporary folder of their own.
 */
#include <filesystem>

#include <QTemporaryDir>
#include <QtTest>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "local_server_events.h"
#include "local_server_fetch.h"
#include "local_server_http.h"
#include "test_support.h"

using namespace vyr;
using namespace Qt::Literals::StringLiterals;

namespace {

// The entries of a folder in the order the system lists them.
std::vector<std::string> systemOrder(const std::string &folder)
{
    // readdir gives entries unsorted, in an order that depends on the file system. The listing
    // test therefore builds its expected page from this list instead of writing an order down. The
    // folder has to exist.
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

// One object serves the whole run, so the files under _root stay until the last slot is done;
// QTemporaryDir then removes them.
class TestLocalServerHttp : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    // The served folder without a slash at its end, set in initTestCase. Expected paths are built
    // as _folder + "/" + name.
    std::string _folder;

private slots:
    // Qt Test runs this slot before the others, so they can count on the files.
    void initTestCase()
    {
        // served/ holds the fixture; a secret lies next to it, outside the served folder.
        _folder = _root.filePath(QStringLiteral("served")).toStdString();
        test::writeTextFile(_root.filePath(QStringLiteral("secret")).toStdString(), "secret");
        // Each file holds its own relative name, which lets answerRequest check the size against
        // the name. "%2e%2e%2fsecret" is meant literally: the percent signs are part of the file's
        // name. Folders such as alpha come into being with the files in them.
        for (const char *name : { "systems.json", "a b.json", "é.txt", "noext", "alpha/x.vyr",
                 "%2e%2e%2fsecret", ".hidden", ".x.vyr.0123456789abcdef.tmp",
                 ".alpha.fedcba9876543210.tmp/system.vyr" })
            test::writeTextFile(_folder + "/" + name, name);
    }

    void normalizeRequestPath_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("path");
        QTest::newRow("root") << "/"
                              << "/";
        // Query and fragment go before the look-up, so a client can add "?x=1" and still get the
        // same file.
        QTest::newRow("query and fragment dropped") << "/systems.json?x=1#top"
                                                    << "/systems.json";
        // These characters may not stand in a URI as they are. They are encoded rather than
        // refused: space as 20, the quote as 22, the angle brackets as 3C and 3E.
        QTest::newRow("space and quotes encoded") << "/a b\"<>"
                                                  << "/a%20b%22%3C%3E";
        // Encoding works on UTF-8 bytes, so "é" becomes two escapes, C3 and A9.
        QTest::newRow("non-ASCII encoded") << "/é"
                                           << "/%C3%A9";
        // Letters, digits and - . _ ~ mean the same with or without an escape, so %7e, %41 and %2D
        // become "~", "A" and "-". One path then has one spelling.
        QTest::newRow("unreserved escapes decoded") << "/%7e%41%2D"
                                                    << "/~A-";
        // %2F stays encoded: decoded at this stage, it would turn a character within a name into a
        // separator. Its hex digits go to upper case, again for a single spelling.
        QTest::newRow("other escapes upper-cased") << "/%2f%c3%a9"
                                                   << "/%2F%C3%A9";
        // A percent sign without two hex digits after it is taken as a literal one and encoded as
        // %25, so "%zz" becomes "%25zz".
        QTest::newRow("stray percent encoded") << "/100%/%zz"
                                               << "/100%25/%25zz";
        // A backslash is no separator here but a character like others, encoded as 5C.
        QTest::newRow("backslash encoded") << "/a\\b"
                                           << "/a%5Cb";
        QTest::newRow("sub-delims kept") << "/a+b=c;d!'()*:@"
                                         << "/a+b=c;d!'()*:@";
        // "." vanishes and ".." takes "b" with it, which leaves /a/c/. The slash at the end stays.
        QTest::newRow("dot segments") << "/a/./b/../c/"
                                      << "/a/c/";
        // A ".." with nothing left to remove is dropped without an error, so the rest of the path
        // still counts from the root.
        QTest::newRow("never above the root") << "/../../etc/passwd"
                                              << "/etc/passwd";
        // The escapes have to be decoded before dot segments are resolved: in the other order
        // "%2e%2E" would come out as a ".." that nobody resolves. The "." at the end leaves its
        // slash behind, giving /x/.
        QTest::newRow("encoded dots resolved") << "/%2e%2E/x/%2e"
                                               << "/x/";
        // Scheme and host of the absolute form are cut off, then the same rules apply: ".."
        // removes "a" and the query goes.
        QTest::newRow("absolute form") << "http://localhost:9090/a/../b?q"
                                       << "/b";
        // An absolute form that stops after the port stands for the root.
        QTest::newRow("absolute form without path") << "http://localhost:9090"
                                                    << "/";
        // "*" names no resource. The empty result is the sign of that, and answerRequest turns it
        // into a 400.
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
        // The extension .txt has no type of its own in these rows; it gets the same plain text as
        // a name without extension.
        QTest::newRow("encoded non-ASCII") << "/%C3%A9.txt" << 200 << text << "é.txt";
        QTest::newRow("vyr") << "/alpha/x.vyr" << 200 << octets << "alpha/x.vyr";
        QTest::newRow("no extension") << "/noext" << 200 << text << "noext";
        QTest::newRow("missing") << "/missing.json" << 404 << text
                                 << "File not found: @/missing.json";
        // %2F survives normalisation and is decoded for the look-up, which gives "../secret". The
        // file does exist beside the served folder, so a 404 here shows that the look-up itself
        // refuses to leave the folder.
        QTest::newRow("encoded slashes and dots")
            << "/..%2Fsecret" << 404 << text << "File not found: @/../secret";
        // Two steps up from alpha lead to the same file by a longer way. The message shows the
        // decoded path, with its ".." still in it.
        QTest::newRow("encoded slashes deeper")
            << "/alpha%2F..%2F..%2Fsecret" << 404 << text << "File not found: @/alpha/../../secret";
        // Unlike the encoded slash, encoded dots between real slashes are resolved at the root.
        // What remains is /secret, looked up inside the folder, where there is no such file.
        QTest::newRow("encoded dots resolved inside")
            << "/%2e%2e/secret" << 404 << text << "File not found: @/secret";
        QTest::newRow("plain dots resolved inside")
            << "/alpha/../../secret" << 404 << text << "File not found: @/secret";
        // Decoding happens once: %252e becomes "%2e", which matches the fixture file of that name.
        // A second round would make "../secret" of it.
        QTest::newRow("double encoding is a literal name")
            << "/%252e%252e%252fsecret" << 200 << text << "%2e%2e%2fsecret";
        // A system call would stop reading the name at the zero byte and open systems.json. The
        // path is refused instead, and the message keeps the escape, not the byte.
        QTest::newRow("NUL") << "/systems.json%00.txt" << 404 << text
                             << "File not found: @/systems.json%00.txt";
        // FF cannot occur in UTF-8, so the path is not decoded and the message shows it in its
        // encoded form.
        QTest::newRow("invalid UTF-8") << "/%FF" << 404 << text << "File not found: @/%FF";
        // C0 AF is an overlong way to write a slash. It must not be read as one, so this path has
        // no ".." segment and its text stays encoded.
        QTest::newRow("overlong UTF-8 slash")
            << "/%C0%AF..%C0%AFsecret" << 404 << text << "File not found: @/%C0%AF..%C0%AFsecret";
        // Joining must append the path as text. Some path libraries let an absolute right-hand
        // side replace the left one, which would lead to the system's own /etc/passwd.
        QTest::newRow("absolute path after the leading slash")
            << "//etc/passwd" << 404 << text << "File not found: @//etc/passwd";
        // The target normalises to an empty path, so there is nothing to look up and the answer is
        // 400 instead of 404.
        QTest::newRow("no path") << "*" << 400 << text << "Bad request target";
        // A leading dot alone does not hide a file. The rows below are refused for the full
        // pattern: a dot, a name, sixteen hex digits and ".tmp".
        QTest::newRow("hidden file") << "/.hidden" << 200 << text << ".hidden";
        // A build's temporaries are not in place: not yet, or never (a killed build's).
        QTest::newRow("build's temporary") << "/.x.vyr.0123456789abcdef.tmp" << 404 << text
                                           << "File not found: @/.x.vyr.0123456789abcdef.tmp";
        // Here the temporary is the parent folder. The file has an ordinary name, yet it is
        // refused because its folder is not in place.
        QTest::newRow("in a staged folder")
            << "/.alpha.fedcba9876543210.tmp/system.vyr" << 404 << text
            << "File not found: @/.alpha.fedcba9876543210.tmp/system.vyr";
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
            // For a file the answer carries the path and an open descriptor and leaves the body
            // empty, so the content is not read into memory here.
            QCOMPARE(answer.filePath, _folder + "/" + result.toStdString());
            QCOMPARE(answer.body, std::string());
            // The file is open, and its size is that of the content (its name).
            QVERIFY(answer.file.get() >= 0);
            // The size counts bytes, not characters: "é.txt" has five characters but six bytes in
            // UTF-8, hence toUtf8().
            QCOMPARE(answer.fileSize, std::int64_t(result.toUtf8().size()));
        } else {
            // The temporary folder has a new name in each run, so it is put in place of "@" just
            // before comparing.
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
        // The ending .gzip is sent as plain bytes, without mention of the compression in the type.
        QTest::newRow("gzip") << "/x/resources.vyr.gzip"
                              << "application/octet-stream";
        // The extension is compared with its case: .JSON is not .json and falls back to plain
        // text.
        QTest::newRow("upper-case JSON") << "/x/A.JSON"
                                         << "text/plain; charset=utf-8";
        // The end of the name decides, so a .json in the middle has no effect.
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
        // Encodes a single name for use in a link, with the character set of JavaScript's
        // encodeURIComponent. "/" and "+" are encoded here, though normalizeRequestPath keeps
        // them, because in one name a slash would be data and not a separator.
        QCOMPARE(http::percentEncodeName("a b-_.!~*'()é%/+"),
            std::string("a%20b-_.!~*'()%C3%A9%25%2F%2B"));
    }

    // The page lists every entry, hidden ones included, in the system's order, but not a
    // build's temporaries; a link to a folder (also through a symbolic link) ends with "/".
    void listingPage_data()
    {
        QTest::addColumn<QString>("requestPath");
        // The two rows differ in the link base: "/" is used as it is, while "/alpha" gets a slash
        // before the entry name.
        QTest::newRow("with trailing slash") << "/";
        QTest::newRow("without trailing slash") << "/alpha";
    }

    void listingPage()
    {
        QFETCH(QString, requestPath);
        // The folder listed is the second argument of buildListingPage. The request path goes just
        // into the heading and the links, so "/alpha" need not exist in this folder.
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        test::writeTextFile(folder + "/systems.json", "{}");
        test::writeTextFile(folder + "/a b é.json", "{}");
        test::writeTextFile(folder + "/.hidden", "");
        test::writeTextFile(folder + "/.x.0123456789abcdef.tmp", "");
        std::filesystem::create_directory(folder + "/beta");
        // The type is looked up through the link, so this entry gets the folder sign and a slash
        // at the end, like beta itself.
        std::filesystem::create_directory_symlink(folder + "/beta", folder + "/link-to-folder");
        // The target does not exist, so following the link fails. The entry must still appear, and
        // is shown as a file.
        std::filesystem::create_symlink(folder + "/nowhere", folder + "/broken-link");

        const std::string request = requestPath.toStdString();
        std::string expected = "<html><body><h3>📁 Directory listing for " + request + "</h3><ul>\n";
        const std::string base = request.ends_with('/') ? request : request + "/";
        // Walks the entries in the system's order and writes the line each should give.
        for (const std::string &name : systemOrder(folder)) {
            // The ending alone is enough of a test here, since just one file of this fixture has
            // it.
            if (name.ends_with(".tmp"))
                continue;
            // The two folders are known by name, so the expected page does not depend on a type
            // look-up of its own that could go wrong in the same way.
            const bool isFolder = name == "beta" || name == "link-to-folder";
            // The encoded form is used for the link and for the visible text. Of the names here,
            // just the one with spaces and "é" changes.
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
        // An empty folder gives the heading and an empty list, not an error.
        QCOMPARE(http::buildListingPage("/empty/", dir.path().toStdString()),
            std::string("<html><body><h3>📁 Directory listing for /empty/</h3><ul>\n"
                        "</ul></body></html>\n"));
        // A folder without a slash at the end gets its page at once, without a redirect. The links
        // start with /alpha/ so that they work from that address, and the query does not reach the
        // heading.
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
        // Opening a pipe for reading normally waits for a writer. None ever comes here, so the
        // look-up must find out that this is no regular file without getting stuck.
        const std::string fifo = dir.path().toStdString() + "/pipe";
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        http::Answer answer = http::answerRequest(dir.path().toStdString(), "/pipe");
        QCOMPARE(answer.status, 500);
        QCOMPARE(answer.body, "cannot read " + fifo + ": not a regular file");
        // An error answer must not hold a descriptor, even though the entry exists.
        QCOMPARE(answer.file.get(), -1);
        // Root can read a file whatever its permissions say, so the second half cannot be set up
        // for it.
        if (::geteuid() == 0)
            return;
        const std::string locked = dir.path().toStdString() + "/locked.json";
        test::writeTextFile(locked, "{}");
        // With no permission left the file is still visible in its folder, so the look-up finds it
        // and the failure comes at opening.
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        answer = http::answerRequest(dir.path().toStdString(), "/locked.json");
        QCOMPARE(answer.status, 500);
        QCOMPARE(answer.body, "cannot read " + locked + ": Permission denied");
    }

    // The pure decision among 200, 206, 304, 412 and 416, in the order RFC 9110 gives the
    // headers. The file: tag "t", modified at 1000 s, 100 bytes unless the row says otherwise.
    void decideContent()
    {
        // decideContent gets headers and file facts as plain values, so a row needs neither a file
        // nor a clock. The defaults fit the answers without content, where offset and length are 0
        // and Content-Range is empty.
        struct Row
        {
            const char *name;
            http::ConditionalHeaders request;
            int status;
            std::int64_t offset = 0;
            std::int64_t length = 0;
            std::string contentRange = {};
            std::int64_t size = 100;
            // By default the answer comes long after the change. If a file modified at 1000 is
            // answered in second 1000, it may change again and keep its date, so a date proves
            // nothing: the row with If-Modified-Since gets 200 where a tag still gets 304.
            // Answered at 1001, the date counts again.
            std::int64_t answeredAt = INT64_MAX;
        };
        // The headers hold string views, so these three dates have to outlive the rows that point
        // at them. HTTP dates have whole seconds, which makes one second the smallest difference
        // to test.
        const std::string at1000 = http::formatHttpDate(1000);
        // A client with a copy from second 999 has an old one: If-Modified-Since gives 200, and
        // If-Unmodified-Since fails with 412.
        const std::string at999 = http::formatHttpDate(999);
        // A date after the change also shows that the client has the current file, so 304 does not
        // need an equal date.
        const std::string at1001 = http::formatHttpDate(1001);
        // The Range header alone. Of 100 bytes, "bytes=-10" is the last ten, so offset 90 and
        // length 10; "bytes=50-500" ends at the last byte, 99, so length 50; "bytes=100-" starts
        // past it and gets 416.
        const auto range = [](const char *value) {
            http::ConditionalHeaders headers;
            headers.range = value;
            return headers;
        };
        // Takes the headers by value and sets the one field that the member pointer names. Calls
        // can thus be nested to combine two headers, as the rows on precedence do.
        const auto with = [](http::ConditionalHeaders headers,
                              std::optional<std::string_view> http::ConditionalHeaders::*field,
                              std::string_view value) {
            headers.*field = value;
            return headers;
        };
        using H = http::ConditionalHeaders;
        // After the headers come status, offset, length, Content-Range, size and time of answer. A
        // range that is malformed, or in another unit, is ignored and the whole file sent; one
        // that is well formed but out of reach gets 416. A number beyond 63 bits counts as past
        // the end and must not wrap. If-None-Match compares weakly, so W/"t" matches, while
        // If-Match and If-Range compare strongly, so it does not.
        const Row rows[] = {
            { "no conditions", {}, 200, 0, 100 },
            { "If-None-Match names the tag", with({}, &H::ifNoneMatch, "\"t\""), 304 },
            { "If-None-Match, weak comparison", with({}, &H::ifNoneMatch, "W/\"t\""), 304 },
            { "If-None-Match in a list", with({}, &H::ifNoneMatch, "\"a\" ,W/\"b\", \"t\""), 304 },
            { "If-None-Match *", with({}, &H::ifNoneMatch, " * "), 304 },
            { "If-None-Match names another", with({}, &H::ifNoneMatch, "\"old\""), 200, 0, 100 },
            { "If-None-Match unquoted", with({}, &H::ifNoneMatch, "t"), 200, 0, 100 },
            { "If-None-Match unterminated", with({}, &H::ifNoneMatch, "\"t"), 200, 0, 100 },
            { "If-Modified-Since the same second", with({}, &H::ifModifiedSince, at1000), 304 },
            { "If-Modified-Since later", with({}, &H::ifModifiedSince, at1001), 304 },
            { "If-Modified-Since earlier", with({}, &H::ifModifiedSince, at999), 200, 0, 100 },
            { "If-Modified-Since not a date", with({}, &H::ifModifiedSince, "yesterday"), 200, 0,
                100 },
            { "If-Modified-Since ignored beside If-None-Match",
                with(with({}, &H::ifNoneMatch, "\"old\""), &H::ifModifiedSince, at1001), 200, 0,
                100 },
            { "If-Match names the tag", with({}, &H::ifMatch, "\"t\""), 200, 0, 100 },
            { "If-Match *", with({}, &H::ifMatch, "*"), 200, 0, 100 },
            { "If-Match names another", with({}, &H::ifMatch, "\"old\""), 412 },
            { "If-Match, strong comparison", with({}, &H::ifMatch, "W/\"t\""), 412 },
            { "If-Unmodified-Since earlier", with({}, &H::ifUnmodifiedSince, at999), 412 },
            { "If-Unmodified-Since the same second", with({}, &H::ifUnmodifiedSince, at1000), 200,
                0, 100 },
            { "412 before 304", with(with({}, &H::ifMatch, "\"old\""), &H::ifNoneMatch, "\"t\""),
                412 },
            { "304 before a range", with(range("bytes=0-9"), &H::ifNoneMatch, "\"t\""), 304 },
            { "first and last", range("bytes=0-9"), 206, 0, 10, "bytes 0-9/100" },
            { "from an offset to the end", range("bytes=90-"), 206, 90, 10, "bytes 90-99/100" },
            { "the last bytes", range("bytes=-10"), 206, 90, 10, "bytes 90-99/100" },
            { "more last bytes than the file", range("bytes=-200"), 206, 0, 100, "bytes 0-99/100" },
            { "last past the end", range("bytes=50-500"), 206, 50, 50, "bytes 50-99/100" },
            { "the last byte alone", range("bytes=99-99"), 206, 99, 1, "bytes 99-99/100" },
            { "spaces and unit in capitals", range(" BYTES=  5-5 "), 206, 5, 1, "bytes 5-5/100" },
            { "first past the end", range("bytes=100-"), 416, 0, 0, "bytes */100" },
            { "no last bytes", range("bytes=-0"), 416, 0, 0, "bytes */100" },
            { "an empty file", range("bytes=0-"), 416, 0, 0, "bytes */0", 0 },
            { "a first beyond 63 bits", range("bytes=99999999999999999999999-"), 416, 0, 0,
                "bytes */100" },
            { "a last beyond 63 bits", range("bytes=0-99999999999999999999999"), 206, 0, 100,
                "bytes 0-99/100" },
            { "several ranges: the whole file", range("bytes=0-1,5-6"), 200, 0, 100 },
            { "several, one satisfiable: the whole file", range("bytes=0-1, 200-300"), 200, 0,
                100 },
            { "several, none satisfiable", range("bytes=200-300,400-"), 416, 0, 0, "bytes */100" },
            { "last before first: ignored", range("bytes=5-2"), 200, 0, 100 },
            { "another unit: ignored", range("items=0-1"), 200, 0, 100 },
            { "no range: ignored", range("bytes="), 200, 0, 100 },
            { "not a number: ignored", range("bytes=a-b"), 200, 0, 100 },
            { "a sign: ignored", range("bytes=+1-2"), 200, 0, 100 },
            { "two ranges without a comma: ignored", range("bytes=0-1 5-6"), 200, 0, 100 },
            { "If-Range names the tag", with(range("bytes=10-"), &H::ifRange, "\"t\""), 206, 10, 90,
                "bytes 10-99/100" },
            { "If-Range names another build: the whole new file",
                with(range("bytes=10-"), &H::ifRange, "\"old\""), 200, 0, 100 },
            { "If-Range with a weak tag", with(range("bytes=10-"), &H::ifRange, "W/\"t\""), 200, 0,
                100 },
            { "If-Range at the modification time", with(range("bytes=10-"), &H::ifRange, at1000),
                206, 10, 90, "bytes 10-99/100" },
            { "If-Range at another time", with(range("bytes=10-"), &H::ifRange, at999), 200, 0,
                100 },
            { "If-Range not a date", with(range("bytes=10-"), &H::ifRange, "soon"), 200, 0, 100 },
            // Modified in the second of the answer: the date may hide a second change.
            { "If-Modified-Since, modified this second", with({}, &H::ifModifiedSince, at1001), 200,
                0, 100, {}, 100, 1000 },
            { "If-Range at the time, modified this second",
                with(range("bytes=10-"), &H::ifRange, at1000), 200, 0, 100, {}, 100, 1000 },
            { "If-None-Match, modified this second", with({}, &H::ifNoneMatch, "\"t\""), 304, 0, 0,
                {}, 100, 1000 },
            { "If-Modified-Since, modified the second before",
                with({}, &H::ifModifiedSince, at1000), 304, 0, 0, {}, 100, 1001 },
        };
        for (const Row &row : rows) {
            // The facts of the file: tag, second of change, size and second of the answer. The tag
            // includes its quotes, as in the header.
            const http::ContentDecision decision = http::decideContent(
                row.request, http::FileValidators { "\"t\"", 1000, row.size, row.answeredAt });
            // These rows are no QTest data rows, so the message has to name the failing one. The
            // first failure ends the slot and the later rows are not run.
            const QByteArray what = QByteArray("row: ") + row.name;
            QVERIFY2(decision.status == row.status,
                what + " status " + QByteArray::number(decision.status));
            // Offset and length are checked for answers without content too, where both must be 0.
            QVERIFY2(decision.offset == row.offset && decision.length == row.length,
                what + " bytes " + QByteArray::number(qint64(decision.offset)) + "+"
                    + QByteArray::number(qint64(decision.length)));
            QVERIFY2(decision.contentRange == row.contentRange,
                what + " range " + QByteArray::fromStdString(decision.contentRange));
        }
    }

    void httpDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("seconds"); // -1: not a date
        // The same second, written in the three forms that HTTP dates can have, must give this one
        // number.
        const qint64 example = 784111777;
        QTest::newRow("IMF-fixdate") << "Sun, 06 Nov 1994 08:49:37 GMT" << example;
        // The two-digit year 94 is read as 1994.
        QTest::newRow("RFC 850") << "Sunday, 06-Nov-94 08:49:37 GMT" << example;
        // The year 00 is read as 2000, not 1900; 946684800 is the first second of that year.
        QTest::newRow("RFC 850, this century")
            << "Saturday, 01-Jan-00 00:00:00 GMT" << qint64(946684800);
        // This form pads a one-digit day with a second space and has no zone; it is read as UTC.
        QTest::newRow("asctime") << "Sun Nov  6 08:49:37 1994" << example;
        // The 16th is ten days after the 6th, so ten times 86400 seconds are added.
        QTest::newRow("asctime, two-digit day")
            << "Thu Nov 16 08:49:37 1994" << example + 10 * 86400;
        // 2024 is a leap year, so the 29th of February is accepted.
        QTest::newRow("leap day") << "Thu, 29 Feb 2024 00:00:00 GMT" << qint64(1709164800);
        // Unix time has no number for a leap second. 23:59:60 is taken as 23:59:59, one second
        // before 1483228800, the start of 2017.
        QTest::newRow("leap second") << "Sat, 31 Dec 2016 23:59:60 GMT" << qint64(1483228799);
        // A day that the month does not have is refused, not carried over to the 1st of March.
        QTest::newRow("no leap day") << "Wed, 29 Feb 2023 00:00:00 GMT" << qint64(-1);
        // The zone has to be GMT to the letter; UTC is refused although it means the same time.
        QTest::newRow("another zone") << "Sun, 06 Nov 1994 08:49:37 UTC" << qint64(-1);
        // Hour 24 is refused and not read as midnight of the next day.
        QTest::newRow("hour 24") << "Sun, 06 Nov 1994 24:00:00 GMT" << qint64(-1);
        QTest::newRow("lower-case month") << "Sun, 06 nov 1994 08:49:37 GMT" << qint64(-1);
        // The whole text has to be used up, so a valid date with something after it is no date.
        QTest::newRow("trailing text") << "Sun, 06 Nov 1994 08:49:37 GMTx" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
    }

    void httpDates()
    {
        QFETCH(QString, text);
        QFETCH(qint64, seconds);
        const std::optional<std::int64_t> parsed = http::parseHttpDate(text.toStdString());
        // A missing result is mapped to -1, which no valid row uses.
        QCOMPARE(parsed ? qint64(*parsed) : qint64(-1), seconds);
        // Whatever form was read, the formatted date must lead back to the same second. Rows that
        // hold no date have nothing to format.
        if (seconds >= 0)
            QCOMPARE(http::parseHttpDate(http::formatHttpDate(seconds)),
                std::optional<std::int64_t>(seconds));
        QCOMPARE(http::formatHttpDate(784111777), std::string("Sun, 06 Nov 1994 08:49:37 GMT"));
        QCOMPARE(http::formatHttpDate(0), std::string("Thu, 01 Jan 1970 00:00:00 GMT"));
    }

    // The tag changes with every new version of a file and names nothing a client could use.
    void validatorsFollowTheFile()
    {
        QTemporaryDir dir;
        const std::string path = dir.path().toStdString() + "/systems.vyr";
        test::writeTextFile(path, "one");
        // identityAt gives an optional; it may be dereferenced here because the file was written
        // just before.
        const http::FileValidators first = http::validatorsOf(*identityAt(path));
        QVERIFY(first.etag.starts_with('"') && first.etag.ends_with('"'));
        // The search starts after the opening quote, so the next quote found must be the last
        // character: the tag has none inside.
        QCOMPARE(first.etag.find('"', 1), first.etag.size() - 1);
        QCOMPARE(first.size, std::int64_t(3));
        // An unchanged file must keep its tag from one look to the next, or a client could not
        // revalidate its copy.
        QCOMPARE(http::validatorsOf(*identityAt(path)).etag, first.etag);
        // A build renames a new file over it: same size, maybe the same time, another inode.
        test::writeTextFile(path + ".new", "two");
        // The rename puts the new file in place in one step and gives the path another inode, as a
        // build does.
        std::filesystem::rename(path + ".new", path);
        QVERIFY(http::validatorsOf(*identityAt(path)).etag != first.etag);
    }

    // Every header of every kind of answer, from the request alone: the shell sends these bytes.
    void respondHeaders()
    {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        test::writeTextFile(folder + "/systems.json", "[1,2]");
        test::writeTextFile(folder + "/empty.vyr", "");
        std::filesystem::create_directory(folder + "/alpha");
        // Access and modification time are both set to the date below. That makes Last-Modified a
        // constant and puts the change long before the answer; a file modified in the current
        // second would get 200 in the row "revalidated by date", not 304.
        const timespec times[2] = { { 784111777, 0 }, { 784111777, 0 } };
        QCOMPARE(::utimensat(AT_FDCWD, (folder + "/systems.json").c_str(), times, 0), 0);
        // Read after the time has been set, so that a tag which depends on it is the one the
        // server will send.
        const std::string etag = http::validatorsOf(*identityAt(folder + "/systems.json")).etag;
        const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
        // The headers that 200, 206 and 304 have in common for this file. A 304 needs them too, so
        // that the client can refresh what it stored.
        const std::string fileHeaders
            = "ETag: " + etag + "\r\nLast-Modified: " + date + "\r\nCache-Control: no-cache\r\n";
        const std::string json = "Content-Type: application/json; charset=utf-8\r\n";

        // One request and the exact answer. The defaults stand for the usual case: no body, no
        // part of a file, connection kept, no event stream.
        struct Row
        {
            const char *name;
            http::Request request;
            // The full head up to the empty line that ends it.
            std::string head;
            std::string body = {};
            std::int64_t fileOffset = 0;
            std::int64_t fileLength = 0;
            bool keepAlive = true;
            bool eventStream = false;
            // How many event clients are connected already, as respond is told by its caller.
            size_t eventClients = 0;
        };
        // The version is written as two digits, 11 for HTTP/1.1 and 10 for HTTP/1.0. The request
        // keeps views of the target and method, so these must outlive it; the rows pass literals.
        const auto get = [](std::string_view target, std::string_view method = "GET",
                             unsigned version = 11, bool keepAlive = true) {
            http::Request request;
            request.method = method;
            request.target = target;
            request.version = version;
            request.keepAlive = keepAlive;
            request.hosts = { "localhost:9090" };
            return request;
        };
        // A request for systems.json with one conditional header. The value is kept as a view, so
        // etag and date have to live as long as the rows.
        const auto conditional
            = [&get](std::optional<std::string_view> http::ConditionalHeaders::*field,
                  std::string_view value) {
                  http::Request request = get("/systems.json");
                  request.conditional.*field = value;
                  return request;
              };
        // The file exists and could be sent, but the Host is checked as well and leads to 403.
        http::Request foreign = get("/systems.json");
        foreign.hosts = { "evil.example" };
        // HTTP/1.0 clients may leave Host out and close after the answer by default, so this
        // request is answered, and without a Connection header.
        http::Request noHost = get("/systems.json", "GET", 10, false);
        noHost.hosts.clear();
        // Texts that contain the folder differ in length from run to run, so the rows take
        // Content-Length from size() instead of a fixed number.
        const std::string notFound = "File not found: " + folder + "/missing";
        const std::string forbidden
            = "Forbidden: this server answers only requests for localhost, 127.0.0.1 or [::1]";
        const std::string rangeText
            = "Range not satisfiable: " + folder + "/systems.json has 5 bytes";
        // The limit is 64. With 63 clients connected one more is let in, as the row with dot
        // segments shows; with 64 the answer is 503 and names a time to retry.
        const std::string tooMany = "Too many build event clients: 64 are connected already";
        // A stream has no known length, so there is no Content-Length and the closed connection
        // marks its end. X-Accel-Buffering asks a proxy to pass events on at once instead of
        // collecting them.
        const std::string eventHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                      "X-Accel-Buffering: no\r\nCache-Control: no-store\r\n"
                                      "Connection: close\r\n\r\n";
        // A Connection header appears where the wish differs from the version's default: "close"
        // in 1.1, "keep-alive" in 1.0. HEAD repeats the Content-Length of GET but has neither body
        // nor file part. Lengths are bytes, so the folder sign in the listing counts as four of
        // its 79. The range 1-2 gives offset 1 and length 2, and the part past the end, from byte
        // 5 of 5, gets 416.
        const Row rows[] = {
            { "file", get("/systems.json"),
                "HTTP/1.1 200 OK\r\n" + json + "Content-Length: 5\r\nAccept-Ranges: bytes\r\n"
                    + fileHeaders + "\r\n",
                {}, 0, 5 },
            { "file, HEAD: the length of a GET, no body", get("/systems.json", "HEAD"),
                "HTTP/1.1 200 OK\r\n" + json + "Content-Length: 5\r\nAccept-Ranges: bytes\r\n"
                    + fileHeaders + "\r\n" },
            { "file, 1.1 closed", get("/systems.json", "GET", 11, false),
                "HTTP/1.1 200 OK\r\n" + json + "Content-Length: 5\r\nAccept-Ranges: bytes\r\n"
                    + fileHeaders + "Connection: close\r\n\r\n",
                {}, 0, 5, false },
            { "file, 1.0 kept alive", get("/systems.json", "GET", 10, true),
                "HTTP/1.0 200 OK\r\n" + json + "Content-Length: 5\r\nAccept-Ranges: bytes\r\n"
                    + fileHeaders + "Connection: keep-alive\r\n\r\n",
                {}, 0, 5 },
            { "file, 1.0 without Host", noHost,
                "HTTP/1.0 200 OK\r\n" + json + "Content-Length: 5\r\nAccept-Ranges: bytes\r\n"
                    + fileHeaders + "\r\n",
                {}, 0, 5, false },
            { "empty file", get("/empty.vyr"),
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                "0\r\nAccept-Ranges: bytes\r\nETag: "
                    + http::validatorsOf(*identityAt(folder + "/empty.vyr")).etag
                    + "\r\nLast-Modified: "
                    + http::formatHttpDate(
                        http::validatorsOf(*identityAt(folder + "/empty.vyr")).modifiedSeconds)
                    + "\r\nCache-Control: no-cache\r\n\r\n" },
            { "revalidated by tag", conditional(&http::ConditionalHeaders::ifNoneMatch, etag),
                "HTTP/1.1 304 Not Modified\r\n" + fileHeaders + "\r\n" },
            { "revalidated by date", conditional(&http::ConditionalHeaders::ifModifiedSince, date),
                "HTTP/1.1 304 Not Modified\r\n" + fileHeaders + "\r\n" },
            { "a range", conditional(&http::ConditionalHeaders::range, "bytes=1-2"),
                "HTTP/1.1 206 Partial Content\r\n" + json
                    + "Content-Length: 2\r\nContent-Range: bytes 1-2/5\r\nAccept-Ranges: bytes\r\n"
                    + fileHeaders + "\r\n",
                {}, 1, 2 },
            { "a range past the end", conditional(&http::ConditionalHeaders::range, "bytes=5-"),
                "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: "
                    + std::to_string(rangeText.size())
                    + "\r\nContent-Range: bytes */5\r\nCache-Control: no-store\r\n\r\n",
                rangeText },
            { "a precondition that fails", conditional(&http::ConditionalHeaders::ifMatch, "\"x\""),
                "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n"
                "Cache-Control: no-store\r\n\r\n" },
            { "listing", get("/alpha"),
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                "79\r\nCache-Control: no-store\r\n\r\n",
                "<html><body><h3>📁 Directory listing for /alpha</h3><ul>\n</ul></body></html>\n" },
            { "not found", get("/missing"),
                "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: "
                    + std::to_string(notFound.size()) + "\r\nCache-Control: no-store\r\n\r\n",
                notFound },
            { "not found, HEAD", get("/missing", "HEAD"),
                "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: "
                    + std::to_string(notFound.size()) + "\r\nCache-Control: no-store\r\n\r\n" },
            { "foreign host", foreign,
                "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: "
                    + std::to_string(forbidden.size()) + "\r\nCache-Control: no-store\r\n\r\n",
                forbidden },
            { "event stream", get("/.vyrkeep/events?x"), eventHead, {}, 0, 0, false, true },
            { "event stream through dot segments", get("/alpha/../.vyrkeep/./events"), eventHead,
                {}, 0, 0, false, true, 63 },
            { "event stream, HEAD", get("/.vyrkeep/events", "HEAD"), eventHead, {}, 0, 0, false },
            { "event stream, one client too many", get("/.vyrkeep/events"),
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: "
                    + std::to_string(tooMany.size())
                    + "\r\nCache-Control: no-store\r\nRetry-After: 15\r\n\r\n",
                tooMany, 0, 0, true, false, 64 },
        };
        for (const Row &row : rows) {
            // The number of clients is an argument, so the limit can be tested without opening
            // connections.
            const http::Answer answer = http::respond(folder, row.request, row.eventClients);
            const QByteArray what = QByteArray("row: ") + row.name;
            // The comparison is by bytes, so the order of the headers is fixed too. A change there
            // has to be made in the rows as well.
            QVERIFY2(http::responseHead(answer, row.request.version) == row.head,
                what + "\n"
                    + QByteArray::fromStdString(http::responseHead(answer, row.request.version)));
            QVERIFY2(
                answer.body == row.body, what + " body " + QByteArray::fromStdString(answer.body));
            // Offset and length tell the sender which part of the open file follows the head.
            QVERIFY2(answer.fileOffset == row.fileOffset && answer.fileLength == row.fileLength,
                what + " file part");
            // A file is open exactly when bytes of it are to be sent.
            QVERIFY2((answer.file.get() >= 0) == (row.fileLength > 0), what + " file open");
            // The answer can overrule the request: the event stream rows ask to keep the
            // connection and get false.
            QVERIFY2(answer.keepAlive == row.keepAlive, what + " keep-alive");
            // True for GET alone: a HEAD request for the event path gets the same head, but must
            // not be counted or kept as a client.
            QVERIFY2(answer.eventStream == row.eventStream, what + " event stream");
        }
        // For errors that arise without a complete request, so there is no keep-alive wish to
        // follow, and the connection is closed. The body has 25 bytes.
        QCOMPARE(http::responseHead(http::errorAnswer(431, "Request headers too large"), 11),
            std::string("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\nContent-Length: 25\r\nCache-Control: no-store\r\n"
                        "Connection: close\r\n\r\n"));
    }

    // A folder that holds ".vyrkeep" of its own serves it: the event stream hides no content.
    void eventPathNeverShadowsContent()
    {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        test::writeTextFile(folder + "/.vyrkeep/events", "mine");
        // Just the target is set. Without a Host the request passes the host check, as in the
        // first row of hostCheck.
        http::Request request;
        request.target = "/.vyrkeep/events";
        const http::Answer answer = http::respond(folder, request);
        QCOMPARE(answer.status, 200);
        QVERIFY(!answer.eventStream);
        QCOMPARE(answer.contentType, std::string("text/plain; charset=utf-8"));
        // The four bytes of "mine": the file itself is answered, not the stream.
        QCOMPARE(answer.fileLength, std::int64_t(4));
        // The folder has to go before a file can take its name. Now ".vyrkeep" exists but "events"
        // below it cannot, and the answer is 404: the name alone, even as a file, is enough to
        // make the path ordinary content.
        std::filesystem::remove_all(folder + "/.vyrkeep");
        test::writeTextFile(folder + "/.vyrkeep", "");
        QCOMPARE(http::respond(folder, request).status, 404);
    }

    // Where a failed build's error points: the GCC form anywhere in the text, or the JSON
    // reader's "line L, column C".
    void errorLocation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("location"); // empty: none
        // The text after the place is dropped; path, line and column remain.
        QTest::newRow("GCC form first") << "/in/alpha/system.vyr.json:3:7: error: unexpected '}'"
                                        << "/in/alpha/system.vyr.json:3:7";
        // The path holds a space, so splitting at spaces would cut it. It starts at the slash
        // after "cannot pack" and runs to the numbers.
        QTest::newRow("GCC form after an operation")
            << "cannot pack /in/my systems/a.json:12:1: values nested too deep"
            << "/in/my systems/a.json:12:1";
        // The numbers may end the text, and the path need not start with a slash.
        QTest::newRow("GCC form, relative, at the end") << "alpha/x.json:1:2"
                                                        << "alpha/x.json:1:2";
        // This reader puts the place in words after the path. It is brought into the same path,
        // line and column as the GCC form.
        QTest::newRow("JSON reader form")
            << "cannot read /in/alpha/resources/x.json: line 3, column 7: unexpected '}'"
            << "/in/alpha/resources/x.json:3:7";
        QTest::newRow("no place") << "cannot write /out/systems.json: No space left on device"
                                  << "";
        // A time also has numbers between colons, but no file path stands before them.
        QTest::newRow("a time is no place") << "at 12:30:15 the disk was full"
                                            << "";
        // Lines and columns count from 1, so a zero cannot come from a real place.
        QTest::newRow("line 0 is no place") << "/a.json:0:0: error"
                                            << "";
        // The number does not fit an int. The result is no place at all, not one with a wrapped
        // line number.
        QTest::newRow("digits beyond an int") << "/a.json:99999999999:1: error"
                                              << "";
    }

    void errorLocation()
    {
        QFETCH(QString, text);
        QFETCH(QString, location);
        // The vyr:: is needed because the bare name would find this slot.
        const std::optional<ErrorLocation> found = vyr::errorLocation(text.toStdString());
        // Brings the parts back into one text for comparing; no result becomes an empty string, as
        // in the rows.
        const QString shown = found ? QString::fromStdString(found->path) + u':'
                + QString::number(found->line) + u':' + QString::number(found->column)
                                    : QString();
        QCOMPARE(shown, location);
    }

    void buildEventData()
    {
        QCOMPARE(vyr::buildEventData({ 7, true, { "systems.vyr", "alpha/résumé.vyr" }, {} }),
            std::string("{\"build\":7,\"status\":\"ok\",\"changed\":[\"systems.vyr\",\"alpha/"
                        "résumé.vyr\"]}"));
        // The place found in the message is given as one text and in parts, and "text" keeps the
        // message whole. Its line break has to be escaped: a raw one would end the data line of
        // the event stream in the middle of the JSON.
        QCOMPARE(vyr::buildEventData({ 8, false, {}, "/in/a b.json:3:7: error: \"x\"\nmore" }),
            std::string(
                "{\"build\":8,\"status\":\"failed\",\"changed\":[],\"error\":{\"location\":"
                "\"/in/a b.json:3:7\",\"path\":\"/in/a b.json\",\"line\":3,\"column\":7,\"text\":"
                "\"/in/a b.json:3:7: error: \\\"x\\\"\\nmore\"}}"));
        // FF is not valid UTF-8 and JSON has to be, so the replacement character takes its place.
        // "disk full" names no place, so the error has its text alone.
        QCOMPARE(vyr::buildEventData({ 9, false, { "bad\xff" }, "disk full" }),
            std::string("{\"build\":9,\"status\":\"failed\",\"changed\":[\"bad�\"],\"error\":{"
                        "\"text\":\"disk full\"}}"));
    }

    // A reconnecting client gets what it missed; one that comes from another run of the tool,
    // or missed more than is kept, gets all that is kept.
    void eventHistoryReplay()
    {
        // Ids start with "run", and at most three events are kept.
        BuildEventHistory history("run", 3);
        // add returns the event as sent to clients: the id line, the data line, and the empty line
        // that ends an event.
        QCOMPARE(history.add({ 1, true, {}, {} }),
            std::string("id: run-1\ndata: {\"build\":1,\"status\":\"ok\",\"changed\":[]}\n\n"));
        // After build 5 the history holds 3, 4 and 5; 1 and 2 have been pushed out.
        for (int build = 2; build <= 5; ++build)
            history.add({ build, true, {}, {} });
        // Cuts the id out of each event: "id: " has four characters, so for "id: run-3" the line
        // ends at index 9 and the 9 - 4 = 5 characters from index 4 are "run-3".
        const auto ids = [&history](std::optional<std::string_view> lastEventId) {
            QStringList found;
            for (const std::string &wire : history.replay(lastEventId))
                found << QString::fromStdString(wire.substr(4, wire.find('\n') - 4));
            return found.join(u' ');
        };
        // No id means a first connection: nothing was missed, so nothing is replayed.
        QCOMPARE(ids(std::nullopt), QString());
        // The client already has the newest event.
        QCOMPARE(ids("run-5"), QString());
        QCOMPARE(ids("run-4"), u"run-5"_s);
        // The event after run-2 is run-3, the oldest one kept, so this client still gets exactly
        // what it missed.
        QCOMPARE(ids("run-2"), u"run-3 run-4 run-5"_s);
        // This client also missed run-2, which is gone. It gets the three events that are left.
        QCOMPARE(ids("run-1"), u"run-3 run-4 run-5"_s);
        // The number would fit, but the name belongs to another run, whose builds say nothing
        // about this one.
        QCOMPARE(ids("other-4"), u"run-3 run-4 run-5"_s);
        // An id without a number, with something after it, or empty is treated like one from
        // another run. An empty id thus differs from none, which replays nothing.
        QCOMPARE(ids("run-"), u"run-3 run-4 run-5"_s);
        QCOMPARE(ids("run-4x"), u"run-3 run-4 run-5"_s);
        QCOMPARE(ids(""), u"run-3 run-4 run-5"_s);
    }

    // One line per build, at the phone's first fetch of the catalogue; none while nothing
    // fetches, none for a browser, and the state for the device line.
    void fetchLine()
    {
        using namespace std::chrono_literals;
        // The times are passed in, so the test needs no waiting and the delays are exact: 1249 ms
        // after the build is written as 1.2 s.
        const FetchTracker::Clock::time_point t0 {};
        FetchTracker tracker;
        // Before the first build there is no state to show, so the suffix is empty.
        QCOMPARE(fetchStateSuffix(tracker.state()), std::string());
        // Before any build, nothing is waited for.
        QCOMPARE(tracker.answered("systems.vyr", 200, "okhttp/4.12.0", t0), std::nullopt);
        // Of the five paths the two catalogue files, systems.vyr and systems.json, are not counted
        // as changed files. That leaves the "then 3 changed files" of the line below.
        tracker.buildReady(
            1, { "systems.vyr", "systems.json", "a/x.vyr", "a/y.vyr", "b/z.vyr" }, t0);
        QCOMPARE(
            fetchStateSuffix(tracker.state()), std::string(" · has not fetched the latest build"));
        // A browser, a miss, a failed range, a changed file: not the fetch of the build.
        QCOMPARE(tracker.answered("systems.vyr", 200, "Mozilla/5.0 (X11; Linux x86_64)", t0 + 1s),
            std::nullopt);
        QCOMPARE(tracker.answered("systems.vyr", 404, "okhttp/4.12.0", t0 + 1s), std::nullopt);
        QCOMPARE(tracker.answered("systems.vyr", 416, "okhttp/4.12.0", t0 + 1s), std::nullopt);
        QCOMPARE(tracker.answered("a/x.vyr", 200, "okhttp/4.12.0", t0 + 1s), std::nullopt);
        // The catalogue is the file at the top of the folder; the same name deeper down is not it.
        QCOMPARE(tracker.answered("a/systems.vyr", 200, "okhttp/4.12.0", t0 + 1s), std::nullopt);
        // The catalogue revalidated: 304 counts.
        QCOMPARE(tracker.answered("systems.vyr", 304, "okhttp/4.12.0", t0 + 1249ms),
            std::optional<std::string>("📲 The new build was fetched 1.2 s after it was ready "
                                       "(systems.vyr, then 3 changed files) by okhttp/4.12.0"));
        // The fetch changes the state as well as giving the line.
        QCOMPARE(fetchStateSuffix(tracker.state()), std::string(" · has the latest build"));
        // At most one line per build.
        QCOMPARE(tracker.answered("systems.json", 200, "okhttp/4.12.0", t0 + 2s), std::nullopt);

        // A build nobody fetches writes nothing; the next is fetched by a client that names
        // itself with bytes a terminal would act on.
        tracker.buildReady(2, { "b/z.vyr" }, t0 + 20s);
        // Build 3 takes the place of build 2 while nobody has fetched that one. The next delay
        // counts from here, which is why it is 0.0 s and not 10.0 s.
        tracker.buildReady(3, { "b/z.vyr" }, t0 + 30s);
        // The latest build is 3 and the last one fetched is 1; the skipped build 2 leaves no
        // trace.
        QCOMPARE(tracker.state(), (FetchState { 3, 1 }));
        // A partial answer, 206, counts as a fetch too. The escape character in the client's name
        // becomes "?", and the space at its end is dropped.
        QCOMPARE(tracker.answered("systems.json", 206,
                     "Dalvik/2.1.0 (Linux; U; Android 14; Pixel 7 \x1b[2J) ", t0 + 30s),
            std::optional<std::string>("📲 The new build was fetched 0.0 s after it was ready "
                                       "(systems.json, then 1 changed file) by Dalvik/2.1.0 "
                                       "(Linux; U; Android 14; Pixel 7 ?[2J)"));
        // A build that changed nothing but the catalogue; a client that names none.
        tracker.buildReady(4, { "systems.vyr" }, t0 + 40s);
        // 40.5 - 40 gives 0.5 s. With an empty client name the " by" is left out, and with the
        // catalogue as the sole change so is the count of files.
        QCOMPARE(tracker.answered("systems.vyr", 200, "", t0 + 40500ms),
            std::optional<std::string>(
                "📲 The new build was fetched 0.5 s after it was ready (systems.vyr)"));
        // An empty list of changes reads the same as one that holds just the catalogue.
        tracker.buildReady(5, {}, t0 + 41s);
        // A long client name is cut to 100 characters and an ellipsis shows the cut.
        QCOMPARE(tracker.answered("systems.vyr", 200, std::string(150, 'a'), t0 + 42s),
            std::optional<std::string>("📲 The new build was fetched 1.0 s after it was ready "
                                       "(systems.vyr) by "
                + std::string(100, 'a') + "…"));
        // Build 5 is both the latest and the last one fetched, so nothing is outstanding.
        QCOMPARE(tracker.state(), (FetchState { 5, 5 }));
    }

    // Every Host value of a request, in order; answered only without Host or with one that
    // names the loopback.
    void hostCheck_data()
    {
        QTest::addColumn<QByteArrayList>("hosts");
        QTest::addColumn<bool>("answered");
        // HTTP/1.0 has no duty to send Host, so its absence is accepted.
        QTest::newRow("no Host (HTTP/1.0)") << QByteArrayList {} << true;
        // Case does not matter in host names, one dot at the end is the full form of a name, and
        // the port may be left empty after its colon. The port's value is not compared with the
        // server's own.
        for (const char *host : { "localhost", "localhost:9090", "LocalHost", "LOCALHOST:1",
                 "localhost.", "localhost.:9090", "127.0.0.1", "127.0.0.1:9090", "[::1]",
                 "[::1]:9090", "localhost:" })
            QTest::newRow(host) << QByteArrayList { host } << true;
        // The comparison is with exact spellings. A name that merely starts with "localhost" is
        // another name, and other ways to write a loopback address, such as 127.1, the single
        // number 2130706433 or the long IPv6 form, are refused too. An empty Host is not the same
        // as none.
        for (const char *host : { "evil.example.com:9090", "127.0.0.1.evil.example",
                 "localhost:9090@evil", "evil@localhost", "localhost.evil.example", "[::2]",
                 "[::ffff:127.0.0.1]", "[0:0:0:0:0:0:0:1]", "::1", "[::1", "[::1]x", "[::1]:x", "",
                 ":9090", "localhost:90a", "localhost:-1", "localhost..", "127.0.0.2", "127.1",
                 "2130706433", "0.0.0.0", "localhost/", "local host" })
            QTest::newRow(qPrintable(u"refused: "_s + QString::fromLatin1(host)))
                << QByteArrayList { host } << false;
        // A request may have one Host line. Two are refused even if both would pass alone.
        QTest::newRow("two loopback Hosts") << QByteArrayList { "localhost", "localhost" } << false;
        QTest::newRow("loopback, then another")
            << QByteArrayList { "localhost", "evil.example.com" } << false;
    }

    void hostCheck()
    {
        QFETCH(QByteArrayList, hosts);
        QFETCH(bool, answered);
        // The views point into the byte arrays of hosts, which live until the slot ends.
        std::vector<std::string_view> values;
        for (const QByteArray &host : hosts)
            values.emplace_back(host.constData(), size_t(host.size()));
        const std::optional<http::Answer> refusal = http::refuseForeignHost(values);
        QCOMPARE(!refusal, answered);
        // isLoopbackHost judges a single value. With two values it could accept the first while
        // the request as a whole is refused, so the results are compared for one value alone.
        if (values.size() == 1)
            QCOMPARE(http::isLoopbackHost(values.front()), answered);
        if (refusal) {
            QCOMPARE(refusal->status, 403);
            QCOMPARE(refusal->contentType, std::string("text/plain; charset=utf-8"));
            QCOMPARE(refusal->body,
                std::string("Forbidden: this server answers only requests for localhost, "
                            "127.0.0.1 or [::1]"));
            // The refusal has to come without an open file.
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
        // The length 10 is given because the text holds a zero byte, at which a C string would
        // end. The literal is split before "b", since \x00b would be read as one escape. Unlike
        // text from the phone, the bytes are shown by their hex value.
        QTest::newRow("control characters") << QByteArrayList { QByteArray("a\x1b[2J\r\n\x7f\x00"
                                                                           "b",
            10) } << "a\\x1B[2J\\x0D\\x0A\\x7F\\x00b";
        // Bytes outside ASCII are shown one by one, so "é" takes two escapes.
        QTest::newRow("non-ASCII") << QByteArrayList { "\xc3\xa9vil" } << "\\xC3\\xA9vil";
        // All values are named, joined by a comma, because the second one may be the reason for
        // the refusal.
        QTest::newRow("two Hosts") << QByteArrayList { "localhost", "evil" } << "localhost, evil";
        // After 200 characters the name is cut and three dots are added, so a client cannot fill
        // the console with one line.
        QTest::newRow("long") << QByteArrayList { QByteArray(300, 'a') }
                              << QString(200, u'a') + u"..."_s;
    }

    void refusedHostLine()
    {
        QFETCH(QByteArrayList, hosts);
        QFETCH(QString, shown);
        std::vector<std::string_view> values;
        // The size is passed on explicitly, so a zero byte within a host does not shorten it.
        for (const QByteArray &host : hosts)
            values.emplace_back(host.constData(), size_t(host.size()));
        QCOMPARE(QString::fromStdString(http::refusedHostLine(values)),
            u"⚠️ Refused a request for host \""_s + shown
                + u"\": only localhost, 127.0.0.1 and [::1] are served"_s);
    }

    void unlistableFolderConcernsThatRequestOnly()
    {
        // The permissions set below do not stop root, so the failure could not be produced.
        if (::geteuid() == 0)
            QSKIP("root can list any folder");
        QTemporaryDir dir;
        const std::string locked = dir.path().toStdString() + "/locked";
        std::filesystem::create_directory(locked);
        // The folder is empty, so the temporary folder can still be removed at the end: deleting
        // it takes rights on its parent, not on itself.
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        // The folder exists, so the answer is 500 with the system's reason and not 404. It comes
        // back as an ordinary Answer, which leaves the server free to go on with other requests.
        const http::Answer answer = http::answerRequest(dir.path().toStdString(), "/locked");
        QCOMPARE(answer.status, 500);
        QCOMPARE(
            answer.body, "cannot list " + dir.path().toStdString() + "/locked: Permission denied");
    }
};

// Runs the slots under a QCoreApplication, without a display. The .moc include below brings in the
// code generated for the class, which is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestLocalServerHttp)
#include "test_local_server_http.moc"
