#pragma once

#include <string>
#include <string_view>

// Conversions between the build's UTF-8 strings and UTF-16 code units. The UTF-8 side may hold a
// lone surrogate in its three-byte generalised form (as read from a "\ud800" escape), which
// survives both directions; bytes that are not UTF-8 become U+FFFD.
namespace vyr {

std::u16string utf16FromUtf8(std::string_view text);
std::string utf8FromUtf16(std::u16string_view text);

} // namespace vyr
