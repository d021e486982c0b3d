#pragma once

// The mistakes that hand-edited JSON commonly holds, told in words at their own place. The
// reader reports where it stopped: after a trailing comma that is the next line's bracket, and
// its text names the token it expected, not the comma. Once the reader has refused a text, it
// is scanned again here to say what is wrong and where the author has to look.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

struct JsonMistake
{
    // Byte offset in the text where the mistake is.
    size_t offset = 0;
    // "trailing comma after the last element of the array: remove it".
    std::string text;
};

// The mistake that made the reader stop at `stoppedAt` (a byte offset in `text`), when it is
// one of those named here: a trailing or missing comma, a comment, a single-quoted string, a key
// without quotes, NaN or Infinity, a string not closed on its line, a control character in a
// string, and a '{' or '[' still open at the end. Nothing for any other error, which keeps the
// reader's own text.
std::optional<JsonMistake> findJsonMistake(std::string_view text, size_t stoppedAt);

// What the reader lets pass but an author rarely means, at its place: a key given twice in one
// object (the later value is used) and a byte-order mark at the start.
struct JsonNote
{
    enum class Kind { duplicateKey, byteOrderMark };
    Kind kind = Kind::duplicateKey;
    size_t line = 1;
    size_t column = 1;
    std::string text;
};

// The notes of `text`, which the reader has taken: its byte-order mark, then each repeated key
// in document order, at the repeat.
std::vector<JsonNote> findJsonNotes(std::string_view text);
// Only the byte-order mark's note, for a text known to repeat no key.
std::vector<JsonNote> byteOrderMarkNote(std::string_view text);

// 1-based line and column (in bytes, a byte-order mark not counted) of `offset`, as editors
// read "PATH:LINE:COLUMN".
struct TextPlace
{
    size_t line = 1;
    size_t column = 1;
};
TextPlace placeOf(std::string_view text, size_t offset);

} // namespace vyr
