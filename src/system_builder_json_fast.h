#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "system_builder_json.h"

// The re-indenter's fast way: simdjson's On-Demand reader, which checks UTF-8 and finds the
// structure several times faster than nlohmann's lexer. It takes the common document only and
// declines everything else, so that the way through nlohmann, which words every error, stays
// the one authority on what is refused and on the bytes written.
namespace vyr {

// What reindentJson(text, ..., out, capture) gives, written to `out` and `document`, or false
// and both left as they were: for a text that is not valid JSON, and for one with a key repeated
// in an object, a number beyond a double's range, a byte-order mark, or values
// nested more than 128 levels deep. Texts with escapes of lone surrogates are not given to it.
bool reindentJsonFast(std::string_view text, std::string &out,
    std::initializer_list<std::string_view> capture, ReindentedDocument &document);

} // namespace vyr
