/*
 * Turns the folder tree under an input folder into lists of paths without opening a document. The
 * first function marks each direct subfolder as a system or not; its items are then handed one by
 * one to the second, which fills in the document and resource paths and passes whatever it skips
 * to the look-alike finders.
 */
#include "system_builder_layout.h"

#include "platform.h"
#include "platform_file.h"
#include "system_builder_documents.h"
#include "system_builder_warnings.h"

namespace vyr {

std::vector<InputFolderItem> listInputFolder(const std::string &inputFolder)
{
    std::vector<InputFolderItem> folders;
    for (const FolderEntry &item : listFolder(inputFolder)) {
        if (item.kind != EntryKind::folder)
            continue;
        // `isSystem` is worked out before the push, because `path` is moved from there.
        std::string path = joinPath(inputFolder, item.name);
        const bool isSystem = isFile(path + "/system.vyr.json");
        folders.push_back({ item.name, std::move(path), isSystem });
    }
    return folders;
}

bool listSystemFolder(
    const InputFolderItem &item, SystemFolder &system, std::vector<ContentWarning> &lookAlikes)
{
    // Cleared first, so an object reused for the next folder carries nothing over, even when the
    // result is false.
    system = {};
    if (!item.isSystem) {
        findSkippedSystemFolder(item.path, lookAlikes);
        return false;
    }
    system.document = item.path + "/system.vyr.json";
    const std::string resourcesFolder = item.path + "/resources";
    if (!isFolder(resourcesFolder)) {
        findMisnamedResourcesFolder(item.path, lookAlikes);
        return true;
    }
    system.resourcesFolder = resourcesFolder;
    try {
        for (const FolderEntry &entry : listFolder(resourcesFolder)) {
            std::string path = joinPath(resourcesFolder, entry.name);
            if (isResourceDocument(path, entry.kind))
                system.resourceDocuments.push_back(std::move(path));
            else
                findSkippedResourceItem(path, entry.kind, lookAlikes);
        }
    } catch (...) {
        // A listing that fails halfway must not pass for a complete one, so the paths gathered so
        // far are dropped. Look-alikes already reported stay.
        system.resourceDocuments.clear();
        system.resourcesError = std::current_exception();
    }
    return true;
}

const std::vector<std::string> &readInputPatterns()
{
    static const std::vector<std::string> patterns { "*/system.vyr.json", "*/resources/*.json" };
    return patterns;
}

} // namespace vyr
