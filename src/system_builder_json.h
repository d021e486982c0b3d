#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "system_builder_json_mistakes.h"

// JSON as the content build reads and writes it: members keep the order in which they were read,
// and every written text has the one indented layout that the mobile client receives.
namespace vyr {

using Json = nlohmann::ordered_json;

// Parses one JSON text read from `path`. Any JSON value is accepted at the top. Errors name the
// path, the line and the column as editors read them: "cannot parse /x/y.json:3:7: ...".
//
// Escapes of lone UTF-16 surrogates ("\ud800") are accepted. Such a surrogate is held inside the
// string as its three-byte generalised UTF-8 form (ED A0 80 for U+D800), which valid UTF-8 text
// can never contain, and writeIndentedJson turns it back into the escape.
Json parseJson(std::string_view text, const std::string &path);
// The same, and `notes` gets what the reader let pass: repeated keys, a byte-order mark.
Json parseJson(std::string_view text, const std::string &path, std::vector<JsonNote> &notes);

// Writes `value` with two spaces per level, one member or element per line, "{}" and "[]" for
// empty containers, no line break at the end. Strings escape only the quotation mark, the
// backslash and the characters below U+0020 (short forms for \b \t \n \f \r, "\u00xx" for the
// rest) and lone surrogates ("\udxxx"); everything else is written unchanged.
std::string writeIndentedJson(const Json &value);
// Appends `value` as it is written at `depth` levels inside an enclosing value: the lines after
// its first are indented for that depth.
void appendIndentedJson(std::string &out, const Json &value, size_t depth = 0);
// `value` on one line, without spaces (as nlohmann's dump() writes it), written without recursion
// like the indented layout; lone surrogates are written as their escapes.
std::string writeCompactJson(const Json &value);

// `text` as a JSON string in the indented layout's escapes (the quotation marks included).
void appendJsonString(std::string &out, std::string_view text);
// `value` as dump() writes a double: the shortest text that reads back as it, "null" when not
// finite.
void appendJsonDouble(std::string &out, double value);

// An integer too wide for 64 bits, which nlohmann would read as a double and so lose digits of.
// The reader holds it as its text ("-" and digits) in a binary value of a subtype of its own,
// which no JSON text otherwise gives, and every writer writes that text back: the value is copied,
// compared and written digit for digit.
Json wideInteger(std::string_view digits);
// The text of such a value, or the empty text for any other value.
std::string_view wideIntegerDigits(const Json &value);

// What reindentJson keeps of a document besides its text.
struct ReindentedDocument
{
    bool isObject = false;
    // The top-level members named in the call, those that are present, in document order.
    Json captured = Json::object();
    // What the reader let pass: repeated keys, a byte-order mark.
    std::vector<JsonNote> notes;
};

// The same as appendIndentedJson(out, parseJson(text, path)) without building the whole tree:
// the text is written out while it is read, and only the top-level members named in `capture`
// are kept as values. Same errors as parseJson.
ReindentedDocument reindentJson(std::string_view text, const std::string &path, std::string &out,
    std::initializer_list<std::string_view> capture);

} // namespace vyr
