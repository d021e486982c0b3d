/*
 * Parses text bytewise without keeping state; bad digits and sequences come back as -1, 0 or
 * false. The validity check advances by the lengths the decoder returns.
 */
#include "platform_text.h"

namespace vyr {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// `at` must be below `text.size()`, since the lead byte is read unchecked. When 0 is returned,
// `point` may already hold a partial value.
size_t decodeUtf8(std::string_view text, size_t at, char32_t &point)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    size_t length = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80, so it is refused.
    return point < minimum || point > 0x10FFFF ? 0 : length;
}

bool isValidUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t point = 0;
        const size_t length = decodeUtf8(text, i, point);
        // A zero length has to end the loop here, or `i` would never advance.
        if (length == 0 || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::string withoutJsonExceptionTag(std::string_view message)
{
    if (!message.empty() && message.front() == '[') {
        // With no "] " after the opening bracket, the message is returned whole.
        const size_t end = message.find("] ");
        if (end != std::string_view::npos)
            message.remove_prefix(end + 2);
    }
    return std::string(message);
}

} // namespace vyr
