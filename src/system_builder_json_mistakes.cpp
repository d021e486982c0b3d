/*
 * Explains a JSON text in terms its writer can act on: why a refused text was refused, and what is
 * questionable in an accepted one. For a refused text, findJsonMistake runs MistakeScan, a small
 * state machine that goes forward token by token and gives up at the first thing it cannot take;
 * its finding is kept only if it was detected no later than the offset where the reader stopped.
 * For an accepted text, findJsonNotes makes a looser pass that tracks just brackets, commas and
 * strings to find repeated keys. Offsets are in bytes, and placeOf turns them into a line and
 * column.
 */
#include "system_builder_json_mistakes.h"

#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Digits count as word characters, so "12ab" is not taken as the number 12 followed by a word.
// Bytes beyond ASCII do not count, so an unquoted key beginning with one gives an empty word and
// ends the scan without a finding.
bool isWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
        || c == '$';
}

// Wider than what JSON allows: a quote ' or any word character counts too, so that in [1 abc] the
// missing comma is told first, whatever is wrong with the second element.
bool startsValue(char c)
{
    return c == '"' || c == '\'' || c == '{' || c == '[' || c == '-' || isWordCharacter(c);
}

std::string placeText(std::string_view text, size_t offset)
{
    const TextPlace place = placeOf(text, offset);
    return std::to_string(place.line) + ":" + std::to_string(place.column);
}

// Two hex digits hold any byte: 0x1F gives 1 and F, so "U+001F".
std::string codePointText(unsigned char c)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    return std::string("U+00") + hex[c >> 4] + hex[c & 0xF];
}

// How a control character is written inside a JSON string.
std::string escapeOf(unsigned char c)
{
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\f':
        return "\\f";
    default:
        return std::string("\\u00") + hex[c >> 4] + hex[c & 0xF];
    }
}

// A scan as strict as the reader's wherever it matters here. It stops at the first thing it
// does not take; what it stops at is a mistake only when it is one of the kinds it names, and
// is trusted only when it lies no later than where the reader stopped: anything the scan lets
// pass that the reader refuses (a malformed number or escape, invalid UTF-8) stops the reader
// first, and then the reader's own text stands.
class MistakeScan
{
public:
    // Holds a view only, so the text must outlive the scan. The state is never reset, so one
    // object serves one run().
    explicit MistakeScan(std::string_view text) : _text(text) { }

    // Each turn skips white space, then lets _expect choose which function reads the next token;
    // that function moves _pos past the token and sets the next _expect. An empty result means
    // either that the text ended well or that the scan gave up.
    std::optional<JsonMistake> run()
    {
        if (_text.starts_with("\xEF\xBB\xBF"))
            _pos = 3;
        while (true) {
            skipSpace();
            if (_pos >= _text.size())
                return atEnd();
            const char c = _text[_pos];
            // Tested before _done, so a comment after the finished top-level value is found as
            // well. A "//" inside a string never gets here, because string() consumes the whole
            // string in one turn.
            if (c == '/' && _pos + 1 < _text.size()
                && (_text[_pos + 1] == '/' || _text[_pos + 1] == '*'))
                return found(_pos,
                    std::string("comment: JSON has no comments; remove the ")
                        + (_text[_pos + 1] == '/' ? "// comment" : "/* */ comment"));
            if (_done)
                return std::nullopt;
            std::optional<JsonMistake> mistake;
            switch (_expect) {
            case Expect::value:
                mistake = value(c);
                break;
            case Expect::key:
                mistake = key(c);
                break;
            case Expect::colon:
                if (c != ':')
                    return std::nullopt;
                ++_pos;
                _expect = Expect::value;
                break;
            case Expect::commaOrClose:
                mistake = commaOrClose(c);
                break;
            }
            // stop() returns an empty optional, just as a token that was read well does; only
            // _stopped tells the two apart and ends the loop.
            if (mistake || _stopped)
                return mistake;
        }
    }

    // Has meaning only after run() has returned a mistake; otherwise it is still 0.
    size_t detectedAt() const { return _detectedAt; }

private:
    enum class Expect { value, key, colon, commaOrClose };

    struct Open
    {
        char bracket;
        size_t openedAt;
        // True until valueDone() runs with this container on top, which tells "[]" from "[1,]"
        // when a ']' comes.
        bool empty;
    };

    void skipSpace()
    {
        while (_pos < _text.size() && isSpace(_text[_pos]))
            ++_pos;
    }

    // Keeps two offsets apart: `offset` is where the user is pointed, _pos is where the scan stood
    // when it knew. In [1 2] the missing comma is placed at offset 2, right after the 1, but
    // detected at 3, and it is the 3 that is compared with the reader's stop.
    std::optional<JsonMistake> found(size_t offset, std::string text)
    {
        _detectedAt = _pos;
        return JsonMistake { offset, std::move(text) };
    }

    std::optional<JsonMistake> stop()
    {
        _stopped = true;
        return std::nullopt;
    }

    std::optional<JsonMistake> atEnd()
    {
        // With nothing open, the text was either complete or blank; neither is a mistake this scan
        // names.
        if (_open.empty())
            return std::nullopt;
        const Open &open = _open.back();
        return found(_text.size(),
            std::string("unclosed '") + open.bracket + "' at the end of the file: it was opened at "
                + placeText(_text, open.openedAt));
    }

    // Call it with _pos already past the value and, for a container, after that container was
    // popped, so that _open.back() is the parent that gains a member.
    void valueDone()
    {
        _lastValueEnd = _pos;
        if (_open.empty()) {
            _done = true;
            return;
        }
        _open.back().empty = false;
        _expect = Expect::commaOrClose;
    }

    std::optional<JsonMistake> trailingComma()
    {
        const bool object = _open.back().bracket == '{';
        return found(_lastComma,
            std::string("trailing comma after the last ")
                + (object ? "member of the object" : "element of the array") + ": remove it");
    }

    bool digitAt(size_t at) const
    {
        return at < _text.size() && _text[at] >= '0' && _text[at] <= '9';
    }

    // A number as JSON writes it, ending where nothing of a number or word follows.
    bool number()
    {
        // Works on a copy of _pos, which moves only when the whole number is good.
        size_t at = _pos;
        if (_text[at] == '-')
            ++at;
        if (!digitAt(at))
            return false;
        // A leading 0 stands alone: in "01" the 1 is left over, and the check for a following word
        // character then refuses the number.
        if (_text[at] == '0')
            ++at;
        else
            while (digitAt(at))
                ++at;
        if (at < _text.size() && _text[at] == '.') {
            if (!digitAt(++at))
                return false;
            while (digitAt(at))
                ++at;
        }
        if (at < _text.size() && (_text[at] == 'e' || _text[at] == 'E')) {
            ++at;
            if (at < _text.size() && (_text[at] == '+' || _text[at] == '-'))
                ++at;
            if (!digitAt(at))
                return false;
            while (digitAt(at))
                ++at;
        }
        if (at < _text.size() && (isWordCharacter(_text[at]) || _text[at] == '.'))
            return false;
        _pos = at;
        return true;
    }

    std::string word() const
    {
        size_t end = _pos;
        while (end < _text.size() && isWordCharacter(_text[end]))
            ++end;
        return std::string(_text.substr(_pos, end - _pos));
    }

    std::optional<JsonMistake> value(char c)
    {
        // A ']' is legal where a value is expected only straight after '['. The bracket test keeps
        // a ']' inside an object, as in {"a":], away from this branch.
        if (c == ']' && !_open.empty() && _open.back().bracket == '[') {
            if (!_open.back().empty || _afterComma)
                return trailingComma();
            return close();
        }
        // Cleared before a nested container opens; otherwise the inner ']' of [1,[]] would be
        // taken for one after a trailing comma.
        _afterComma = false;
        switch (c) {
        case '"':
            return string();
        case '\'':
            return singleQuoted();
        case '{':
        case '[':
            // Nesting is kept in this vector, not in recursive calls, so deep input does not use
            // up the call stack.
            _open.push_back({ c, _pos, true });
            ++_pos;
            _expect = c == '{' ? Expect::key : Expect::value;
            return std::nullopt;
        default:
            break;
        }
        // Has to come before the number branch, where the '-' would make number() fail and the
        // scan stop without a finding.
        if (c == '-' && _text.substr(_pos + 1).starts_with("Infinity"))
            return found(_pos, "-Infinity is not a JSON number: write a number, or null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            // A malformed number ("01", "1.", "-x") is the reader's to tell.
            if (!number())
                return stop();
            valueDone();
            return std::nullopt;
        }
        // Empty when c is not a word character, as for a stray ':' or ','; it then matches no
        // literal and falls through to stop().
        const std::string literal = word();
        if (literal == "NaN" || literal == "Infinity")
            return found(_pos, literal + " is not a JSON number: write a number, or null");
        if (literal == "true" || literal == "false" || literal == "null") {
            _pos += literal.size();
            valueDone();
            return std::nullopt;
        }
        return stop();
    }

    // A '}' is accepted here only right after '{'; after a comma it is reported at that comma.
    // Otherwise a quoted string must come, and then a colon.
    std::optional<JsonMistake> key(char c)
    {
        if (c == '}') {
            if (_afterComma)
                return trailingComma();
            return close();
        }
        _afterComma = false;
        if (c == '"') {
            std::optional<JsonMistake> mistake = string();
            if (!mistake && !_stopped)
                _expect = Expect::colon;
            return mistake;
        }
        if (c == '\'')
            return singleQuoted();
        const std::string name = word();
        if (!name.empty())
            return found(_pos, "key without quotes: write it as \"" + name + "\"");
        return stop();
    }

    std::optional<JsonMistake> commaOrClose(char c)
    {
        // The top of the stack exists here: valueDone() sets this state only while a container is
        // open.
        const bool object = _open.back().bracket == '{';
        if (c == ',') {
            _lastComma = _pos;
            _afterComma = true;
            ++_pos;
            _expect = object ? Expect::key : Expect::value;
            return std::nullopt;
        }
        if (c == (object ? '}' : ']'))
            return close();
        if (startsValue(c))
            return found(_lastValueEnd,
                std::string("missing comma: a ',' must come between two ")
                    + (object ? "members of an object" : "elements of an array"));
        return stop();
    }

    // The pop comes first, so that valueDone() marks the parent as filled, or sets _done when the
    // outermost container closes.
    std::optional<JsonMistake> close()
    {
        _open.pop_back();
        ++_pos;
        valueDone();
        return std::nullopt;
    }

    std::optional<JsonMistake> singleQuoted()
    {
        return found(_pos, "single-quoted string: JSON strings are in double quotes (\")");
    }

    // The string whose opening quote is at _pos; after it, the value (or key) is done.
    std::optional<JsonMistake> string()
    {
        // Keys and values share this function; for a key valueDone() is not called, and key() sets
        // the colon as next.
        const bool isKey = _expect == Expect::key;
        size_t at = _pos + 1;
        while (true) {
            if (at >= _text.size()) {
                const size_t opened = _pos;
                _pos = _text.size();
                return found(_pos,
                    "string not closed before the end of the file: it opened at "
                        + placeText(_text, opened) + "; add the closing '\"'");
            }
            const unsigned char c = static_cast<unsigned char>(_text[at]);
            if (c == '"')
                break;
            // Skips the escaped character unread, so \" does not end the string. If the backslash
            // is the last byte, `at` passes the end and the check at the top of the loop catches
            // it.
            if (c == '\\') {
                at += 2;
                continue;
            }
            if (c == '\n' || c == '\r') {
                const size_t opened = _pos;
                _pos = at;
                return found(at,
                    "string not closed before the end of its line: it opened at "
                        + placeText(_text, opened) + "; add the closing '\"'");
            }
            // Line breaks were handled above, so this is left with tabs and the other characters
            // below 0x20.
            if (c < 0x20) {
                _pos = at;
                return found(at,
                    "control character " + codePointText(c) + " in a string: write it as "
                        + escapeOf(c));
            }
            ++at;
        }
        _pos = at + 1;
        if (!isKey)
            valueDone();
        return std::nullopt;
    }

    std::string_view _text;
    size_t _pos = 0;
    size_t _detectedAt = 0;
    size_t _lastValueEnd = 0;
    size_t _lastComma = 0;
    bool _afterComma = false;
    bool _done = false;
    bool _stopped = false;
    Expect _expect = Expect::value;
    std::vector<Open> _open;
};

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// The end of the string whose opening quote is at `at` in a text the reader has taken: the
// offset after its closing quote.
size_t stringEnd(std::string_view text, size_t at)
{
    // Starts after the opening quote and steps over the byte after each backslash: in "a\"b" the
    // middle quote is passed and the last one ends the string.
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at + 1;
    }
    return text.size();
}

// A key as the reader holds it, its escapes resolved, so that "a" and "\u0061" are one key.
std::string keyOf(std::string_view token)
{
    // Without a backslash the key is just the text between its quotes, which spares the parser for
    // ordinary keys.
    if (token.find('\\') == std::string_view::npos)
        return std::string(token.substr(1, token.size() - 2));
    try {
        return nlohmann::json::parse(token).get<std::string>();
    } catch (const nlohmann::json::exception &) {
        // A lone surrogate's escape, which nlohmann refuses: its text stands for it.
        return std::string(token);
    }
}

} // namespace

std::vector<JsonNote> byteOrderMarkNote(std::string_view text)
{
    if (!text.starts_with(byteOrderMark))
        return {};
    return { { JsonNote::Kind::byteOrderMark, 1, 1,
        "byte-order mark at the start: the build reads past it, but other JSON readers may "
        "refuse it; save the file as UTF-8 without a byte-order mark" } };
}

// Gives the byte-order mark note first, then one note for each repeat of a key, in text order; a
// key written three times gives two notes. It does no checking of its own and relies on a text the
// reader has accepted.
std::vector<JsonNote> findJsonNotes(std::string_view text)
{
    std::vector<JsonNote> notes = byteOrderMarkNote(text);
    // The reader takes a NUL byte outside a string for the end of the text, and reads no further.
    text = text.substr(0, text.find('\0'));
    // For each open container: whether it is an object, and the keys seen in it.
    struct Open
    {
        bool isObject;
        // Each object has its own set, dropped when it closes, so in {"a":{"b":1},"b":2} the two
        // "b" do not clash.
        std::unordered_set<std::string> keys;
    };
    std::vector<Open> open;
    // True after '{' and after a comma directly in an object, and cleared by the next string, so
    // strings that are values are never taken for keys.
    bool expectKey = false;
    // Places are counted on from the last one: a text with many repeats is read once.
    TextPlace place;
    size_t placed = 0;
    size_t lineStart = text.starts_with(byteOrderMark) ? byteOrderMark.size() : 0;
    // Works only for offsets that do not go backwards, which holds because the loop below moves
    // forward. Calling placeOf for each repeat would count from the start every time.
    const auto placeAt = [&](size_t offset) {
        for (; placed < offset; ++placed) {
            if (text[placed] == '\n') {
                ++place.line;
                lineStart = placed + 1;
            }
        }
        place.column = offset - lineStart + 1;
        return place;
    };
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '{' || c == '[') {
            open.push_back({ c == '{', {} });
            expectKey = c == '{';
            ++at;
        } else if (c == '}' || c == ']') {
            if (!open.empty())
                open.pop_back();
            expectKey = false;
            ++at;
        } else if (c == ',') {
            // Asks the container now on top: after an inner array or object has closed, the comma
            // belongs to the outer one.
            expectKey = !open.empty() && open.back().isObject;
            ++at;
        } else if (c == '"') {
            const size_t end = stringEnd(text, at);
            if (expectKey && !open.empty()) {
                const std::string_view token = text.substr(at, end - at);
                if (!open.back().keys.insert(keyOf(token)).second) {
                    const TextPlace keyPlace = placeAt(at);
                    notes.push_back({ JsonNote::Kind::duplicateKey, keyPlace.line, keyPlace.column,
                        "duplicate key " + std::string(token) + ": the later value is used" });
                }
            }
            expectKey = false;
            at = end;
        } else {
            ++at;
        }
    }
    return notes;
}

TextPlace placeOf(std::string_view text, size_t offset)
{
    offset = std::min(offset, text.size());
    TextPlace place;
    size_t lineStart = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++place.line;
            lineStart = i + 1;
        }
    }
    // A byte-order mark takes no column: editors do not show it.
    if (place.line == 1 && text.starts_with("\xEF\xBB\xBF") && offset >= 3)
        lineStart = 3;
    place.column = offset - lineStart + 1;
    return place;
}

// `stoppedAt` is the byte offset in the same text where the reader gave up. A mistake detected
// beyond it is dropped, since the reader had already refused something earlier that the scan let
// pass.
std::optional<JsonMistake> findJsonMistake(std::string_view text, size_t stoppedAt)
{
    MistakeScan scan(text);
    std::optional<JsonMistake> mistake = scan.run();
    if (!mistake || scan.detectedAt() > stoppedAt)
        return std::nullopt;
    return mistake;
}

} // namespace vyr
