// libFuzzer target for the request core: a request target, however crafted, is refused or
// resolves inside the served folder, and answerRequest opens and lists nothing outside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "local_server_http.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

// /tmp/vyr-fuzz-PID/served holds a file and a folder; "outside-secret" lies next to it, and a
// sibling whose name starts with the served folder's catches prefix comparisons.
struct Fixture
{
    fs::path root;
    fs::path served;
    struct stat secret
    { };

    Fixture()
    {
        root = fs::temp_directory_path() / ("vyr-fuzz-" + std::to_string(::getpid()));
        served = root / "served";
        fs::create_directories(served / "alpha");
        fs::create_directories(root / "served-sibling");
        vyr::writeFileAtomically((served / "systems.json").string(), "{}");
        vyr::writeFileAtomically((served / "alpha" / "x.vyr").string(), "x");
        vyr::writeFileAtomically((root / "outside-secret").string(), "secret");
        vyr::writeFileAtomically((root / "served-sibling" / "outside-secret").string(), "secret");
        if (::stat((root / "outside-secret").c_str(), &secret) != 0)
            std::abort();
    }

    ~Fixture()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

const Fixture &fixture()
{
    static const Fixture instance;
    return instance;
}

[[noreturn]] void fail(const char *property, std::string_view target, const std::string &detail)
{
    std::fprintf(stderr, "property failed: %s\ntarget (%zu bytes): %.*s\ndetail: %s\n", property,
        target.size(), static_cast<int>(target.size()), target.data(), detail.c_str());
    std::abort();
}

// Whether `path`, lexically normalised, is `folder` or lies below it (component by component,
// so "served-sibling" is not below "served").
bool isInside(const fs::path &folder, const fs::path &path)
{
    const fs::path normal = path.lexically_normal();
    auto part = normal.begin();
    for (auto wanted = folder.begin(); wanted != folder.end(); ++wanted, ++part) {
        if (part == normal.end() || *part != *wanted)
            return false;
    }
    return true;
}

void checkRelative(std::string_view target, const std::optional<std::string> &relative)
{
    if (!relative)
        return;
    const std::string joined = fixture().served.string() + "/" + *relative;
    if (!isInside(fixture().served, joined))
        fail("a decoded path resolves outside the served folder", target, joined);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view target(reinterpret_cast<const char *>(data), size);
    const std::string folder = fixture().served.string();

    // The decoder alone, on whatever follows a "/", and after normalisation.
    if (!target.empty() && target.front() == '/')
        checkRelative(target, vyr::http::decodeRelativePath(target));
    const std::string requestPath = vyr::http::normalizeRequestPath(target);
    if (!requestPath.empty()) {
        if (requestPath.front() != '/')
            fail("a normalised path lacks its leading \"/\"", target, requestPath);
        if (vyr::http::normalizeRequestPath(requestPath) != requestPath)
            fail("normalising a normalised path changes it", target, requestPath);
        checkRelative(target, vyr::http::decodeRelativePath(requestPath));
    }

    const vyr::http::Answer answer = vyr::http::answerRequest(folder, target);
    if (!answer.filePath.empty() && !isInside(fixture().served, answer.filePath))
        fail("answerRequest names a file outside the served folder", target, answer.filePath);
    if (answer.file.get() >= 0) {
        struct stat opened
        { };
        if (::fstat(answer.file.get(), &opened) != 0)
            fail("the opened file cannot be asked what it is", target, answer.filePath);
        if (opened.st_dev == fixture().secret.st_dev && opened.st_ino == fixture().secret.st_ino)
            fail(
                "answerRequest opened the file outside the served folder", target, answer.filePath);
        const fs::path real
            = fs::read_symlink("/proc/self/fd/" + std::to_string(answer.file.get()));
        if (!isInside(fixture().served, real))
            fail("answerRequest opened a file outside the served folder", target, real.string());
    }
    // A listing shows entries as "📄 name</a>"; the secret's name appears only in the parent's.
    if (answer.status == 200
        && answer.body.find("\xF0\x9F\x93\x84 outside-secret</a>") != std::string::npos)
        fail("answerRequest listed a folder outside the served folder", target, answer.body);
    if (answer.status == 200 && answer.body.find("served-sibling") != std::string::npos)
        fail("answerRequest listed a folder outside the served folder", target, answer.body);
    return 0;
}
