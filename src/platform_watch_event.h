#pragma once

#include <string>

// What a folder watch reports: one file below the watched folder appeared, changed or
// disappeared. Folders themselves never appear: a new folder is one "add" per file in it.
namespace vyr {

enum class WatchEventKind { add, modify, remove };

// "add", "modify" or "remove".
const char *watchEventKindName(WatchEventKind kind);

struct WatchEvent
{
    WatchEventKind kind;
    std::string path; // the file's full path
};

} // namespace vyr
