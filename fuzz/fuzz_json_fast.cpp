// libFuzzer target for the re-indenter's fast way: for every input it gives the bytes, the
// object flag and the kept members of the way through nlohmann's tree, or it declines and
// leaves the output as it was. It never takes a text that the tree refuses, nor one with
// something to note (a repeated key, a byte-order mark).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_identity.h"
#include "platform.h"
#include "system_builder_json.h"
#include "system_builder_json_fast.h"
#include "system_builder_json_mistakes.h"

namespace {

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
    const std::initializer_list<std::string_view> capture { "stats", "resource_id", "a" };
    std::string fast = "prefix";
    vyr::ReindentedDocument document;
    const bool taken = vyr::reindentJsonFast(text, fast, capture, document);
    if (!taken) {
        if (fast != "prefix")
            fail("the fast way declined but left output behind", text);
        return 0;
    }

    vyr::Json value;
    try {
        value = vyr::parseJson(text, "/fuzz/doc.json");
    } catch (const vyr::Error &) {
        fail("the fast way takes a text that the tree refuses", text);
    }
    std::string written;
    try {
        written = vyr::writeIndentedJson(value);
    } catch (const vyr::Error &) {
        fail("the fast way writes a value that the tree's writer refuses", text);
    }
    if (fast != "prefix" + written)
        fail("the fast way writes other bytes than the tree", text);
    if (document.isObject != value.is_object())
        fail("the fast way tells an object wrongly", text);
    if (!document.notes.empty() || !vyr::findJsonNotes(text).empty())
        fail("the fast way takes a text with something to note", text);
    vyr::Json captured = vyr::Json::object();
    if (value.is_object()) {
        for (const auto &[key, member] : value.items()) {
            for (std::string_view wanted : capture) {
                if (key == wanted)
                    captured[key] = member;
            }
        }
    }
    if (!vyr::test::identicalJson(document.captured, captured))
        fail("a kept member differs from the tree's", text);
    return 0;
}
