#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_file.h"

// What the preview server answers for one request target, without sockets: the path
// normalisation that keeps every look-up inside the served folder, the content types, the
// folder listing page and the not-found text. The server only adds framing and streaming.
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
};

// The whole answer for `target` under `folder`; a file is opened, not read.
Answer answerRequest(const std::string &folder, std::string_view target);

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

// The status line and headers that go before a file of `length` bytes, up to and including the
// blank line: status 200, the content type, the length, and a "Connection" header only where
// the request's HTTP version (10 or 11) would not otherwise imply what `keepAlive` says.
std::string fileResponseHeader(
    unsigned version, bool keepAlive, std::string_view contentType, std::int64_t length);

} // namespace vyr::http
