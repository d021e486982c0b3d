#pragma once

// What of an output folder is this tool's own: the names its builds write there. A build
// removes only those (and, in a folder that is the tool's own, everything else too); whatever
// else an author keeps in a folder of their choosing stays where it is.

#include <string>
#include <string_view>
#include <vector>

namespace vyr {

// The files a build writes directly in a system output folder: system.vyr and, for a system
// with resources, resources.json, resources.vyr and resources.vyr.gzip (and the folder
// "resources").
bool isOwnSystemFile(std::string_view name);
// A packed document in an output resources folder: a name ending in ".vyr".
bool isOwnResourceFile(std::string_view name);

// The system output folders that `outputFolder`'s systems.json lists, by name; none when it has
// none or it cannot be read (a name that is not one folder's name is left out).
std::vector<std::string> listedSystemFolders(const std::string &outputFolder);

// What a build removes from the system output folder `folder` whose system is gone: the tool's
// own files there (full paths; in its resources folder too), and the names of what stays
// (`kept`, relative to `folder`, a folder or link as "NAME/"). A link is never looked into.
std::vector<std::string> ownFilesOfGoneSystem(
    const std::string &folder, std::vector<std::string> &kept);

// The entries of `outputFolder` that no build of this tool writes, relative to it and sorted; a
// folder (or a link) as "PATH/", not looked into. A folder the systems catalogue does not list is
// the author's; in one it lists, everything but the tool's own files is. Temporaries count as the
// tool's. A missing folder holds none.
std::vector<std::string> foreignOutputFiles(const std::string &outputFolder);

} // namespace vyr
