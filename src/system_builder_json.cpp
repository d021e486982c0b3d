#include "system_builder_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "platform.h"
#include "platform_text.h"
#include "system_builder_json_fast.h"
#include "system_builder_json_mistakes.h"

namespace vyr {

namespace {

// nlohmann rejects escapes of lone surrogates. Texts that hold one are rewritten before parsing:
// the surrogate travels through the parser as the noncharacter U+10FFFF (the marker) followed by
// its four hex digits, and a genuine U+10FFFF gets a "!" after it, so the two never collide.
// After parsing, the marker forms are turned into the surrogate's generalised UTF-8 bytes.
constexpr std::string_view markerEscape = "\\udbff\\udfff";
constexpr std::string_view markerBytes = "\xF4\x8F\xBF\xBF";
constexpr size_t maxWriteDepth = 10000;
// Marks the binary values that hold a wide integer's text ("wide int" in ASCII).
constexpr std::uint64_t wideIntegerSubtype = 0x77696465'20696e74;

// Past the limit a value is refused, also where no recursion would overflow: every level adds its
// indent to each line below it, so the text grows with the square of the depth.
[[noreturn]] void refuseTooDeep()
{
    throw Error("cannot write JSON: values nested more than " + std::to_string(maxWriteDepth)
        + " levels deep");
}

// The code unit of the "\uXXXX" escape at `pos` (which points at the backslash), or -1.
int escapedUnitAt(std::string_view text, size_t pos)
{
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u')
        return -1;
    int unit = 0;
    for (size_t i = pos + 2; i < pos + 6; ++i) {
        const int digit = hexDigitValue(text[i]);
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
            unit = unit * 16 + hexDigitValue(text[pos + i]);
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

// "PATH:LINE:COLUMN: what went wrong": the location in the form that editors and terminals
// recognise and open.
std::string parseErrorText(const std::string &path, std::string_view text,
    const nlohmann::json::parse_error &error, const std::vector<OffsetShift> &shifts)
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
    // A mistake that hand-edited JSON commonly holds is told in words, at its own place.
    if (const std::optional<JsonMistake> mistake = findJsonMistake(text, offset)) {
        const TextPlace place = placeOf(text, mistake->offset);
        return path + ":" + std::to_string(place.line) + ":" + std::to_string(place.column) + ": "
            + mistake->text;
    }
    const TextPlace place = placeOf(text, offset);

    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 4:
    // syntax error ..."; keep the part after the position, which names what went wrong.
    std::string reason = error.what();
    const size_t columnAt = reason.find("column ");
    const size_t colon
        = columnAt == std::string::npos ? std::string::npos : reason.find(": ", columnAt);
    if (colon != std::string::npos)
        reason.erase(0, colon + 2);
    return path + ":" + std::to_string(place.line) + ":" + std::to_string(place.column) + ": "
        + reason;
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

// nlohmann gives an integer beyond 64 bits as a double, along with its text: a number's text
// without a fraction or an exponent.
bool isIntegerText(std::string_view text)
{
    if (text.starts_with('-'))
        text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

Json numberFromText(Json::number_float_t value, std::string_view text)
{
    return isIntegerText(text) ? wideInteger(text) : Json(value);
}

template<typename Number> void appendInteger(std::string &out, Number number)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

// Scalars, and containers without members, which take one token.
void appendLeaf(std::string &out, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object:
        out += "{}";
        return;
    case Json::value_t::array:
        out += "[]";
        return;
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
        appendJsonDouble(out, value.get<double>());
        return;
    case Json::value_t::binary:
        if (const std::string_view digits = wideIntegerDigits(value); !digits.empty()) {
            out += digits;
            return;
        }
        out += "null";
        return;
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        return;
    }
}

// Writes `value` as it stands `depth` levels deep. The containers being written are kept on a
// stack of its own instead of the call stack: the build's worker threads may have far less stack
// than the main thread (512 KB on macOS), and how deep a document may be must not depend on that.
// The limit bounds the output, not the stack. `indented` false gives the compact form: no line
// breaks, and no space after a colon.
void appendValue(std::string &out, const Json &value, size_t depth, bool indented = true)
{
    struct Open
    {
        Json::const_iterator next;
        Json::const_iterator end;
        bool isObject;
        bool first;
    };
    std::vector<Open> open;

    // Writes a leaf, or the opening bracket of a container with members and pushes it.
    const auto start = [&](const Json &item, size_t level) {
        if (level > maxWriteDepth)
            refuseTooDeep();
        if (!item.is_structured() || item.empty()) {
            appendLeaf(out, item);
            return;
        }
        out += item.is_object() ? '{' : '[';
        open.push_back({ item.cbegin(), item.cend(), item.is_object(), true });
    };

    start(value, depth);
    while (!open.empty()) {
        Open &top = open.back();
        const size_t level = depth + open.size();
        if (top.next == top.end) {
            if (indented)
                appendNewline(out, level - 1);
            out += top.isObject ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (!top.first)
            out += ',';
        top.first = false;
        if (indented)
            appendNewline(out, level);
        if (top.isObject) {
            appendString(out, top.next.key());
            out += indented ? ": " : ":";
        }
        const Json &item = *top.next;
        ++top.next;
        start(item, level); // may grow `open`: `top` is not used after this
    }
}

// Builds the tree as nlohmann's own parse does (a repeated key keeps its first place and takes
// the last value), except that an integer too wide for 64 bits keeps its digits.
class TreeBuilder
{
public:
    explicit TreeBuilder(Json &root) : _root(root) { }

    bool null() { return add(Json()); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string &text)
    {
        return add(numberFromText(value, text));
    }
    bool string(std::string &value) { return add(Json(std::move(value))); }
    bool binary(Json::binary_t &value) { return add(Json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string &key)
    {
        _slot = &(*_open.back())[key];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    template<typename Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &error)
    {
        throw error;
    }

private:
    // The containers being filled are not changed otherwise until they are closed, so the
    // pointers into them stay valid.
    Json *place(Json value)
    {
        if (_open.empty()) {
            _root = std::move(value);
            return &_root;
        }
        Json &parent = *_open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *_slot = std::move(value);
        return _slot;
    }

    bool add(Json value)
    {
        place(std::move(value));
        return true;
    }

    bool open(Json container)
    {
        _open.push_back(place(std::move(container)));
        return true;
    }

    bool close()
    {
        _open.pop_back();
        return true;
    }

    Json &_root;
    std::vector<Json *> _open;
    Json *_slot = nullptr;
};

// Raised by the streaming writer at a value nested deeper than the writer goes.
struct TooDeepToStream
{ };

// nlohmann SAX events written straight out in the indented layout. Top-level members whose
// keys are in `capture` are also built as trees.
class IndentingHandler
{
public:
    IndentingHandler(std::string &out, std::initializer_list<std::string_view> capture,
        ReindentedDocument &document)
        : _out(out), _capture(capture), _document(document)
    { }

    bool null() { return scalar(Json()); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string &text)
    {
        return scalar(numberFromText(value, text));
    }
    bool binary(Json::binary_t &) { return scalar(Json()); }

    bool string(std::string &value)
    {
        beforeValue();
        appendString(_out, value);
        if (_capturing)
            attach(Json(std::move(value)));
        return true;
    }

    bool start_object(std::size_t)
    {
        beforeValue();
        if (_frames.empty())
            _document.isObject = true;
        _out += '{';
        _frames.push_back({ true, 0, _keyHashes.size() });
        if (_capturing)
            open(Json::object());
        return true;
    }

    bool key(std::string &key)
    {
        Frame &frame = _frames.back();
        const size_t hash = std::hash<std::string_view>()(key);
        for (size_t i = frame.firstKey; i < _keyHashes.size(); ++i) {
            // A repeated key makes the streaming writer give up: the tree keeps the first place
            // and the last value, which only the whole tree can tell. Returning false ends the
            // parse at once.
            if (_keyHashes[i] == hash) {
                _repeatedKey = true;
                return false;
            }
        }
        _keyHashes.push_back(hash);
        if (frame.count++ > 0)
            _out += ',';
        appendNewline(_out, _frames.size());
        appendString(_out, key);
        _out += ": ";
        if (_capturing) {
            _key = std::move(key);
        } else if (_frames.size() == 1) {
            for (std::string_view wanted : _capture) {
                if (key == wanted) {
                    _capturing = true;
                    _captureKey = key;
                    break;
                }
            }
        }
        return true;
    }

    bool end_object() { return close('}'); }

    bool start_array(std::size_t)
    {
        beforeValue();
        _out += '[';
        _frames.push_back({ false, 0, _keyHashes.size() });
        if (_capturing)
            open(Json::array());
        return true;
    }

    bool end_array() { return close(']'); }

    template<typename Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &error)
    {
        throw error;
    }

    // The parse stopped at a key repeated within its object; what was written is incomplete.
    bool repeatedKey() const { return _repeatedKey; }

private:
    struct Frame
    {
        bool isObject;
        size_t count;
        size_t firstKey;
    };

    void beforeValue()
    {
        // Too deep to write, unless a repeated key later replaces this value: only the whole
        // tree can tell.
        if (_frames.size() > maxWriteDepth)
            throw TooDeepToStream();
        if (_frames.empty() || _frames.back().isObject)
            return;
        if (_frames.back().count++ > 0)
            _out += ',';
        appendNewline(_out, _frames.size());
    }

    bool scalar(Json value)
    {
        beforeValue();
        appendLeaf(_out, value);
        if (_capturing)
            attach(std::move(value));
        return true;
    }

    bool close(char bracket)
    {
        const Frame frame = _frames.back();
        _frames.pop_back();
        _keyHashes.resize(frame.firstKey);
        if (frame.count > 0)
            appendNewline(_out, _frames.size());
        _out += bracket;
        if (_capturing) {
            Json done = std::move(_open.back());
            _open.pop_back();
            _key = std::move(_openKeys.back());
            _openKeys.pop_back();
            attach(std::move(done));
        }
        return true;
    }

    // Captured values: containers being filled wait on _open with the key they will have in
    // their parent; a finished value goes into its parent, or into the document once the
    // top-level member is complete.
    void open(Json container)
    {
        _openKeys.push_back(_key);
        _open.push_back(std::move(container));
    }

    void attach(Json value)
    {
        if (_open.empty()) {
            _document.captured[_captureKey] = std::move(value);
            _capturing = false;
            return;
        }
        Json &parent = _open.back();
        if (parent.is_object())
            parent[_key] = std::move(value);
        else
            parent.push_back(std::move(value));
    }

    std::string &_out;
    std::initializer_list<std::string_view> _capture;
    ReindentedDocument &_document;
    std::vector<Frame> _frames;
    std::vector<size_t> _keyHashes;
    bool _capturing = false;
    bool _repeatedKey = false;
    std::string _captureKey;
    std::string _key;
    std::vector<Json> _open;
    std::vector<std::string> _openKeys;
};

} // namespace

Json parseJson(std::string_view text, const std::string &path)
{
    std::vector<OffsetShift> shifts;
    const bool rewrite = hasLoneSurrogateEscape(text);
    std::string rewritten;
    if (rewrite)
        rewritten = rewriteLoneSurrogates(text, shifts);
    try {
        Json value;
        TreeBuilder builder(value);
        Json::sax_parse(rewrite ? std::string_view(rewritten) : text, &builder);
        if (rewrite)
            restoreSurrogatesIn(value);
        return value;
    } catch (const nlohmann::json::parse_error &error) {
        throw Error("cannot parse " + parseErrorText(path, text, error, shifts));
    } catch (const nlohmann::json::exception &error) {
        throw Error("cannot parse " + path + ": " + withoutJsonExceptionTag(error.what()));
    }
}

Json parseJson(std::string_view text, const std::string &path, std::vector<JsonNote> &notes)
{
    Json value = parseJson(text, path);
    notes = findJsonNotes(text);
    return value;
}

void appendJsonString(std::string &out, std::string_view text)
{
    appendString(out, text);
}

void appendJsonDouble(std::string &out, double value)
{
    // The digits of dump() (nlohmann's shortest round trip), without the output adapter and the
    // string that each call of dump() allocates.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    const char *end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<size_t>(end - buffer));
}

Json wideInteger(std::string_view digits)
{
    return Json::binary(
        Json::binary_t::container_type(digits.begin(), digits.end()), wideIntegerSubtype);
}

std::string_view wideIntegerDigits(const Json &value)
{
    if (!value.is_binary())
        return {};
    const Json::binary_t &bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != wideIntegerSubtype)
        return {};
    return std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

std::string writeCompactJson(const Json &value)
{
    std::string out;
    appendValue(out, value, 0, false);
    return out;
}

void appendIndentedJson(std::string &out, const Json &value, size_t depth)
{
    appendValue(out, value, depth);
}

std::string writeIndentedJson(const Json &value)
{
    std::string out;
    appendValue(out, value, 0);
    return out;
}

} // namespace vyr

namespace vyr {

ReindentedDocument reindentJson(std::string_view text, const std::string &path, std::string &out,
    std::initializer_list<std::string_view> capture)
{
    ReindentedDocument document;
    if (!hasLoneSurrogateEscape(text)) {
        if (reindentJsonFast(text, out, capture, document))
            return document;
        const size_t start = out.size();
        try {
            IndentingHandler handler(out, capture, document);
            if (Json::sax_parse(text, &handler) || !handler.repeatedKey()) {
                document.notes = byteOrderMarkNote(text);
                return document;
            }
            out.resize(start);
            document = ReindentedDocument();
        } catch (const TooDeepToStream &) {
            out.resize(start);
            document = ReindentedDocument();
        } catch (const nlohmann::json::parse_error &error) {
            throw Error("cannot parse " + parseErrorText(path, text, error, {}));
        } catch (const nlohmann::json::exception &error) {
            throw Error("cannot parse " + path + ": " + withoutJsonExceptionTag(error.what()));
        }
    }
    // Repeated keys, lone surrogates and values too deep to write take the way through the whole
    // tree, whose writer refuses what is still too deep there.
    const Json value = parseJson(text, path, document.notes);
    appendIndentedJson(out, value);
    document.isObject = value.is_object();
    if (document.isObject) {
        for (const auto &[key, member] : value.get_ref<const Json::object_t &>()) {
            for (std::string_view wanted : capture) {
                if (key == wanted)
                    document.captured[key] = member;
            }
        }
    }
    return document;
}

} // namespace vyr
