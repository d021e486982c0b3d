/*
 * Turns one parsed request into a complete answer value, reading the file system along the way.
 * respond() is the main path: it checks the Host values, then chooses the build event stream or
 * lets answerRequest() map the target to a file, a listing page or an error text. For a file,
 * decideFileAnswer() then settles status, byte part and validators from the identity taken when
 * the file was opened, so headers and content describe the same file. The answer owns the open
 * descriptor until the caller has streamed it, and responseHead() turns status and headers into
 * text. The functions keep no state of their own between calls.
 */
#include "local_server_http.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform.h"
#include "platform_text.h"

namespace vyr::http {

namespace {

constexpr char upperHex[] = "0123456789ABCDEF";

// Plain ASCII ranges instead of std::isalnum, so the locale has no say and bytes from 0x80 up
// never count as letters.
bool isAlphaNumeric(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUnreserved(unsigned char c)
{
    return isAlphaNumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// pchar of RFC 3986 without "%" (sub-delims, ":", "@") plus the segment separator.
bool mayStandInPath(unsigned char c)
{
    // strchr also finds the terminating NUL of its string, so without the test for 0 a NUL byte
    // would pass as a path character.
    return isUnreserved(c) || (c != 0 && std::strchr("!$&'()*+,;=:@/", c) != nullptr);
}

// Writes the high half, then the low half: 0x2F gives 2 and 15, hence "%2F". The parameter is
// unsigned because a negative char would index before the table.
void appendEscape(std::string &out, unsigned char c)
{
    out += '%';
    out += upperHex[c >> 4];
    out += upperHex[c & 15];
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input)
{
    // Whole segments move from input to output, and ".." takes the last one back. For "/a/b/../c"
    // the output grows to "/a/b", shrinks to "/a" and ends as "/a/c".
    std::string output;
    while (!input.empty()) {
        if (input.substr(0, 3) == "../")
            input.remove_prefix(3);
        else if (input.substr(0, 2) == "./")
            input.remove_prefix(2);
        else if (input.substr(0, 3) == "/./")
            input.remove_prefix(2);
        else if (input == "/.")
            input = "/";
        else if (input.substr(0, 4) == "/../" || input == "/..") {
            // Dropping three characters of "/../x" leaves "/x", whose slash starts the next
            // segment; a final "/.." becomes "/". With the output already empty nothing is erased,
            // so ".." cannot climb above the root.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..")
            input = {};
        else {
            // The search starts at 1 to step over the segment's own leading slash. For "//a" this
            // moves a single "/", so empty segments are kept.
            size_t end = input.find('/', 1);
            if (end == std::string_view::npos)
                end = input.size();
            output.append(input.substr(0, end));
            input.remove_prefix(end);
        }
    }
    return output;
}

std::string percentDecode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure both digits exist before they are read; an incomplete escape such
        // as "%4" at the end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0
            && hexDigitValue(text[i + 2]) >= 0) {
            decoded
                += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            // Skipping both digits keeps this a single pass: "%252e" becomes "%2e" and is not
            // decoded again.
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Works on decoded text, where new separators can appear: "..%2Fx" is one segment to
// removeDotSegments(), but decodes to "../x" and is caught here.
bool hasDotDotSegment(std::string_view path)
{
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        // The last segment, which has no slash after it, is compared before the loop ends, so
        // "a/.." is found as well.
        if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..")
            return true;
        if (end == std::string_view::npos)
            return false;
        start = end + 1;
    }
}

std::string_view targetPath(std::string_view target)
{
    if (target.empty())
        return {};
    if (target.front() != '/') {
        // Absolute form ("http://host/path"): the path starts after the authority.
        const size_t scheme = target.find("://");
        if (scheme == std::string_view::npos)
            return {};
        const size_t path = target.find_first_of("/?#", scheme + 3);
        if (path == std::string_view::npos || target[path] != '/')
            return "/";
        target.remove_prefix(path);
    }
    // With no query or fragment the search gives npos and substr() keeps the whole rest. The
    // result holds at least the leading "/".
    return target.substr(0, target.find_first_of("?#"));
}

Answer textAnswer(int status, std::string contentType, std::string body)
{
    Answer answer;
    answer.status = status;
    answer.contentType = std::move(contentType);
    answer.body = std::move(body);
    return answer;
}

Answer plainText(int status, std::string body)
{
    return textAnswer(status, "text/plain; charset=utf-8", std::move(body));
}

Answer notFound(const std::string &lookedUpPath)
{
    return plainText(404, "File not found: " + lookedUpPath);
}

// `lowerCase` has to be lower case already, since only `text` is folded. Comparing the sizes first
// keeps std::equal from reading past the shorter view.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase)
{
    return text.size() == lowerCase.size()
        && std::equal(text.begin(), text.end(), lowerCase.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

std::string_view reasonPhrase(int status)
{
    // A status without a case here still gives a well-formed status line, with "Unknown" as its
    // phrase.
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Content Too Large";
    case 416:
        return "Range Not Satisfiable";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

// The event stream's path is answered as such only while the served folder has no entry of
// that name: the server's own path never hides content.
bool isEventStreamRequest(const std::string &folder, std::string_view target)
{
    // Comparing the normalised path lets "/.vyrkeep/%65vents" or an added query match too. The
    // file system is asked only after the path has matched.
    return normalizeRequestPath(target) == eventStreamPath && isMissing(folder + "/.vyrkeep");
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A file answer: its status, the part of the file sent and its headers from the type to the
// validators, from the request's conditions and the opened file; the Cache-Control it takes.
std::string_view decideFileAnswer(
    Answer &answer, const ConditionalHeaders &conditions, Headers &headers)
{
    FileValidators validators = validatorsOf(answer.fileIdentity);
    validators.answeredAtSeconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                                       .count();
    const ContentDecision decision = decideContent(conditions, validators);
    answer.status = decision.status;
    switch (decision.status) {
    case 200:
    case 206:
        headers.emplace_back("Content-Type", answer.contentType);
        headers.emplace_back("Content-Length", std::to_string(decision.length));
        if (decision.status == 206)
            headers.emplace_back("Content-Range", decision.contentRange);
        headers.emplace_back("Accept-Ranges", "bytes");
        // Only 200 and 206 set a length. For the other statuses it stays 0, which makes respond()
        // close the file unsent.
        answer.fileOffset = decision.offset;
        answer.fileLength = decision.length;
        break;
    case 416:
        answer.contentType = "text/plain; charset=utf-8";
        // This text goes out in place of the file, so its own size is the Content-Length, while
        // the file's size appears in the message.
        answer.body = "Range not satisfiable: " + answer.filePath + " has "
            + std::to_string(validators.size) + " bytes";
        headers.emplace_back("Content-Type", answer.contentType);
        headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
        headers.emplace_back("Content-Range", decision.contentRange);
        // Returning here leaves out ETag and Last-Modified, which are added below for 200, 206 and
        // 304.
        return "no-store";
    case 412:
        headers.emplace_back("Content-Length", "0");
        return "no-store";
    default: // 304: no body, the validators alone
        break;
    }
    headers.emplace_back("ETag", validators.etag);
    headers.emplace_back("Last-Modified", formatHttpDate(validators.modifiedSeconds));
    // Every use revalidates: never a stale copy, never an unchanged file again.
    return "no-cache";
}

} // namespace

// A result that is not empty begins with "/": the path does, and removing dot segments keeps it.
// decodeRelativePath() relies on this when it drops the first character.
std::string normalizeRequestPath(std::string_view target)
{
    const std::string_view path = targetPath(target);
    if (path.empty())
        return {};
    std::string encoded;
    encoded.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c == '%' && i + 2 < path.size() && hexDigitValue(path[i + 1]) >= 0
            && hexDigitValue(path[i + 2]) >= 0) {
            const auto escaped = static_cast<unsigned char>(
                hexDigitValue(path[i + 1]) * 16 + hexDigitValue(path[i + 2]));
            // "%7e" becomes "~", but "%2f" stays an escape as "%2F": decoding it here would turn a
            // character of a name into a separator.
            if (isUnreserved(escaped))
                encoded += static_cast<char>(escaped);
            else
                appendEscape(encoded, escaped);
            i += 2;
        } else if (mayStandInPath(c)) {
            encoded += static_cast<char>(c);
        } else {
            // A space, quotes, "<", ">", a backslash, a stray "%", control and non-ASCII bytes.
            appendEscape(encoded, c);
        }
    }
    // Dot segments go last, once escaped dots are decoded: "/a/%2E%2E/b" has become "/a/../b" by
    // now and ends as "/b". In the other order the ".." would survive.
    return removeDotSegments(encoded);
}

std::optional<std::string> decodeRelativePath(std::string_view requestPath)
{
    if (requestPath.empty())
        return std::nullopt;
    // The path "/" gives an empty string, which is a valid result and stands for the served folder
    // itself.
    std::string relative = percentDecode(requestPath.substr(1));
    // The checks need the decoded bytes, as escapes can hide all three cases. A NUL would end the
    // path early in the system call, so another file than the one named would be opened.
    if (!isValidUtf8(relative) || relative.find('\0') != std::string::npos
        || hasDotDotSegment(relative))
        return std::nullopt;
    return relative;
}

std::string getContentType(std::string_view path)
{
    // Suffixes are compared with their case, so "A.JSON" is plain text, as is anything else not
    // listed here, HTML included.
    if (path.ends_with(".json"))
        return "application/json; charset=utf-8";
    if (path.ends_with(".vyr") || path.ends_with(".gzip"))
        return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

std::string percentEncodeName(std::string_view name)
{
    std::string encoded;
    for (char byte : name) {
        const auto c = static_cast<unsigned char>(byte);
        // Stricter than the path rule: "&", "<", ">" and the double quote become escapes, so the
        // listing page can put the name into both the link and the text without HTML escaping.
        if (isAlphaNumeric(c) || (c != 0 && std::strchr("-_.!~*'()", c) != nullptr))
            encoded += byte;
        else
            appendEscape(encoded, c);
    }
    return encoded;
}

std::string buildListingPage(std::string_view requestPath, const std::string &folderPath)
{
    // Opened before any text is built: a folder that cannot be listed throws here, and
    // answerRequest() turns that into a 500.
    FolderReader folder(folderPath);
    std::string page = "<html><body><h3>📁 Directory listing for ";
    page.append(requestPath);
    page += "</h3><ul>\n";
    const bool endsWithSlash = !requestPath.empty() && requestPath.back() == '/';
    while (const std::optional<FolderEntry> entry = folder.next()) {
        // What a build has not put in place is no output.
        if (isTemporaryName(entry->name))
            continue;
        const bool isFolder = entry->kind == EntryKind::folder;
        const std::string shown = percentEncodeName(entry->name);
        // Links carry the full request path, so they work whether or not the page's address ends
        // in a slash: "/sub" and "/sub/" both give "/sub/a.txt" for the entry "a.txt".
        std::string link(requestPath);
        if (!endsWithSlash)
            link += '/';
        link += shown;
        if (isFolder)
            link += '/';
        page += "<li><a href=\"" + link + "\">" + (isFolder ? "📁 " : "📄 ") + shown + "</a></li>\n";
    }
    page += "</ul></body></html>\n";
    return page;
}

Answer answerRequest(const std::string &folder, std::string_view target)
{
    const std::string requestPath = normalizeRequestPath(target);
    if (requestPath.empty())
        return plainText(400, "Bad request target");
    const std::optional<std::string> relative = decodeRelativePath(requestPath);
    if (!relative) {
        // Invalid UTF-8 or a NUL cannot be shown as text: the path is named still encoded.
        const std::string decoded = percentDecode(requestPath.substr(1));
        // A path refused for its ".." segment alone is still readable text and is shown decoded.
        const bool showable = isValidUtf8(decoded) && decoded.find('\0') == std::string::npos;
        return notFound(folder + "/" + (showable ? decoded : requestPath.substr(1)));
    }
    const std::string lookedUpPath = folder + "/" + *relative;
    // A build's temporaries are not served: they are not in place (yet), or a killed build left
    // them.
    for (size_t start = 0; start <= relative->size();) {
        // The minimum turns npos into the size, so the last segment ends there and the next start
        // passes the loop's bound. For "a/b" the segments are 0 to 1 and 2 to 3, then start is 4
        // and the loop ends.
        const size_t end = std::min(relative->find('/', start), relative->size());
        if (isTemporaryName(std::string_view(*relative).substr(start, end - start)))
            return notFound(lookedUpPath);
        start = end + 1;
    }
    // Open first and ask the open entry what it is: a build that replaces the file meanwhile
    // (renaming over it) replaces the entry, not what was opened. Non-blocking, so that a FIFO
    // in the folder cannot stall the server.
    FileDescriptor entry = openForReading(lookedUpPath);
    FileStatus status;
    if (entry.get() < 0) {
        // Saved at once, because fileStatus() makes system calls of its own that may overwrite
        // errno.
        const int openError = errno;
        status = fileStatus(lookedUpPath);
        if (status.kind == FileKind::missing)
            return notFound(lookedUpPath);
        // A folder that could not be opened is no error yet: it goes on to the listing, which
        // opens it by path.
        if (!status.isFolder())
            return plainText(500, "cannot read " + lookedUpPath + ": " + std::strerror(openError));
    } else {
        status = descriptorStatus(entry.get());
        if (status.kind == FileKind::missing)
            return plainText(500, "cannot read " + lookedUpPath + ": " + std::strerror(errno));
    }
    if (!status.isFolder()) {
        // Devices, sockets and FIFOs have no fixed length to announce, so they end here.
        if (!status.isFile())
            return plainText(500, "cannot read " + lookedUpPath + ": not a regular file");
        // Status stays 200 and no headers or length are set yet; decideFileAnswer() fills them in
        // from the identity stored here.
        Answer answer;
        answer.contentType = getContentType(lookedUpPath);
        answer.filePath = lookedUpPath;
        answer.relativePath = *relative;
        answer.file = std::move(entry);
        answer.fileSize = status.identity.size;
        answer.fileIdentity = status.identity;
        return answer;
    }
    entry.reset();
    try {
        return textAnswer(
            200, "text/html; charset=utf-8", buildListingPage(requestPath, lookedUpPath));
    } catch (const Error &error) {
        return plainText(500, error.what());
    }
}

bool isLoopbackHost(std::string_view host)
{
    // An IPv6 literal keeps its colons inside brackets; otherwise the name ends at the colon.
    size_t nameEnd = host.find(host.starts_with('[') ? ']' : ':');
    // Moves past the bracket so that it belongs to the name: "[::1]:8080" splits into "[::1]" and
    // ":8080". Without a closing bracket the whole value is the name and matches nothing below.
    if (nameEnd != std::string_view::npos && host.front() == '[')
        ++nameEnd;
    const std::string_view name = host.substr(0, nameEnd);
    const std::string_view port = nameEnd < host.size() ? host.substr(nameEnd) : "";
    // What follows the name must be a colon and digits, so "[::1]x" fails. A colon with nothing
    // after it passes, and the port's value is not compared with anything.
    if (!port.empty()
        && (port.front() != ':'
            || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return false;
    // The whole name must match, so "localhost.example" is not taken for "localhost".
    for (const std::string_view loopback : { "localhost", "localhost.", "127.0.0.1", "[::1]" }) {
        if (equalsIgnoringCase(name, loopback))
            return true;
    }
    return false;
}

std::optional<Answer> refuseForeignHost(const std::vector<std::string_view> &hosts)
{
    if (hosts.empty() || (hosts.size() == 1 && isLoopbackHost(hosts.front())))
        return std::nullopt;
    return plainText(
        403, "Forbidden: this server answers only requests for localhost, 127.0.0.1 or [::1]");
}

std::string refusedHostLine(const std::vector<std::string_view> &hosts)
{
    constexpr size_t shownLimit = 200;
    std::string shown;
    // The limit is tested before each value, so one value may overshoot it and is cut below.
    // Values of 150 and 100 bytes make 252 with the separator, shown as 200 and "...".
    for (size_t i = 0; i < hosts.size() && shown.size() < shownLimit; ++i) {
        if (i > 0)
            shown += ", ";
        for (char byte : hosts[i]) {
            const auto c = static_cast<unsigned char>(byte);
            // Escaping control bytes keeps a client from breaking the console line or sending
            // terminal sequences: ESC shows as "\x1B". The limit counts the escaped text.
            if (c >= 0x20 && c < 0x7F) {
                shown += byte;
            } else {
                shown += "\\x";
                shown += upperHex[c >> 4];
                shown += upperHex[c & 15];
            }
        }
    }
    if (shown.size() > shownLimit)
        shown = shown.substr(0, shownLimit) + "...";
    return "⚠️ Refused a request for host \"" + shown
        + "\": only localhost, 127.0.0.1 and [::1] are served";
}

Answer respond(const std::string &folder, const Request &request, size_t eventClients)
{
    Answer answer;
    bool eventStream = false;
    // Comes first, so a refused request opens no file and takes no event stream.
    if (std::optional<Answer> refusal = refuseForeignHost(request.hosts)) {
        answer = std::move(*refusal);
    } else if (isEventStreamRequest(folder, request.target)) {
        if (eventClients >= eventClientLimit) {
            answer = plainText(503,
                "Too many build event clients: " + std::to_string(eventClientLimit)
                    + " are connected already");
            // Kept on the answer for now; the merge below puts it after Cache-Control.
            answer.headers.emplace_back("Retry-After", "15");
        } else {
            answer.contentType = "text/event-stream";
            eventStream = true;
        }
    } else {
        answer = answerRequest(folder, request.target);
    }

    // The headers, in a fixed order: type, framing, range, validators, caching, then any the
    // answer brought, then the connection.
    Headers headers;
    // The view outlives its source because decideFileAnswer() returns string literals.
    std::string_view cacheControl = "no-store";
    // An open descriptor is what marks a file answer here; listings and errors come without one.
    if (answer.file.get() >= 0) {
        cacheControl = decideFileAnswer(answer, request.conditional, headers);
    } else if (eventStream) {
        headers.emplace_back("Content-Type", answer.contentType);
        // Proxies that buffer (nginx) pass the events on at once.
        headers.emplace_back("X-Accel-Buffering", "no");
    } else {
        headers.emplace_back("Content-Type", answer.contentType);
        headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
    }
    headers.emplace_back("Cache-Control", cacheControl);
    for (auto &header : answer.headers)
        headers.push_back(std::move(header));
    // An event stream ends with the connection, which therefore closes.
    answer.keepAlive = request.keepAlive && !eventStream;
    // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so the header is sent
    // only when the answer departs from its version's default.
    if (request.version >= 11 && !answer.keepAlive)
        headers.emplace_back("Connection", "close");
    else if (request.version < 11 && answer.keepAlive)
        headers.emplace_back("Connection", "keep-alive");
    // Replaces the old list, whose entries were moved from above.
    answer.headers = std::move(headers);
    // HEAD: the headers a GET would get, nothing more.
    const bool head = request.method == "HEAD";
    // HEAD on the event path gets the stream's headers but opens no stream. The connection still
    // closes, as keepAlive was worked out from the local flag.
    answer.eventStream = eventStream && !head;
    if (head) {
        // Cleared only after Content-Length was taken from it, so HEAD still reports the length a
        // GET would have.
        answer.body.clear();
        answer.fileLength = 0;
    }
    // Covers HEAD, 304, 412, 416 and empty files: with nothing to stream, the descriptor is closed
    // now instead of staying open while the answer is sent.
    if (answer.fileLength == 0)
        answer.file.reset();
    return answer;
}

Answer errorAnswer(int status, std::string text)
{
    // Skips respond(), so the full header list is set here. keepAlive keeps its default of false,
    // in step with "Connection: close".
    Answer answer = plainText(status, std::move(text));
    answer.headers = { { "Content-Type", answer.contentType },
        { "Content-Length", std::to_string(answer.body.size()) }, { "Cache-Control", "no-store" },
        { "Connection", "close" } };
    return answer;
}

std::string responseHead(const Answer &answer, unsigned version)
{
    // Anything below 11 is answered as HTTP/1.0, the same split respond() uses for the Connection
    // header, so both should get the same version.
    std::string head = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(answer.status);
    head += ' ';
    head += reasonPhrase(answer.status);
    head += "\r\n";
    for (const auto &[name, value] : answer.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

} // namespace vyr::http
