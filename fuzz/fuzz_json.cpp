// libFuzzer target for the JSON reader and both indented writers. Beyond "no crash", it checks
// that the writers agree and that the indented text is a fixed point of read-then-write.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform.h"
#include "system_builder_json.h"

namespace {

const std::string documentPath = "/fuzz/doc.json";

[[noreturn]] void fail(const char *property, std::string_view text)
{
    std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): %.*s\n", property, text.size(),
        static_cast<int>(text.size()), text.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    vyr::Json value;
    bool parsed = true;
    try {
        value = vyr::parseJson(text, documentPath);
    } catch (const vyr::Error &) {
        parsed = false;
    }

    std::string streamed = "prefix";
    vyr::ReindentedDocument document;
    bool streamedOk = true;
    try {
        document = vyr::reindentJson(text, documentPath, streamed, { "stats", "resource_id", "a" });
    } catch (const vyr::Error &) {
        streamedOk = false;
    }
    if (!parsed) {
        if (streamedOk)
            fail("reindentJson accepts a text that parseJson refuses", text);
        return 0;
    }

    std::string written;
    try {
        written = vyr::writeIndentedJson(value);
    } catch (const vyr::Error &) {
        // Nesting deeper than the writer takes is refused by design.
        return 0;
    }
    if (!streamedOk)
        fail("reindentJson refuses a text that parseJson and the writer accept", text);
    if (streamed != "prefix" + written)
        fail("reindentJson writes other bytes than writeIndentedJson(parseJson(text))", text);
    if (document.isObject != value.is_object())
        fail("reindentJson tells an object wrongly", text);
    if (value.is_object()) {
        for (const char *key : { "stats", "resource_id", "a" }) {
            const bool present = value.contains(key);
            if (present != document.captured.contains(key)
                || (present && document.captured[key] != value[key]))
                fail("a captured member differs from the tree's", text);
        }
    }

    vyr::Json reread;
    try {
        reread = vyr::parseJson(written, documentPath);
    } catch (const vyr::Error &) {
        fail("the indented text does not parse", text);
    }
    if (reread != value)
        fail("the indented text parses to another value", text);
    if (vyr::writeIndentedJson(reread) != written)
        fail("indenting the indented text changes its bytes", text);
    return 0;
}
