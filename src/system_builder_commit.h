#pragma once

// The last step of a content build, the only one that changes what the output folder shows:
// everything the build made waits under temporary names (files beside their targets, a new
// system output folder as a hidden sibling) until the whole build has succeeded, and is then put
// in place at once, the systems catalogue last. A build that fails or is stopped before this
// step leaves the output exactly as it was; a failure within it rolls every step back.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "system_builder_pack.h"

namespace vyr {

// The archive of an output resources folder that already exists, whose files are replaced in
// place. It is made while the build runs, from the folder as it is listed then; the final step
// lists the folder again once the files are in place and makes the archive anew should the order
// differ (a file system may list a replaced or new file elsewhere).
struct DeferredArchive
{
    std::string folder;
    bool targetIsLikelyNew = false;
    PendingFile made;
    // What the archive was made from; made anew with the archive.
    std::shared_ptr<FolderListing> listing;
    // Made from a folder that is put in place whole: its listing is the one it will have.
    bool settled = false;
};

class BuildCommit
{
public:
    // Makes `outputFolder` when it is missing (and removes it again unless the build commits).
    explicit BuildCommit(std::string outputFolder);
    // Unless commit() succeeded: removes every temporary, staged folder and made folder.
    ~BuildCommit();
    BuildCommit(const BuildCommit &) = delete;
    BuildCommit &operator=(const BuildCommit &) = delete;

    // A hidden folder beside `folder` (which is missing) where the build writes what goes there;
    // it is put at `folder` in the final step.
    std::string stage(const std::string &folder);
    // A hidden folder beside `folder` (an output resources folder of an existing system output
    // folder) holding a folder of the same name, where the build writes that folder anew; the
    // final step swaps it with `folder`. Returns where to write.
    std::string stageAnew(const std::string &folder);
    // Makes the missing folder `folder` for temporaries beside their targets; removed again,
    // when empty, unless the build commits.
    void makeFolder(const std::string &folder);
    // A file to put in place, in the order given.
    void put(PendingFile file, bool targetIsLikelyNew);
    void putArchive(std::shared_ptr<DeferredArchive> archive);
    // Takes away `path` (a file, a folder with everything in it, or a link, never followed) in
    // the final step, before the archives are checked; what is served there counts as changed.
    void remove(const std::string &path);
    // The same for each of `paths`, which are only known once every archive is made.
    void removeLater(std::shared_ptr<const std::vector<std::string>> paths);
    // Removes the folder `folder` once everything is in place, if it is empty then.
    void removeIfEmpty(const std::string &folder);
    // The systems catalogue, put in place last.
    void putCatalogue(PendingFile json, PendingFile vyr);
    // An output path the build put in place (a file written into a staged folder, or put beside
    // its target), for the record of what changed.
    void changed(const std::string &path);
    // A folder of the output to rid of what killed builds left, once everything is in place.
    void sweep(const std::string &folder);
    // Every file below the folder `folder` (links not followed) counts as changed.
    void changedBelow(const std::string &folder);
    // Runs once everything is in place, in the order given.
    void afterCommit(std::function<void()> notify);

    // The final step: puts everything in place, or nothing. Returns the output paths replaced,
    // added or removed, relative to the output folder and sorted. Not stopped by a stop request:
    // once begun, it ends. `threads` as in BuildOptions.
    std::vector<std::string> commit(const Clock &clock, int threads);

private:
    void makeArchives(ReplacementJournal &journal, const Clock &clock, int threads);
    void removeLeftovers(const std::string &folder);

    std::string _outputFolder;
    std::vector<std::pair<std::string, std::string>> _staged; // staged folder, target
    struct Anew
    {
        std::string container;
        std::string staged;
        std::string target;
    };
    std::vector<Anew> _anew;
    std::vector<std::string> _madeFolders;
    struct Put
    {
        PendingFile file;
        bool targetIsLikelyNew = false;
    };
    std::vector<Put> _files;
    std::vector<std::shared_ptr<DeferredArchive>> _archives;
    std::vector<Put> _catalogue;
    std::vector<std::string> _changed;
    std::vector<std::function<void()>> _afterCommit;
    std::vector<std::string> _removed;
    std::vector<std::shared_ptr<const std::vector<std::string>>> _removedLater;
    std::vector<std::string> _emptied;
    std::vector<std::string> _swept;
    std::vector<std::string> _leftovers;
    bool _committed = false;
};

} // namespace vyr
