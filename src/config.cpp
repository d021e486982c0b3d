/*
 * Reads and writes the settings as a JSON object, with one parser behind both directions. Loading
 * turns a parse failure into empty settings and a message, while saving runs the same parser over
 * the file already there, only to learn whether it still counts as settings. The parser accepts a
 * file whole or throws, so one bad member makes the entire file unusable. No state is kept between
 * calls: the path is worked out and the file read anew each time.
 */
#include "config.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform.h"
#include "platform_text.h"

namespace vyr {

namespace {

constexpr std::string_view configFileName = ".vyr_dev_config.json";
constexpr std::string_view keptSuffix = ".bad";

// A missing member and an explicit null both count as unset, but an empty string is a set value.
// Any other type throws, which makes the whole file unusable.
std::optional<std::string> textMember(
    const nlohmann::ordered_json &object, const char *name, const std::string &file)
{
    const auto member = object.find(name);
    if (member == object.end() || member->is_null())
        return std::nullopt;
    if (!member->is_string())
        throw Error("cannot read " + file + ": \"" + name + "\" must be a string or null, not "
            + member->type_name());
    return member->get<std::string>();
}

// All four numbers must be present once "window" is an object; a partial place is an error, not
// filled with zeros. A value written as 800.0 is refused too, since JSON parsing stores it as a
// floating-point number.
std::optional<WindowPlace> placeMember(
    const nlohmann::ordered_json &object, const std::string &file)
{
    const auto member = object.find("window");
    if (member == object.end() || member->is_null())
        return std::nullopt;
    if (!member->is_object())
        throw Error("cannot read " + file + ": \"window\" must be an object or null, not "
            + member->type_name());
    WindowPlace place;
    for (auto [name, field] : { std::pair { "x", &WindowPlace::x },
             std::pair { "y", &WindowPlace::y }, std::pair { "width", &WindowPlace::width },
             std::pair { "height", &WindowPlace::height } }) {
        const auto value = member->find(name);
        if (value == member->end() || !value->is_number_integer())
            throw Error(
                "cannot read " + file + ": \"window\" needs a whole number \"" + name + "\"");
        const auto number = value->get<std::int64_t>();
        // Checked while still 64 bits wide: 3000000000 is refused here, where the cast to int
        // below could not hold it.
        if (number < -1'000'000 || number > 1'000'000)
            throw Error("cannot read " + file + ": \"window\" \"" + name + "\" is out of range");
        place.*field = int(number);
    }
    return place;
}

// Members with other names are ignored, so they do not make a file unusable.
DevConfig parseConfig(const std::string &file)
{
    const std::string text = readFile(file);
    nlohmann::ordered_json document;
    try {
        document = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        throw Error("cannot parse " + file + ": " + withoutJsonExceptionTag(error.what()));
    }
    if (!document.is_object())
        throw Error("cannot read " + file + ": the top-level value must be an object, not "
            + document.type_name());
    DevConfig config;
    config.inputFolder = textMember(document, "inputFolder", file);
    config.outputFolder = textMember(document, "outputFolder", file);
    config.editor = textMember(document, "editor", file);
    config.appPackage = textMember(document, "appPackage", file);
    config.window = placeMember(document, file);
    return config;
}

} // namespace

std::string DevConfig::_getConfigFile()
{
    return joinPath(applicationSupportDirectory(), configFileName);
}

DevConfig DevConfig::load()
{
    std::string problem;
    return load(problem);
}

DevConfig DevConfig::load(std::string &problem)
{
    // Cleared first, so that a caller's string from an earlier load cannot pass for a new problem.
    problem.clear();
    const std::string file = _getConfigFile();
    if (fileStatus(file).kind == FileKind::missing)
        return DevConfig();
    try {
        return parseConfig(file);
    } catch (const std::exception &failure) {
        problem = std::string("❌ Failed to parse config file: ") + failure.what()
            + "; the settings start empty, and the file is kept as " + file
            + std::string(keptSuffix) + " when they are next saved";
        printConsoleLine(problem);
        return DevConfig();
    }
}

std::string DevConfig::toJson() const
{
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    // The two folders are written even when unset, so empty settings give
    // {"inputFolder":null,"outputFolder":null}, which textMember reads back as unset.
    document["inputFolder"] = inputFolder ? nlohmann::ordered_json(*inputFolder) : nullptr;
    document["outputFolder"] = outputFolder ? nlohmann::ordered_json(*outputFolder) : nullptr;
    if (editor)
        document["editor"] = *editor;
    if (appPackage)
        document["appPackage"] = *appPackage;
    if (window) {
        document["window"] = { { "x", window->x }, { "y", window->y }, { "width", window->width },
            { "height", window->height } };
    }
    // dump throws when a string is not valid UTF-8, which a folder name on disk may be.
    try {
        return document.dump();
    } catch (const nlohmann::json::exception &failure) {
        throw Error("cannot write the settings: " + withoutJsonExceptionTag(failure.what()));
    }
}

void DevConfig::save() const
{
    const std::string file = _getConfigFile();
    // Made before the file on disk is touched: if the text cannot be produced, the old file stays
    // where it is.
    const std::string text = toJson();
    if (fileStatus(file).kind != FileKind::missing) {
        bool usable = true;
        try {
            parseConfig(file);
        } catch (const std::exception &) {
            usable = false;
        }
        if (!usable) {
            const std::string kept = file + std::string(keptSuffix);
            std::error_code error;
            std::filesystem::rename(file, kept, error);
            // A failed rename ends the save here, before the write below could replace the only
            // copy of the unusable file.
            if (error)
                throw Error(
                    "cannot keep the unusable settings file as " + kept + ": " + error.message());
        }
    }
    writeFileAtomically(file, text, true);
}

} // namespace vyr
