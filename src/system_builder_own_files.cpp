/*
 * Sorts the entries of an output folder into the tool's own and the author's, by name, kind and
 * whether a link leads to them. It only reads and reports; deleting is left to the caller. Two
 * name tests are shared by both walks: one splits a single system folder into files to remove and
 * names that stay, the other collects what is foreign in the whole output folder. The second walk
 * first needs the catalogue, since only folders listed there are looked into.
 */
#include "system_builder_own_files.h"

#include <algorithm>
#include <unordered_set>

#include "platform.h"
#include "system_builder_json.h"

namespace vyr {

bool isOwnSystemFile(std::string_view name)
{
    return name == "system.vyr" || name == "resources.json" || name == "resources.vyr"
        || name == "resources.vyr.gzip" || name == "resources";
}

bool isOwnResourceFile(std::string_view name)
{
    // The length test keeps a file named just ".vyr" out: "a.vyr" has five characters and passes,
    // ".vyr" has four and does not.
    return name.size() > 4 && name.ends_with(".vyr");
}

std::vector<std::string> listedSystemFolders(const std::string &outputFolder)
{
    std::vector<std::string> names;
    const std::string path = outputFolder + "/systems.json";
    if (!isFile(path))
        return names;
    try {
        const Json catalogue = parseJson(readFile(path), path);
        const auto systems = catalogue.find("systems");
        if (!catalogue.is_object() || systems == catalogue.end() || !systems->is_array())
            return names;
        for (const Json &entry : *systems) {
            // An entry that is not an object gets its own end iterator, so the test below skips it
            // just like an object without "path".
            const auto name = entry.is_object() ? entry.find("path") : entry.end();
            if (name == entry.end() || !name->is_string())
                continue;
            const std::string folder = name->get<std::string>();
            // Only a folder directly in the output folder: never above it or further down.
            if (!folder.empty() && folder != "." && folder != ".."
                && folder.find('/') == std::string::npos)
                names.push_back(folder);
        }
    } catch (const Error &) {
        // A catalogue that cannot be read lists nothing: its folders count as the author's.
    }
    return names;
}

namespace {

// A folder or a link to anything: looked at as one entry.
bool isWhole(const FolderEntry &entry)
{
    // A link to a plain file counts too, so a linked "a.vyr" is never taken as the tool's own and
    // is listed as "a.vyr/".
    return entry.kind == EntryKind::folder || entry.throughLink;
}

} // namespace

std::vector<std::string> ownFilesOfGoneSystem(
    const std::string &folder, std::vector<std::string> &kept)
{
    std::vector<std::string> own;
    for (const FolderEntry &item : listFolderQuietly(folder)) {
        // Temporaries land in neither list, so the caller hears nothing of them here.
        if (isTemporaryName(item.name))
            continue;
        const std::string path = folder + "/" + item.name;
        // Only a real folder is entered, and only one level deep. A link named "resources" falls
        // through to the test below and is kept as "resources/".
        if (item.name == "resources" && item.kind == EntryKind::folder && !item.throughLink) {
            for (const FolderEntry &file : listFolderQuietly(path)) {
                if (isTemporaryName(file.name))
                    continue;
                if (!isWhole(file) && file.kind == EntryKind::file && isOwnResourceFile(file.name))
                    own.push_back(path + "/" + file.name);
                else
                    kept.push_back("resources/" + file.name + (isWhole(file) ? "/" : ""));
            }
            // The resources folder itself goes into neither list, only what it holds.
            continue;
        }
        if (!isWhole(item) && item.kind == EntryKind::file && isOwnSystemFile(item.name))
            own.push_back(path);
        else
            kept.push_back(item.name + (isWhole(item) ? "/" : ""));
    }
    std::sort(own.begin(), own.end());
    // `kept` is appended to and then sorted as a whole, including names the caller already had in
    // it.
    std::sort(kept.begin(), kept.end());
    return own;
}

std::vector<std::string> foreignOutputFiles(const std::string &outputFolder)
{
    std::vector<std::string> foreign;
    const std::vector<std::string> listed = listedSystemFolders(outputFolder);
    const std::unordered_set<std::string> systems(listed.begin(), listed.end());
    for (const FolderEntry &entry : listFolderQuietly(outputFolder)) {
        if (isTemporaryName(entry.name))
            continue;
        if (!entry.throughLink && entry.kind == EntryKind::file
            && (entry.name == "systems.json" || entry.name == "systems.vyr"))
            continue;
        // Reported as one entry and not entered: a stray file, a link, or a folder missing from
        // the catalogue. An unlisted folder "notes" gives just "notes/", however much it holds.
        // With no readable catalogue this applies to every folder.
        if (entry.kind != EntryKind::folder || entry.throughLink || !systems.count(entry.name)) {
            foreign.push_back(entry.name + (isWhole(entry) ? "/" : ""));
            continue;
        }
        const std::string system = outputFolder + "/" + entry.name;
        for (const FolderEntry &item : listFolderQuietly(system)) {
            if (isTemporaryName(item.name))
                continue;
            const std::string relative = entry.name + "/" + item.name;
            if (item.name == "resources" && item.kind == EntryKind::folder && !item.throughLink) {
                for (const FolderEntry &file : listFolderQuietly(system + "/resources")) {
                    if (isTemporaryName(file.name))
                        continue;
                    // The exact opposite of the test for own resource files in
                    // ownFilesOfGoneSystem; change both together, or a file could be called
                    // foreign here and still be listed for removal there. In a listed system
                    // "alpha", a "readme.txt" among the resources gives
                    // "alpha/resources/readme.txt".
                    if (isWhole(file) || file.kind != EntryKind::file
                        || !isOwnResourceFile(file.name))
                        foreign.push_back(relative + "/" + file.name + (isWhole(file) ? "/" : ""));
                }
                continue;
            }
            if (isWhole(item) || item.kind != EntryKind::file || !isOwnSystemFile(item.name))
                foreign.push_back(relative + (isWhole(item) ? "/" : ""));
        }
    }
    std::sort(foreign.begin(), foreign.end());
    return foreign;
}

} // namespace vyr
