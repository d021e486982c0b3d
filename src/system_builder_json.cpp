#include "system_builder_json.h"

#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "platform.h"

namespace vyr {

namespace {

// nlohmann rejects escapes of lone surrogates. Texts that hold one are rewritten before parsing:
// the surrogate travels through the parser as the noncharacter U+10FFFF (the marker) followed by
// its four hex digits, and a genuine U+10FFFF gets a "!" after it, so the two never collide.
// After parsing, the marker forms are turned into the surrogate's generalised UTF-8 bytes.
constexpr std::string_view markerEscape = "\\udbff\\udfff";
constexpr std::string_view markerBytes = "\xF4\x8F\xBF\xBF";
constexpr size_t maxWriteDepth = 10000;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The code unit of the "\uXXXX" escape at `pos` (which points at the backslash), or -1.
int escapedUnitAt(std::string_view text, size_t pos)
{
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u')
        return -1;
    int unit = 0;
    for (size_t i = pos + 2; i < pos + 6; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool isHighSurrogate(int unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(int unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool hasLoneSurrogateEscape(std::string_view text)
{
    for (size_t pos = text.find('\\'); pos != std::string_view::npos; pos = text.find('\\', pos)) {
        const int unit = escapedUnitAt(text, pos);
        if (unit < 0) {
            pos += 2; // an escape of one character, or a malformed one the parser reports
            continue;
        }
        if (isHighSurrogate(unit) && isLowSurrogate(escapedUnitAt(text, pos + 6))) {
            pos += 12;
            continue;
        }
        if (isHighSurrogate(unit) || isLowSurrogate(unit))
            return true;
        pos += 6;
    }
    return false;
}

// Where the rewritten text grew: from `rewrittenOffset` on, offsets are `growth` bytes larger
// than in the original text.
struct OffsetShift
{
    size_t rewrittenOffset;
    size_t growth;
};

std::string rewriteLoneSurrogates(std::string_view text, std::vector<OffsetShift> &shifts)
{
    std::string out;
    out.reserve(text.size() + 64);
    size_t growth = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '\xF4' && text.substr(pos, markerBytes.size()) == markerBytes) {
            out += markerBytes;
            out += '!';
            pos += markerBytes.size();
            shifts.push_back({ out.size(), ++growth });
            continue;
        }
        if (c != '\\') {
            out += c;
            ++pos;
            continue;
        }
        const int unit = escapedUnitAt(text, pos);
        if (unit < 0) {
            out += text.substr(pos, 2);
            pos += 2;
            continue;
        }
        if (isHighSurrogate(unit) && isLowSurrogate(escapedUnitAt(text, pos + 6))) {
            out += text.substr(pos, 12);
            if (unit == 0xDBFF && escapedUnitAt(text, pos + 6) == 0xDFFF) {
                out += '!';
                shifts.push_back({ out.size(), ++growth });
            }
            pos += 12;
            continue;
        }
        if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            out += markerEscape;
            out += text.substr(pos + 2, 4);
            growth += markerEscape.size() - 2;
            shifts.push_back({ out.size(), growth });
        } else {
            out += text.substr(pos, 6);
        }
        pos += 6;
    }
    return out;
}

std::string restoreSurrogates(const std::string &text)
{
    if (text.find(markerBytes) == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t found = text.find(markerBytes, pos);
        if (found == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, found - pos);
        pos = found + markerBytes.size();
        if (pos < text.size() && text[pos] == '!') {
            out += markerBytes;
            ++pos;
            continue;
        }
        // Four hex digits of a surrogate follow; the rewrite put them there.
        int unit = 0;
        for (int i = 0; i < 4; ++i)
            unit = unit * 16 + hexValue(text[pos + i]);
        pos += 4;
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
    return out;
}

void restoreSurrogatesIn(Json &value)
{
    if (value.is_string()) {
        value = restoreSurrogates(value.get_ref<const std::string &>());
    } else if (value.is_array()) {
        for (Json &element : value)
            restoreSurrogatesIn(element);
    } else if (value.is_object()) {
        Json rebuilt = Json::object();
        for (auto &[key, member] : value.get_ref<Json::object_t &>()) {
            restoreSurrogatesIn(member);
            rebuilt[restoreSurrogates(key)] = std::move(member);
        }
        value = std::move(rebuilt);
    }
}

std::string parseErrorText(std::string_view text, const nlohmann::json::parse_error &error,
    const std::vector<OffsetShift> &shifts)
{
    // error.byte counts the characters read, the offending one included.
    size_t offset = error.byte > 0 ? error.byte - 1 : 0;
    for (auto it = shifts.rbegin(); it != shifts.rend(); ++it) {
        if (offset >= it->rewrittenOffset) {
            offset = offset >= it->growth ? offset - it->growth : 0;
            break;
        }
    }
    offset = std::min(offset, text.size());
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    const size_t column = offset - lineStart + 1;

    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 4:
    // syntax error ..."; keep the part after the position, which names what went wrong.
    std::string reason = error.what();
    const size_t columnAt = reason.find("column ");
    const size_t colon
        = columnAt == std::string::npos ? std::string::npos : reason.find(": ", columnAt);
    if (colon != std::string::npos)
        reason.erase(0, colon + 2);
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

void appendNewline(std::string &out, size_t depth)
{
    out += '\n';
    out.append(depth * 2, ' ');
}

void appendString(std::string &out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    size_t runStart = 0;
    const size_t size = text.size();
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0xED)
            continue;
        if (c == 0xED) {
            // A lone surrogate held as ED A0..BF xx; any other ED sequence is ordinary text.
            if (i + 2 >= size || (static_cast<unsigned char>(text[i + 1]) & 0xE0) != 0xA0)
                continue;
            out.append(text, runStart, i - runStart);
            const unsigned unit = 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6)
                | (static_cast<unsigned char>(text[i + 2]) & 0x3F);
            out += "\\u";
            out += hex[(unit >> 12) & 0xF];
            out += hex[(unit >> 8) & 0xF];
            out += hex[(unit >> 4) & 0xF];
            out += hex[unit & 0xF];
            i += 2;
            runStart = i + 1;
            continue;
        }
        out.append(text, runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(text, runStart, size - runStart);
    out += '"';
}

template<typename Number> void appendInteger(std::string &out, Number number)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

void appendValue(std::string &out, const Json &value, size_t depth)
{
    if (depth > maxWriteDepth)
        throw Error("cannot write JSON: values nested more than " + std::to_string(maxWriteDepth)
            + " levels deep");
    switch (value.type()) {
    case Json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto &[key, member] : value.get_ref<const Json::object_t &>()) {
            if (!first)
                out += ',';
            first = false;
            appendNewline(out, depth + 1);
            appendString(out, key);
            out += ": ";
            appendValue(out, member, depth + 1);
        }
        appendNewline(out, depth);
        out += '}';
        return;
    }
    case Json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const Json &element : value) {
            if (!first)
                out += ',';
            first = false;
            appendNewline(out, depth + 1);
            appendValue(out, element, depth + 1);
        }
        appendNewline(out, depth);
        out += ']';
        return;
    }
    case Json::value_t::string:
        appendString(out, value.get_ref<const std::string &>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        appendInteger(out, value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        appendInteger(out, value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        out += value.dump();
        return;
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
        out += "null";
        return;
    }
}

} // namespace

Json parseJson(std::string_view text, const std::string &path)
{
    std::vector<OffsetShift> shifts;
    const bool rewrite = hasLoneSurrogateEscape(text);
    std::string rewritten;
    if (rewrite)
        rewritten = rewriteLoneSurrogates(text, shifts);
    try {
        Json value = Json::parse(rewrite ? std::string_view(rewritten) : text);
        if (rewrite)
            restoreSurrogatesIn(value);
        return value;
    } catch (const nlohmann::json::parse_error &error) {
        throw Error("cannot parse " + path + ": " + parseErrorText(text, error, shifts));
    }
}

void appendIndentedJson(std::string &out, const Json &value)
{
    appendValue(out, value, 0);
}

std::string writeIndentedJson(const Json &value)
{
    std::string out;
    appendValue(out, value, 0);
    return out;
}

} // namespace vyr
