// libFuzzer target for the request core's Host check: the input's lines are the Host values of
// one request. Only a single value naming the loopback (with any port or none) is served, and the
// console line about a refusal shows printable ASCII only, within its bound.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "local_server_http.h"

namespace {

// The accepted names, worked out again here so that the check does not trust the code it checks.
bool referenceIsLoopback(std::string_view host)
{
    std::string lowered(host);
    for (char &c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string_view name : { "localhost", "localhost.", "127.0.0.1", "[::1]" }) {
        if (!std::string_view(lowered).starts_with(name))
            continue;
        const std::string_view rest = std::string_view(lowered).substr(name.size());
        if (rest.empty())
            return true;
        if (rest.front() == ':'
            && rest.find_first_not_of("0123456789", 1) == std::string_view::npos)
            return true;
    }
    return false;
}

[[noreturn]] void fail(const char *property, std::string_view input, const std::string &detail)
{
    std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): %.*s\ndetail: %s\n", property,
        input.size(), static_cast<int>(input.size()), input.data(), detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> hosts;
    for (size_t start = 0; start < input.size();) {
        const size_t end = std::min(input.find('\n', start), input.size());
        hosts.push_back(input.substr(start, end - start));
        start = end + 1;
    }

    for (const std::string_view host : hosts) {
        if (vyr::http::isLoopbackHost(host) != referenceIsLoopback(host))
            fail("isLoopbackHost disagrees with the list of loopback names", input,
                std::string(host));
    }
    const bool served = hosts.empty() || (hosts.size() == 1 && referenceIsLoopback(hosts[0]));
    const auto refusal = vyr::http::refuseForeignHost(hosts);
    if (served == refusal.has_value())
        fail(served ? "a loopback request was refused" : "a foreign request was served", input, "");
    if (refusal && refusal->status != 403)
        fail("a refusal is not a 403", input, std::to_string(refusal->status));

    const std::string line = vyr::http::refusedHostLine(hosts);
    const std::string_view prefix = "⚠️ Refused a request for host \"";
    const std::string_view suffix = "\": only localhost, 127.0.0.1 and [::1] are served";
    if (!line.starts_with(prefix) || !line.ends_with(suffix))
        fail("the refusal line lost its fixed text", input, line);
    const std::string_view shown
        = std::string_view(line).substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F)
            fail("the refusal line shows a byte that is not printable ASCII", input, line);
    }
    // At most 200 shown characters and "...".
    if (shown.size() > 203)
        fail("the refused hosts are not cut short", input, std::to_string(shown.size()));
    return 0;
}
