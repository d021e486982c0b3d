#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_server_conditional.h"
#include "platform_file.h"

// What the preview server answers for one request, without sockets: the path normalisation
// that keeps every look-up inside the served folder, the content types, the folder listing page
// and the not-found text, revalidation and ranges, and every header of the answer. The server
// only sends what is decided here.
namespace vyr::http {

// The path of a request target in percent-encoded, RFC 3986 normal form (6.2.2: characters
// that may not stand in a path encoded, escapes of unreserved characters decoded, other
// escapes' hex in upper case, dot segments removed), with its leading "/". Query and fragment
// are dropped; an absolute-form target gives its path. Empty for a target with no path.
std::string normalizeRequestPath(std::string_view target);

// The request path without its leading "/", percent-decoded as UTF-8 ("+" stays). Nothing for
// invalid UTF-8, a NUL character or a ".." segment.
std::optional<std::string> decodeRelativePath(std::string_view requestPath);

std::string getContentType(std::string_view path);

// Every byte but ASCII letters, digits and - _ . ! ~ * ' ( ) as "%XX" (upper-case hex).
std::string percentEncodeName(std::string_view name);

// The HTML listing of `folderPath`'s direct entries in the order the system lists them, for
// the page at `requestPath`. Throws Error naming the folder when it cannot be listed.
std::string buildListingPage(std::string_view requestPath, const std::string &folderPath);

// A request as the core needs it: the shell reads it from the socket, the core decides the
// whole answer from it.
struct Request
{
    std::string_view method = "GET";
    // 10 or 11.
    unsigned version = 11;
    // What the request's version and "Connection" header ask for.
    bool keepAlive = true;
    std::string_view target;
    // Every Host value, in order.
    std::vector<std::string_view> hosts;
    ConditionalHeaders conditional;
    std::string_view userAgent;
    std::optional<std::string_view> lastEventId;
};

struct Answer
{
    int status = 200;
    std::string contentType;
    std::string body;
    // When set, the body is this file's content, streamed by the caller from `file`, opened
    // read-only, of `fileSize` bytes when it was opened.
    std::string filePath;
    FileDescriptor file;
    std::int64_t fileSize = 0;
    // The file's path below the served folder, as it was looked up.
    std::string relativePath;
    FileIdentity fileIdentity;

    // What respond() decides for the shell to send. Every header, in order; the body is
    // `body`, then `fileLength` bytes of `file` from `fileOffset` (nothing for HEAD).
    std::vector<std::pair<std::string, std::string>> headers;
    std::int64_t fileOffset = 0;
    std::int64_t fileLength = 0;
    bool keepAlive = false;
    // The connection goes on as a build event stream after the head.
    bool eventStream = false;
};

// The whole answer for `target` under `folder`; a file is opened, not read.
Answer answerRequest(const std::string &folder, std::string_view target);

// The path of the build event stream.
inline constexpr std::string_view eventStreamPath = "/.vyrkeep/events";
// Event clients served at once; one more gets 503.
inline constexpr size_t eventClientLimit = 64;

// Everything about the answer to `request`: the Host check, the build event stream (while the
// folder holds no ".vyrkeep" entry of its own and fewer than `eventClientLimit` are open), the
// file, listing or error, revalidation and ranges for files, the cache headers, HEAD and
// whether the connection stays open.
Answer respond(const std::string &folder, const Request &request, size_t eventClients = 0);

// The answer to a request that could not be read (too large, malformed); it closes the
// connection.
Answer errorAnswer(int status, std::string text);

// The status line and headers of `answer`, up to and including the blank line.
std::string responseHead(const Answer &answer, unsigned version);

// Whether a Host header value names this machine's loopback: "localhost", "localhost.",
// "127.0.0.1" or "[::1]", in any case, followed by nothing or by ":" and a port (digits).
bool isLoopbackHost(std::string_view host);

// A request is answered when it carries no Host header (HTTP/1.0) or exactly one that names the
// loopback; any other (a page that rebound its own name to 127.0.0.1) gets this 403, so that it
// cannot read what the server serves. `hosts` holds every Host value of the request, in order.
std::optional<Answer> refuseForeignHost(const std::vector<std::string_view> &hosts);

// The console line about a refused request: its Host values, joined by ", ", with every byte
// outside printable ASCII shown as "\xNN" and anything past 200 bytes cut off.
std::string refusedHostLine(const std::vector<std::string_view> &hosts);

} // namespace vyr::http
