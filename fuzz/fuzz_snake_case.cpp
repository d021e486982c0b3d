// libFuzzer target for toSnakeCase: whatever the bytes, a resource file name has no separator,
// no "__" and no "_" at either end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system_builder.h"
#include "system_builder_text.h"

namespace {

// What toSnakeCase turns into "_", listed here again so that the check does not trust the code
// it checks: ECMAScript white space and line terminators, then - / ( ) [ ] ' " `.
bool isSeparator(char16_t c)
{
    if (c >= u'\u2000' && c <= u'\u200A')
        return true;
    for (char16_t separator : u"\t\n\v\f\r \u00A0\u1680\u2028\u2029\u202F\u205F\u3000\uFEFF"
                              u"-/()[]'\"`") {
        if (separator != 0 && c == separator)
            return true;
    }
    return false;
}

[[noreturn]] void fail(const char *property, std::string_view text, const std::string &name)
{
    std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): %.*s\noutput: %s\n", property,
        text.size(), static_cast<int>(text.size()), text.data(), name.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string name = vyr::toSnakeCase(text);
    if (name.find("__") != std::string::npos)
        fail("the name holds \"__\"", text, name);
    if (!name.empty() && (name.front() == '_' || name.back() == '_'))
        fail("the name starts or ends with \"_\"", text, name);
    for (char16_t c : vyr::utf16FromUtf8(name)) {
        if (isSeparator(c))
            fail("the name holds a separator", text, name);
    }
    return 0;
}
