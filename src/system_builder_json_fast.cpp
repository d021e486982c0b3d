#include "system_builder_json_fast.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include <simdjson.h>

namespace vyr {

namespace {

namespace ondemand = simdjson::ondemand;

// Deeper documents take the other way; this bounds the recursion on a worker's small stack.
constexpr size_t maxFastDepth = 128;
// Documents up to this size reuse their thread's reader and buffer; larger ones get their own,
// freed afterwards, so that no thread keeps the memory of its largest document.
constexpr size_t reusedCapacity = size_t(1) << 20;

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

std::string_view withoutTrailingSpace(std::string_view token)
{
    while (!token.empty() && isJsonSpace(token.back()))
        token.remove_suffix(1);
    return token;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? exactly: simdjson leaves the grammar of a
// number it is not asked to convert unchecked.
bool isJsonNumber(std::string_view text, bool &isInteger)
{
    size_t i = 0;
    const size_t size = text.size();
    if (i < size && text[i] == '-')
        ++i;
    if (i == size)
        return false;
    if (text[i] == '0') {
        ++i;
    } else if (isDigit(text[i])) {
        while (i < size && isDigit(text[i]))
            ++i;
    } else {
        return false;
    }
    isInteger = true;
    if (i < size && text[i] == '.') {
        isInteger = false;
        if (++i == size || !isDigit(text[i]))
            return false;
        while (i < size && isDigit(text[i]))
            ++i;
    }
    if (i < size && (text[i] == 'e' || text[i] == 'E')) {
        isInteger = false;
        if (++i < size && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (i == size || !isDigit(text[i]))
            return false;
        while (i < size && isDigit(text[i]))
            ++i;
    }
    return i == size;
}

template<typename Number> bool parsesWhole(std::string_view text, Number &number)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// An integer that fits neither 64-bit form.
bool isWideInteger(std::string_view token)
{
    bool isInteger = false;
    std::int64_t negative = 0;
    std::uint64_t positive = 0;
    return isJsonNumber(token, isInteger) && isInteger
        && !(token.front() == '-' ? parsesWhole(token, negative) : parsesWhole(token, positive));
}

void appendNewline(std::string &out, size_t depth)
{
    // One append for the common depths.
    static constexpr std::string_view newlineAndIndent = "\n                                ";
    if (depth * 2 < newlineAndIndent.size()) {
        out.append(newlineAndIndent.data(), 1 + depth * 2);
        return;
    }
    out += '\n';
    out.append(depth * 2, ' ');
}

// The key of `field` as the text has it, when it holds no escape: it is then its own value, and
// the writer would escape nothing in it (stage 1 refused control characters and invalid UTF-8).
bool plainKey(ondemand::field &field, std::string_view &key)
{
    const char *start = field.key().raw();
    const char *end = start;
    while (*end != '"' && *end != '\\')
        ++end;
    if (*end == '\\')
        return false;
    key = std::string_view(start, static_cast<size_t>(end - start));
    return true;
}

// What a thread's reindenter keeps from one document to the next, so that the common document
// allocates nothing for them.
struct ReindenterStacks
{
    // The keys of the objects being written, innermost last; they live in the reader's buffers.
    std::vector<std::string_view> keys;
    // The members and elements of the captured containers being read, innermost last: a
    // container is made at its end with room for all of them, since growing nlohmann's object
    // would copy (not move) every member already in it.
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> elements;
    // The captured top-level members, in document order.
    std::vector<std::pair<std::string_view, Json>> captured;

    void clear()
    {
        // What an unusually large captured value left behind is not kept for the next one.
        constexpr size_t keptCapacity = 4096;
        keys.clear();
        members.clear();
        elements.clear();
        captured.clear();
        if (members.capacity() > keptCapacity)
            members.shrink_to_fit();
        if (elements.capacity() > keptCapacity)
            elements.shrink_to_fit();
    }
};

class FastReindenter
{
public:
    FastReindenter(
        std::string &out, std::initializer_list<std::string_view> capture, ReindenterStacks &stacks)
        : _out(out),
          _capture(capture),
          _keys(stacks.keys),
          _members(stacks.members),
          _elements(stacks.elements),
          _captured(stacks.captured)
    { }

    bool document(ondemand::document &document, const char *end, ReindentedDocument &result)
    {
        ondemand::json_type type;
        if (document.type().get(type))
            return false;
        if (type == ondemand::json_type::object) {
            ondemand::object object;
            if (document.get_object().get(object) || !writeObject(object, 0, nullptr, true)
                || !atEnd(document))
                return false;
            result.isObject = true;
            Json::object_t &captured = result.captured.get_ref<Json::object_t &>();
            captured.reserve(captured.size() + _captured.size());
            for (auto &[key, value] : _captured)
                captured.emplace_back(std::string(key), std::move(value));
            return true;
        }
        if (type == ondemand::json_type::array) {
            ondemand::array array;
            return !document.get_array().get(array) && writeArray(array, 0, nullptr)
                && atEnd(document);
        }
        // A scalar at the top: its token must run to the end of the text, else something
        // follows it.
        std::string_view token;
        if (document.raw_json_token().get(token) || token.data() + token.size() != end)
            return false;
        return writeScalar(document, type, token, nullptr);
    }

private:
    // Nothing may follow the top-level value.
    static bool atEnd(ondemand::document &document)
    {
        const char *location = nullptr;
        return document.current_location().get(location) == simdjson::OUT_OF_BOUNDS;
    }

    bool writeValue(ondemand::value value, size_t depth, Json *capture)
    {
        if (depth > maxFastDepth)
            return false;
        ondemand::json_type type;
        if (value.type().get(type))
            return false;
        switch (type) {
        case ondemand::json_type::object: {
            ondemand::object object;
            return !value.get_object().get(object) && writeObject(object, depth, capture, false);
        }
        case ondemand::json_type::array: {
            ondemand::array array;
            return !value.get_array().get(array) && writeArray(array, depth, capture);
        }
        default:
            return writeScalar(value, type, value.raw_json_token(), capture);
        }
    }

    bool writeObject(ondemand::object &object, size_t depth, Json *capture, bool top)
    {
        _out += '{';
        const size_t firstKey = _keys.size();
        const size_t firstMember = _members.size();
        size_t count = 0;
        for (auto member : object) {
            ondemand::field field;
            std::string_view key;
            if (std::move(member).get(field))
                return false;
            const bool plain = plainKey(field, key);
            if (!plain && field.unescaped_key().get(key))
                return false;
            // A repeated key keeps its first place and its last value: only the other way,
            // through the whole tree, can tell what that is.
            for (size_t i = firstKey; i < _keys.size(); ++i) {
                if (_keys[i] == key)
                    return false;
            }
            _keys.push_back(key);
            if (count++ > 0)
                _out += ',';
            appendNewline(_out, depth + 1);
            if (plain) {
                _out += '"';
                _out += key;
                _out += "\": ";
            } else {
                appendJsonString(_out, key);
                _out += ": ";
            }
            Json value;
            Json *child = capture ? &value : nullptr;
            if (!capture && top) {
                for (std::string_view wanted : _capture) {
                    if (key == wanted) {
                        child = &value;
                        break;
                    }
                }
            }
            if (!writeValue(field.value(), depth + 1, child))
                return false;
            if (capture)
                _members.emplace_back(std::string(key), std::move(value));
            else if (child)
                _captured.emplace_back(key, std::move(value));
        }
        _keys.resize(firstKey);
        if (capture) {
            *capture = Json::object();
            Json::object_t &members = capture->get_ref<Json::object_t &>();
            members.reserve(_members.size() - firstMember);
            for (size_t i = firstMember; i < _members.size(); ++i)
                members.emplace_back(std::move(_members[i].first), std::move(_members[i].second));
            _members.resize(firstMember);
        }
        if (count > 0)
            appendNewline(_out, depth);
        _out += '}';
        return true;
    }

    bool writeArray(ondemand::array &array, size_t depth, Json *capture)
    {
        _out += '[';
        const size_t firstElement = _elements.size();
        size_t count = 0;
        for (auto element : array) {
            ondemand::value value;
            if (std::move(element).get(value))
                return false;
            if (count++ > 0)
                _out += ',';
            appendNewline(_out, depth + 1);
            Json item;
            if (!writeValue(value, depth + 1, capture ? &item : nullptr))
                return false;
            if (capture)
                _elements.push_back(std::move(item));
        }
        if (capture) {
            *capture = Json::array();
            Json::array_t &elements = capture->get_ref<Json::array_t &>();
            elements.reserve(_elements.size() - firstElement);
            std::move(_elements.begin() + static_cast<std::ptrdiff_t>(firstElement),
                _elements.end(), std::back_inserter(elements));
            _elements.resize(firstElement);
        }
        if (count > 0)
            appendNewline(_out, depth);
        _out += ']';
        return true;
    }

    // `rawToken` is the scalar's text with the spaces after it, taken from `source` (a value or
    // a document of one scalar) before it is consumed. Every scalar is consumed: one that is
    // not is skipped over by the iteration without checking what follows it.
    template<typename Source>
    bool writeScalar(
        Source &source, ondemand::json_type type, std::string_view rawToken, Json *capture)
    {
        const std::string_view token = withoutTrailingSpace(rawToken);
        switch (type) {
        case ondemand::json_type::string: {
            if (token.size() < 2 || token.back() != '"')
                return false;
            const std::string_view inner = token.substr(1, token.size() - 2);
            // Without a backslash the text between the quotation marks is the value, and the
            // writer would escape nothing in it: control characters and invalid UTF-8 were
            // refused when the text was read.
            if (inner.find('\\') == std::string_view::npos) {
                ondemand::raw_json_string raw;
                if (source.get_raw_json_string().get(raw))
                    return false;
                _out += token;
                if (capture)
                    *capture = std::string(inner);
                return true;
            }
            std::string_view text;
            if (source.get_string().get(text))
                return false;
            appendJsonString(_out, text);
            if (capture)
                *capture = std::string(text);
            return true;
        }
        case ondemand::json_type::number: {
            // simdjson refuses an integer beyond 64 bits as a number, but reads it as a double
            // (and refuses it beyond a double's range): that consumes it, and its digits are
            // written from the token.
            // Below 20 characters every integer fits 64 bits: the scan is for the rare long one.
            if (token.size() >= 20 && isWideInteger(token)) {
                double number = 0;
                if (source.get_double().get(number))
                    return false;
                return writeNumber(token, capture);
            }
            ondemand::number number;
            if (source.get_number().get(number))
                return false;
            return writeNumber(token, capture);
        }
        case ondemand::json_type::boolean: {
            bool value = false;
            if (source.get_bool().get(value) || token != (value ? "true" : "false"))
                return false;
            _out += token;
            if (capture)
                *capture = value;
            return true;
        }
        case ondemand::json_type::null: {
            bool isNull = false;
            if (source.is_null().get(isNull) || !isNull || token != "null")
                return false;
            _out += token;
            if (capture)
                *capture = nullptr;
            return true;
        }
        default:
            return false;
        }
    }

    // Numbers are written as the other way writes them: an integer in plain decimal ("-0" as
    // "0"), signed when it has a minus sign, and one beyond 64 bits as its own digits; any other
    // number as the double it reads as, in nlohmann's text. A number beyond a double's range,
    // which that way refuses, is declined.
    bool writeNumber(std::string_view token, Json *capture)
    {
        bool isInteger = false;
        if (!isJsonNumber(token, isInteger))
            return false;
        if (isInteger) {
            Json value;
            std::int64_t negative = 0;
            std::uint64_t positive = 0;
            double wide = 0;
            if (token.front() == '-' && parsesWhole(token, negative))
                value = negative;
            else if (token.front() != '-' && parsesWhole(token, positive))
                value = positive;
            else if (parsesWhole(token, wide) && std::isfinite(wide))
                value = wideInteger(token);
            else
                return false;
            if (token == "-0")
                _out += '0';
            else
                _out += token;
            if (capture)
                *capture = std::move(value);
            return true;
        }
        double number = 0;
        if (!parsesWhole(token, number) || !std::isfinite(number))
            return false;
        appendJsonDouble(_out, number);
        if (capture)
            *capture = number;
        return true;
    }

    std::string &_out;
    std::initializer_list<std::string_view> _capture;
    std::vector<std::string_view> &_keys;
    std::vector<std::pair<std::string, Json>> &_members;
    std::vector<Json> &_elements;
    std::vector<std::pair<std::string_view, Json>> &_captured;
};

struct Reader
{
    ondemand::parser parser;
    std::string buffer; // the text and simdjson's padding after it
    ReindenterStacks stacks;
};

bool reindentWith(Reader &reader, std::string_view text, std::string &out,
    std::initializer_list<std::string_view> capture, ReindentedDocument &document)
{
    reader.buffer.assign(text);
    reader.buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
    ondemand::document parsed;
    if (reader.parser
            .iterate(simdjson::padded_string_view(
                reader.buffer.data(), text.size(), reader.buffer.size()))
            .get(parsed))
        return false;
    // A declined document may leave members on the stacks.
    reader.stacks.clear();
    FastReindenter reindenter(out, capture, reader.stacks);
    return reindenter.document(parsed, reader.buffer.data() + text.size(), document);
}

} // namespace

bool reindentJsonFast(std::string_view text, std::string &out,
    std::initializer_list<std::string_view> capture, ReindentedDocument &document)
{
    // nlohmann skips a byte-order mark; simdjson would not.
    if (text.starts_with("\xEF\xBB\xBF"))
        return false;
    const size_t start = out.size();
    // `document` is changed only once the whole text is taken.
    bool done = false;
    if (text.size() <= reusedCapacity) {
        thread_local Reader reader;
        done = reindentWith(reader, text, out, capture, document);
    } else {
        Reader reader;
        done = reindentWith(reader, text, out, capture, document);
    }
    if (!done)
        out.resize(start);
    return done;
}

} // namespace vyr
