#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON as the content build reads and writes it: members keep the order in which they were read,
// and every written text has the one indented layout that the mobile client receives.
namespace vyr {

using Json = nlohmann::ordered_json;

// Parses one JSON text read from `path`. Any JSON value is accepted at the top. Errors name the
// path, the line and the column: "cannot parse /x/y.json: line 3, column 7: ...".
//
// Escapes of lone UTF-16 surrogates ("\ud800") are accepted. Such a surrogate is held inside the
// string as its three-byte generalised UTF-8 form (ED A0 80 for U+D800), which valid UTF-8 text
// can never contain, and writeIndentedJson turns it back into the escape.
Json parseJson(std::string_view text, const std::string &path);

// Writes `value` with two spaces per level, one member or element per line, "{}" and "[]" for
// empty containers, no line break at the end. Strings escape only the quotation mark, the
// backslash and the characters below U+0020 (short forms for \b \t \n \f \r, "\u00xx" for the
// rest) and lone surrogates ("\udxxx"); everything else is written unchanged.
std::string writeIndentedJson(const Json &value);
void appendIndentedJson(std::string &out, const Json &value);

} // namespace vyr
