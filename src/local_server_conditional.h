#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform_file.h"

// Whether a file answer is whole, partial or not needed: the validators of a file as it was
// opened and the request's conditional and Range headers decide, in the order of RFC 9110
// section 13.2.2, among 200, 206, 304, 412 and 416. Pure: no file, no socket; the time comes in.
namespace vyr::http {

// What identifies one version of a served file.
struct FileValidators
{
    // A strong entity tag, with its quotes.
    std::string etag;
    // Seconds since the Unix epoch, for Last-Modified and If-Modified-Since.
    std::int64_t modifiedSeconds = 0;
    std::int64_t size = 0;
    // The server's time of the answer, in seconds. A file modified in that very second may be
    // modified again within it: its date then validates nothing (RFC 9110 section 8.8.2.2).
    std::int64_t answeredAtSeconds = INT64_MAX;
};

// The entity tag comes from the opened file's device, inode, size and modification time in
// nanoseconds: no byte is read to make it. A build replaces each output by renaming a new file
// over it, so every new version is a new inode; an output the build leaves alone keeps its tag.
FileValidators validatorsOf(const FileIdentity &identity);

// The request headers that make a file answer conditional or partial; nothing when absent.
// A header sent more than once is handed over with its values joined by ", ".
struct ConditionalHeaders
{
    std::optional<std::string_view> ifMatch;
    std::optional<std::string_view> ifNoneMatch;
    std::optional<std::string_view> ifModifiedSince;
    std::optional<std::string_view> ifUnmodifiedSince;
    std::optional<std::string_view> range;
    std::optional<std::string_view> ifRange;
};

struct ContentDecision
{
    // 200 whole file, 206 one range, 304 not modified, 412 precondition failed, 416 no part of
    // the file is in the range.
    int status = 200;
    // The bytes of the file that make the body (none for 304, 412 and 416).
    std::int64_t offset = 0;
    std::int64_t length = 0;
    // "bytes A-B/SIZE" for 206, "bytes */SIZE" for 416, else empty.
    std::string contentRange;
};

ContentDecision decideContent(const ConditionalHeaders &request, const FileValidators &file);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string formatHttpDate(std::int64_t unixSeconds);
// Any of the three forms a recipient must accept (IMF-fixdate, RFC 850, asctime), in seconds
// since the Unix epoch; nothing for anything else.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

} // namespace vyr::http
