// Small text routines that the server, the build and the settings all need, written once: hex
// digits, UTF-8 decoding and nlohmann's error texts.
#pragma once

#include <string>
#include <string_view>

namespace vyr {

// 0 to 15 for a hex digit of either case, -1 for any other character.
int hexDigitValue(char c);

// The length of the UTF-8 sequence at `text[at]` (1 to 4), with its code point in `point`; 0
// for a byte that starts no sequence, a sequence cut short, an overlong form or a point above
// U+10FFFF. A surrogate's three-byte form is decoded: callers that take only scalar values
// refuse U+D800 to U+DFFF themselves.
size_t decodeUtf8(std::string_view text, size_t at, char32_t &point);

// Whether `text` is UTF-8 of scalar values only (no surrogates).
bool isValidUtf8(std::string_view text);

// nlohmann's message without its leading "[json.exception.xxx.nnn] " tag; the rest names what
// went wrong, and where.
std::string withoutJsonExceptionTag(std::string_view message);

} // namespace vyr
