#include "system_builder_commit.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "system_builder_pipeline.h"

namespace vyr {

namespace {

// The files below the folder `folder` (links not followed). Each entry's kind comes with the
// listing: a folder of 20 000 documents is not looked at once more per file.
void filesBelow(const std::string &folder, std::vector<std::string> &files, int depth)
{
    try {
        for (const FolderEntry &entry : listFolder(folder)) {
            std::string path = folder + "/" + entry.name;
            if (entry.kind == EntryKind::folder && !entry.throughLink && depth <= 32)
                filesBelow(path, files, depth + 1);
            else
                files.push_back(std::move(path));
        }
    } catch (const Error &) { }
}

// The files at or below `path` (links not followed).
void filesAtOrBelow(const std::string &path, std::vector<std::string> &files)
{
    const FileStatus status = fileStatus(path);
    if (!status.isFolder() || status.throughLink) {
        files.push_back(path);
        return;
    }
    filesBelow(path, files, 1);
}

} // namespace

BuildCommit::BuildCommit(std::string outputFolder) : _outputFolder(std::move(outputFolder))
{
    if (isMissing(_outputFolder)) {
        vyr::makeFolder(_outputFolder);
        _madeFolders.push_back(_outputFolder);
    }
}

BuildCommit::~BuildCommit()
{
    if (_committed)
        return;
    // Temporaries first: a made folder goes only once it is empty again.
    _files.clear();
    _catalogue.clear();
    for (const auto &[staged, target] : _staged) {
        try {
            removeTree(staged);
        } catch (const Error &) {
            // Left as a hidden temporary, which the next build removes.
        }
    }
    for (const Anew &anew : _anew) {
        try {
            removeTree(anew.container);
        } catch (const Error &) { }
    }
    for (auto folder = _madeFolders.rbegin(); folder != _madeFolders.rend(); ++folder)
        removeEmptyFolder(*folder);
}

std::string BuildCommit::stage(const std::string &folder)
{
    std::string staged = temporarySiblingOf(folder);
    vyr::makeFolder(staged);
    _staged.emplace_back(staged, folder);
    return staged;
}

std::string BuildCommit::stageAnew(const std::string &folder)
{
    Anew anew;
    anew.container = temporarySiblingOf(folder);
    anew.staged = anew.container + folder.substr(folder.rfind('/'));
    anew.target = folder;
    vyr::makeFolder(anew.staged);
    _anew.push_back(anew);
    return anew.staged;
}

void BuildCommit::makeFolder(const std::string &folder)
{
    vyr::makeFolder(folder);
    _madeFolders.push_back(folder);
}

void BuildCommit::put(PendingFile file, bool targetIsLikelyNew)
{
    _files.push_back({ std::move(file), targetIsLikelyNew });
}

void BuildCommit::putArchive(std::shared_ptr<DeferredArchive> archive)
{
    _archives.push_back(std::move(archive));
}

void BuildCommit::remove(const std::string &path)
{
    _removed.push_back(path);
    filesAtOrBelow(path, _changed);
}

void BuildCommit::changedBelow(const std::string &folder)
{
    const size_t before = _changed.size();
    filesAtOrBelow(folder, _changed);
    // The folder itself is no file.
    if (_changed.size() == before + 1 && _changed.back() == folder)
        _changed.pop_back();
}

void BuildCommit::removeLater(std::shared_ptr<const std::vector<std::string>> paths)
{
    _removedLater.push_back(std::move(paths));
}

void BuildCommit::removeIfEmpty(const std::string &folder)
{
    _emptied.push_back(folder);
}

void BuildCommit::putCatalogue(PendingFile json, PendingFile vyr)
{
    _catalogue.push_back({ std::move(json), false });
    _catalogue.push_back({ std::move(vyr), false });
}

void BuildCommit::changed(const std::string &path)
{
    _changed.push_back(path);
}

void BuildCommit::sweep(const std::string &folder)
{
    _swept.push_back(folder);
}

void BuildCommit::afterCommit(std::function<void()> notify)
{
    _afterCommit.push_back(std::move(notify));
}

void BuildCommit::makeArchives(ReplacementJournal &journal, const Clock &clock, int threads)
{
    if (_archives.empty())
        return;
    // The archives whose folder lists in another order now are made again, side by side. A
    // folder that lists in the order of its names keeps it while every file put there replaced
    // one that was listed.
    std::unordered_map<std::string_view, std::vector<std::string_view>> putIn;
    for (const Put &put : _files) {
        const std::string_view target = put.file.target();
        putIn[target.substr(0, target.rfind('/'))].push_back(target);
    }
    std::vector<size_t> remade;
    for (size_t i = 0; i < _archives.size(); ++i) {
        DeferredArchive &archive = *_archives[i];
        if (archive.settled)
            continue;
        const FolderListing &listing = *archive.listing;
        bool kept = listsInNameOrder(archive.folder);
        if (kept) {
            const auto put = putIn.find(archive.folder);
            const auto listed = [&](std::string_view path) {
                const auto it = std::lower_bound(listing.files.begin(), listing.files.end(), path,
                    [](const auto &file, std::string_view wanted) { return file.first < wanted; });
                return it != listing.files.end() && it->first == path;
            };
            if (put != putIn.end())
                kept = std::all_of(put->second.begin(), put->second.end(), listed);
        }
        if (!kept && archiveOrderOf(archive.folder) != listing.order)
            remade.push_back(i);
    }
    const int usable = threads > 0 ? threads : usableCoreCount();
    const bool separateDeflate = remade.size() == 1 && usable > 1;
    runInOrder(
        remade.size(), usable, remade.size(),
        [&](size_t k) {
            DeferredArchive &archive = *_archives[remade[k]];
            FolderListing listing;
            archive.made = packFolderToVyr(archive.folder, archive.folder + ".vyr.gzip", clock, {},
                {}, &listing, separateDeflate);
            *archive.listing = std::move(listing);
        },
        [](size_t) {});
    for (const auto &archive : _archives) {
        journal.put(archive->made, archive->targetIsLikelyNew);
        for (std::string &path : archive->listing->temporaries)
            _leftovers.push_back(std::move(path));
    }
}

std::vector<std::string> BuildCommit::commit(const Clock &clock, int threads)
{
    // What the archives' threads found to remove; what is served there changes.
    for (const auto &paths : _removedLater) {
        for (const std::string &path : *paths)
            remove(path);
    }
    {
        ReplacementJournal journal;
        for (Put &put : _files)
            journal.put(put.file, put.targetIsLikelyNew);
        for (const std::string &path : _removed)
            journal.remove(path);
        for (const Anew &anew : _anew)
            journal.swapFolder(anew.staged, anew.target);
        makeArchives(journal, clock, threads);
        for (const auto &[staged, target] : _staged)
            journal.putFolder(staged, target);
        for (Put &put : _catalogue)
            journal.put(put.file, put.targetIsLikelyNew);
        journal.finish();
    }
    _committed = true;
    _files.clear();
    _catalogue.clear();
    for (const std::string &folder : _emptied)
        removeEmptyFolder(folder);
    // The folders written anew have taken the old ones' places: the old ones go.
    for (const Anew &anew : _anew)
        _leftovers.push_back(anew.container);
    // What a build that was killed left: everything it had not put in place.
    _swept.push_back(_outputFolder);
    for (const std::string &folder : _swept) {
        try {
            for (const FolderEntry &entry : listFolder(folder)) {
                if (isTemporaryName(entry.name))
                    _leftovers.push_back(folder + "/" + entry.name);
            }
        } catch (const Error &) {
            // Not there, or not readable: nothing of it is served either.
        }
    }
    for (const std::string &path : _leftovers) {
        try {
            removeTree(path);
        } catch (const Error &) { }
    }
    for (const auto &notify : _afterCommit)
        notify();
    std::vector<std::string> changed;
    changed.reserve(_changed.size());
    for (const std::string &path : _changed) {
        std::string_view relative(path);
        if (relative.starts_with(_outputFolder))
            relative.remove_prefix(_outputFolder.size());
        while (relative.starts_with('/'))
            relative.remove_prefix(1);
        changed.emplace_back(relative);
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return changed;
}

} // namespace vyr
