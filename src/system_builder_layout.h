#pragma once

// What an input folder holds as the content build reads it: its system folders, each one's
// document and resource documents, and the look-alikes that the build skips. The build, the
// check and the build session's watch read a folder through these, so that they agree on what
// a build reads.

#include <exception>
#include <string>
#include <vector>

#include "system_builder_findings.h"

namespace vyr {

// A folder directly in the input folder.
struct InputFolderItem
{
    std::string name;
    std::string path;
    // Holds system.vyr.json.
    bool isSystem = false;
};

// The folders directly in `inputFolder`, in listing order. Throws when it cannot be listed.
std::vector<InputFolderItem> listInputFolder(const std::string &inputFolder);

// What a system folder holds.
struct SystemFolder
{
    // Its system.vyr.json.
    std::string document;
    // Its resources folder, or empty when it has none.
    std::string resourcesFolder;
    // The resource documents in it, in listing order.
    std::vector<std::string> resourceDocuments;
    // Why the resources folder could not be listed; the document is still there to be read.
    std::exception_ptr resourcesError;
};

// What the folder `item` holds when it is a system folder (false when not); what looks like
// content but is not read goes to `lookAlikes`.
bool listSystemFolder(
    const InputFolderItem &item, SystemFolder &system, std::vector<ContentWarning> &lookAlikes);

// The files whose changes a build reads, as patterns relative to the input folder: the system
// documents and every resource document (also of a folder that holds no system document, so
// that a record made while it held one is not trusted after a change made while it held none).
const std::vector<std::string> &readInputPatterns();

} // namespace vyr
