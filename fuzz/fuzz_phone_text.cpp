// libFuzzer target for the texts that come from a phone: each line of the input is run through
// the readers of its log and of adb's answers. Whatever the phone sends, what reaches a terminal
// or the window is valid UTF-8 without control characters, within its bound; a log line's tag
// and text are made harmless; the app's uid is never adbd's; comparing versions is antisymmetric.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "local_server_phone_log.h"
#include "local_server_phones.h"

namespace {

[[noreturn]] void fail(const char *property, std::string_view input)
{
    std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): %.*s\n", property, input.size(),
        static_cast<int>(input.size()), input.data());
    std::abort();
}

// Valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF) and no C0, DEL or C1
// control character: worked out again here, not taken from the code it checks.
bool isHarmless(std::string_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(at);
        if (lead < 0x20 || lead == 0x7F)
            return false;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || lead > 0xF4 || lead == 0xC0 || lead == 0xC1 || at + length > text.size())
            return false;
        std::uint32_t value = lead & (0x7F >> length);
        for (size_t i = 1; i < length; ++i) {
            if ((byte(at + i) & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (byte(at + i) & 0x3F);
        }
        const std::uint32_t least[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)
            || (value >= 0x80 && value <= 0x9F))
            return false;
        at += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t limit = size == 0 ? 0 : static_cast<unsigned char>(input.front()) * 16;
    const std::string shown = vyr::harmlessDeviceText(input, limit);
    if (shown.size() > limit)
        fail("harmlessDeviceText stays within its bound", input);
    if (!isHarmless(shown))
        fail("harmlessDeviceText gives harmless UTF-8", input);
    if (vyr::harmlessDeviceText(shown, limit) != shown)
        fail("harmlessDeviceText leaves harmless text as it is", input);

    size_t start = 0;
    std::string_view previous;
    while (start <= input.size()) {
        const size_t end = std::min(input.find('\n', start), input.size());
        const std::string_view line = input.substr(start, end - start);
        if (const std::optional<vyr::PhoneLogLine> parsed = vyr::parseThreadtimeLine(line)) {
            if (!isHarmless(parsed->tag) || !isHarmless(parsed->text)
                || parsed->text.size() > vyr::phoneLogTextLimit)
                fail("a log line's tag and text are harmless and bounded", input);
            if (!isHarmless(vyr::appLogConsoleLine(*parsed, false)))
                fail("the console line is harmless", input);
        }
        const std::optional<int> forward = vyr::compareDottedVersions(previous, line);
        const std::optional<int> backward = vyr::compareDottedVersions(line, previous);
        if (forward.has_value() != backward.has_value() || (forward && *forward != -*backward))
            fail("comparing versions is antisymmetric", input);
        if (const std::optional<int> self = vyr::compareDottedVersions(line, line); self && *self)
            fail("a version equals itself", input);
        previous = line;
        start = end + 1;
    }

    const std::vector<int> uids = vyr::appUidsFromProcNet(input);
    for (size_t i = 0; i < uids.size(); ++i) {
        if (uids[i] == 0 || uids[i] == 2000)
            fail("adbd's sockets never name the app", input);
        if (std::count(uids.begin(), uids.end(), uids[i]) != 1)
            fail("each uid once", input);
    }
    return 0;
}
