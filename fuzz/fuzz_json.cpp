// libFuzzer target for the JSON reader and both indented writers. Beyond "no crash", it checks
// that the writers agree and that the indented text is a fixed point of read-then-write, both
// for the input as a document and for the input as the bytes of a string and of a key, and that
// an integer made of the input's bytes keeps its digits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform.h"
#include "system_builder_json.h"
#include "system_builder_json_mistakes.h"

namespace {

const std::string documentPath = "/fuzz/doc.json";

[[noreturn]] void fail(const char *property, std::string_view text)
{
    std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): %.*s\n", property, text.size(),
        static_cast<int>(text.size()), text.data());
    std::abort();
}

// Whether `text` is a string that parseJson can give: UTF-8 whose code points may include lone
// surrogates in their three-byte form, but never a high one right before a low one (those two
// escapes read back as one pair).
bool isReadableString(std::string_view text)
{
    bool afterHighSurrogate = false;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        char32_t codePoint = c;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            codePoint = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            codePoint = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            codePoint = c & 0x07;
        } else if (c >= 0x80) {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000)
            || codePoint > 0x10FFFF)
            return false;
        const bool isLow = codePoint >= 0xDC00 && codePoint <= 0xDFFF;
        if (afterHighSurrogate && isLow)
            return false;
        afterHighSurrogate = codePoint >= 0xD800 && codePoint <= 0xDBFF;
        i += length;
    }
    return true;
}

// The input's bytes as a string and as a key: the writer must escape whatever needs it, so that
// the text reads back to the same value.
void checkStringRoundTrip(std::string_view text)
{
    if (!isReadableString(text))
        return;
    vyr::Json value = vyr::Json::array();
    value.push_back(std::string(text));
    value.push_back(vyr::Json::object());
    value.back()[std::string(text)] = 1;
    const std::string written = vyr::writeIndentedJson(value);
    vyr::Json reread;
    try {
        reread = vyr::parseJson(written, documentPath);
    } catch (const vyr::Error &) {
        fail("the text written for a string does not parse", text);
    }
    if (reread != value)
        fail("the text written for a string reads back as another string", text);
    if (vyr::writeIndentedJson(reread) != written)
        fail("writing a string's text again changes its bytes", text);
}

// An integer made of the input's bytes (up to 400 digits, so also beyond 64 bits and beyond a
// double) keeps its digits in every way a document is written: the tree, the re-indenter (a
// repeated key sends it through the tree) and the kept members. Only "-0" is written as "0".
void checkIntegerDigits(std::string_view text)
{
    std::string digits;
    for (size_t i = 1; i < text.size() && digits.size() < 400; ++i) {
        const char digit = static_cast<char>('0' + static_cast<unsigned char>(text[i]) % 10);
        if (digit != '0' || !digits.empty())
            digits += digit;
    }
    if (digits.empty())
        digits = "0";
    const bool negative = !text.empty() && (static_cast<unsigned char>(text[0]) & 1);
    const std::string number = (negative ? "-" : "") + digits;
    const std::string written = number == "-0" ? "0" : number;
    const std::string expected
        = "{\n  \"a\": " + written + ",\n  \"b\": [\n    " + written + ",\n    1.5\n  ]\n}";
    for (const std::string &document : { "{\"a\": " + number + ", \"b\": [" + number + ", 1.5]}",
             "{\"a\": 0, \"b\": [" + number + ", 1.5], \"a\": " + number + "}" }) {
        vyr::Json value;
        try {
            value = vyr::parseJson(document, documentPath);
        } catch (const vyr::Error &error) {
            // Beyond a double's range the reader refuses the number, as it refuses 1e400.
            if (std::string_view(error.what()).find("number overflow") == std::string_view::npos)
                fail("an integer is refused for another reason than its size", number);
            continue;
        }
        if (vyr::writeIndentedJson(value) != expected)
            fail("the tree writes an integer with other digits", number);
        std::string streamed;
        const vyr::ReindentedDocument read
            = vyr::reindentJson(document, documentPath, streamed, { "a" });
        if (streamed != expected)
            fail("reindentJson writes an integer with other digits", number);
        if (vyr::writeCompactJson(read.captured) != "{\"a\":" + written + "}")
            fail("a kept member holds an integer with other digits", number);
    }
}

// An error's place lies inside the text (or just past its end), whichever words tell it.
void checkErrorPlace(const std::string &message, std::string_view text)
{
    unsigned long line = 0;
    unsigned long column = 0;
    const std::string prefix = "cannot parse " + documentPath + ":";
    if (!message.starts_with(prefix)
        || std::sscanf(message.c_str() + prefix.size(), "%lu:%lu", &line, &column) != 2)
        return;
    const vyr::TextPlace end = vyr::placeOf(text, text.size());
    if (line == 0 || column == 0 || line > end.line || (line == end.line && column > end.column))
        fail("a parse error's place lies outside the text", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    checkStringRoundTrip(text);
    checkIntegerDigits(text);

    vyr::Json value;
    bool parsed = true;
    std::string parseError;
    try {
        value = vyr::parseJson(text, documentPath);
    } catch (const vyr::Error &error) {
        parsed = false;
        parseError = error.what();
    }
    if (!parsed)
        checkErrorPlace(parseError, text);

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
    // Every note of a text the reader took lies inside it, at a key or at the start.
    const vyr::TextPlace end = vyr::placeOf(text, text.size());
    for (const vyr::JsonNote &note : vyr::findJsonNotes(text)) {
        if (note.line > end.line || (note.line == end.line && note.column > end.column))
            fail("a note's place lies outside the text", text);
        if (note.kind == vyr::JsonNote::Kind::duplicateKey && !value.is_structured())
            fail("a repeated key is noted in a text without an object", text);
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
