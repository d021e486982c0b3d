/*
 * Walks a folder tree, notes the identity of each regular file under its relative path, and
 * compares that map with the one kept from the last call. Both maps are ordered by path, so one
 * pass in step finds added, replaced and removed files. The new map then takes the old one's
 * place.
 */
#include "local_server_folder_changes.h"

#include <algorithm>

#include "platform.h"

namespace vyr {

namespace {

void listFiles(const std::string &folder, const std::string &relative,
    std::map<std::string, FileIdentity> &files, int depth)
{
    // Links may make a cycle; output trees are a few levels deep.
    constexpr int depthLimit = 32;
    if (depth > depthLimit)
        return;
    // Caught per folder: an unreadable subfolder ends its own listing, and the parent goes on with
    // its next entry.
    try {
        FolderReader reader(relative.empty() ? folder : folder + "/" + relative);
        while (const std::optional<FolderEntry> entry = reader.next()) {
            const std::string path = relative.empty() ? entry->name : relative + "/" + entry->name;
            if (entry->kind == EntryKind::folder) {
                listFiles(folder, path, files, depth + 1);
            } else if (entry->kind == EntryKind::file) {
                const FileStatus status = fileStatus(folder + "/" + path);
                if (status.isFile())
                    files.emplace(path, status.identity);
            }
        }
    } catch (const Error &) {
        // Gone or unreadable: nothing below it is served either.
    }
}

} // namespace

std::vector<std::string> ServedFolderChanges::update(const std::string &folder)
{
    std::map<std::string, FileIdentity> files;
    listFiles(folder, {}, files, 0);
    std::vector<std::string> changed;
    // With a, b, d remembered and b (new identity), c, d found, this reports a as removed, b as
    // replaced and c as added; d is skipped.
    auto before = _files.begin();
    for (const auto &[path, identity] : files) {
        while (before != _files.end() && before->first < path)
            changed.push_back((before++)->first);
        if (before != _files.end() && before->first == path) {
            if (!(before->second == identity))
                changed.push_back(path);
            ++before;
        } else {
            changed.push_back(path);
        }
    }
    for (; before != _files.end(); ++before)
        changed.push_back(before->first);
    std::sort(changed.begin(), changed.end());
    _files = std::move(files);
    return changed;
}

} // namespace vyr
