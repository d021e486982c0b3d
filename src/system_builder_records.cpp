/*
 * Keeps an archive's files in byte order of their paths, which the binary search in find() depends
 * on.
 */
#include "system_builder_records.h"

#include <algorithm>

namespace vyr {

ArchiveRecord::ArchiveRecord(
    std::vector<File> listed, std::shared_ptr<const ArchiveContents> contents)
    : _files(std::move(listed)), _contents(std::move(contents))
{
    // An archive's listing comes sorted: checking costs less than sorting again.
    const auto byPath = [](const File &a, const File &b) { return a.first < b.first; };
    if (!std::is_sorted(_files.begin(), _files.end(), byPath))
        std::sort(_files.begin(), _files.end(), byPath);
}

const ArchiveRecord::File *ArchiveRecord::find(std::string_view path) const
{
    const auto it = std::lower_bound(_files.begin(), _files.end(), path,
        [](const File &file, std::string_view wanted) { return file.first < wanted; });
    // The search stops at the first path not below the wanted one: with "a" and "c" listed, "b"
    // lands on "c", hence the equality test.
    return it != _files.end() && it->first == path ? &*it : nullptr;
}

} // namespace vyr
