#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform_file.h"

// Which files of the served folder a build replaced, added or removed: the identity of every
// file (device, inode, size, times) is remembered from one build to the next. A build replaces a
// file by renaming a new one over it, so a file it left alone keeps its identity. Only reads.
namespace vyr {

class ServedFolderChanges
{
public:
    // The paths below `folder` (relative, "/"-separated, sorted) whose identity differs from the
    // last call's; every file at the first call. A folder that cannot be listed counts as empty.
    std::vector<std::string> update(const std::string &folder);

private:
    std::map<std::string, FileIdentity> _files;
};

} // namespace vyr
