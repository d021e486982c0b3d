// libFuzzer target for the request core's revalidation and ranges: the input's first line is the
// file's size, the next ones are Range, If-Range, If-None-Match, If-Modified-Since, If-Match and
// If-Unmodified-Since (an empty line: the header is absent). Whatever the headers say, the answer
// is one of 200, 206, 304, 412 and 416, a part never reaches past the file, each status has the
// header that allows it, and a date that is read is written back to the same second.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "local_server_conditional.h"
#include "local_server_events.h"

namespace {

// Aborting makes libFuzzer stop and keep the input that broke the property. The input is a view
// without a terminator, so it is printed with an explicit length; printing still ends at a zero
// byte, which is why the full byte count is shown too.
[[noreturn]] void fail(const char *property, std::string_view input, const std::string &detail)
{
    std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): %.*s\ndetail: %s\n", property,
        input.size(), static_cast<int>(input.size()), input.data(), detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> lines;
    // The bound is inclusive, so an empty input still gives one empty line, and "5\n" gives "5"
    // and "". Without a further newline, end is clamped to the size and start moves past it, which
    // ends the loop.
    for (size_t start = 0; start <= input.size();) {
        const size_t end = std::min(input.find('\n', start), input.size());
        lines.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    // Missing lines become empty views, meaning absent headers, and surplus lines are dropped, so
    // the indexing below stays in range.
    lines.resize(7);

    std::int64_t fileSize = 0;
    // Twelve characters give at most 999999999999, so the sum cannot overflow. Other characters
    // are skipped: "1a2" reads as 12, and an empty line as 0.
    for (const char c : lines[0].substr(0, 12)) {
        if (c >= '0' && c <= '9')
            fileSize = fileSize * 10 + (c - '0');
    }
    vyr::http::ConditionalHeaders request;
    // The order must match that of the input lines, as entry i takes line i + 1.
    std::optional<std::string_view> vyr::http::ConditionalHeaders::*fields[]
        = { &vyr::http::ConditionalHeaders::range, &vyr::http::ConditionalHeaders::ifRange,
              &vyr::http::ConditionalHeaders::ifNoneMatch,
              &vyr::http::ConditionalHeaders::ifModifiedSince,
              &vyr::http::ConditionalHeaders::ifMatch,
              &vyr::http::ConditionalHeaders::ifUnmodifiedSince };
    for (size_t i = 0; i < 6; ++i) {
        if (!lines[i + 1].empty())
            request.*fields[i] = lines[i + 1];
    }
    // Only the size varies with the input; the tag and both times stay fixed.
    const vyr::http::FileValidators file { "\"tag\"", 784111777, fileSize, 784111778 };
    const vyr::http::ContentDecision decision = vyr::http::decideContent(request, file);
    const std::string detail = std::to_string(decision.status) + " "
        + std::to_string(decision.offset) + "+" + std::to_string(decision.length) + " "
        + decision.contentRange;
    switch (decision.status) {
    case 200:
        if (decision.offset != 0 || decision.length != fileSize || !decision.contentRange.empty())
            fail("a whole answer is not the whole file", input, detail);
        break;
    case 206:
        // The header's last position is inclusive: offset 2 and length 3 of a 10-byte file must
        // read "bytes 2-4/10".
        if (!request.range || decision.offset < 0 || decision.length < 1
            || decision.offset + decision.length > fileSize
            || decision.contentRange
                != "bytes " + std::to_string(decision.offset) + "-"
                    + std::to_string(decision.offset + decision.length - 1) + "/"
                    + std::to_string(fileSize))
            fail("a part is not within the file, or not as announced", input, detail);
        break;
    case 416:
        if (!request.range || decision.length != 0
            || decision.contentRange != "bytes */" + std::to_string(fileSize))
            fail("an unsatisfiable range is not told as such", input, detail);
        break;
    case 304:
        if ((!request.ifNoneMatch && !request.ifModifiedSince) || decision.length != 0)
            fail("not modified without a revalidating header", input, detail);
        break;
    case 412:
        if ((!request.ifMatch && !request.ifUnmodifiedSince) || decision.length != 0)
            fail("a failed precondition without a precondition", input, detail);
        break;
    default:
        fail("an unexpected status", input, detail);
    }

    // All seven lines are tried as dates, the size line included. Comparing optionals also catches
    // a formatted date that no longer parses.
    for (const std::string_view line : lines) {
        if (const std::optional<std::int64_t> date = vyr::http::parseHttpDate(line)) {
            if (vyr::http::parseHttpDate(vyr::http::formatHttpDate(*date)) != date)
                fail("a date read does not read back", input, std::to_string(*date));
        }
    }
    // This parser gets the whole input, newlines included. Lines count from 1, while column 0 is
    // accepted.
    if (const std::optional<vyr::ErrorLocation> location = vyr::errorLocation(input)) {
        if (location->path.empty() || location->line < 1 || location->column < 0
            || input.find(location->path) == std::string_view::npos)
            fail("an error location that is not in the text", input, location->path);
    }
    return 0;
}
