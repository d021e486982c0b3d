#include "main_output_source.h"

#include <regex>

#include "platform.h"
#include "platform_file.h"
#include "system_builder_documents.h"

namespace vyr {

std::vector<OutputPathInText> findOutputPaths(const std::string &text)
{
    // A system folder's name, then its packed system document or one packed resource document;
    // at the start of a word or of a URL's path.
    static const std::regex pattern(
        R"((^|[^A-Za-z0-9_.\-/]|https?://[^/\s]+/)([A-Za-z0-9_.\-]+/(system\.vyr|resources/[^\s/"'<>?#]+\.vyr))(?![A-Za-z0-9_]))");
    std::vector<OutputPathInText> found;
    // Most lines name no packed file: the pattern is not run on them.
    if (text.find(".vyr") == std::string::npos)
        return found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        const std::smatch &match = *it;
        found.push_back({ size_t(match.position(2)), size_t(match.length(2)), match.str(2) });
    }
    return found;
}

std::optional<std::string> sourceDocumentOf(
    const std::string &inputFolder, const std::string &outputPath)
{
    const size_t slash = outputPath.find('/');
    if (slash == std::string::npos || slash == 0)
        return std::nullopt;
    const std::string system = outputPath.substr(0, slash);
    const std::string rest = outputPath.substr(slash + 1);
    if (system == "." || system == ".." || rest.find("..") != std::string::npos)
        return std::nullopt;
    const std::string systemFolder = joinPath(inputFolder, system);
    if (rest == "system.vyr") {
        const std::string document = joinPath(systemFolder, "system.vyr.json");
        return isFile(document) ? std::optional(document) : std::nullopt;
    }
    if (!rest.starts_with("resources/") || !rest.ends_with(".vyr"))
        return std::nullopt;
    const std::string name = rest.substr(10, rest.size() - 14);
    const std::string resources = joinPath(systemFolder, "resources");
    std::optional<std::string> source;
    try {
        for (const FolderEntry &entry : listFolder(resources)) {
            const std::string path = joinPath(resources, entry.name);
            if (!isResourceDocument(path, entry.kind))
                continue;
            try {
                std::string indented;
                if (readResourceDocument(path, readFile(path), indented).fileName == name)
                    source = path;
            } catch (const Error &) {
                // A document the build cannot read made no output.
            }
        }
    } catch (const Error &) {
        return std::nullopt;
    }
    return source;
}

} // namespace vyr
