#include "system_builder_session.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform.h"
#include "platform_file.h"
#include "platform_inotify.h"
#include "system_builder_layout.h"
#include "system_builder_warnings.h"

namespace vyr {

namespace {

std::string_view parentOf(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A file changed within this margin of being read may change again without its identity
// changing: time stamps come from a coarse clock, and some file systems keep whole seconds.
constexpr std::int64_t racyMarginNs = 3'000'000'000;

} // namespace

struct BuildSession::Impl
{
    bool watchOutput = true;
    std::string input;
    std::string output;
    bool isDev = true;
    bool begun = false;

    std::unordered_map<std::string, std::shared_ptr<const DocumentRecord>> documents;
    std::unordered_map<std::string, OutputRecord> outputs;
    std::unordered_map<std::string, ArchiveRecord> archives;
    std::unordered_set<std::string> verifiedAlways; // documents checked at every build
    // The documents whose records were dropped as the running build started: their paths and the
    // file names they had packed to.
    std::vector<std::pair<std::string, std::string>> dropped;
    std::uint64_t nextPackId = 1;
    // Bumped whenever a record in the folder comes or goes; `epoch` whenever many do at once.
    std::unordered_map<std::string, std::uint64_t> folderEpochs;
    std::uint64_t epoch = 0;
    struct Summary
    {
        std::vector<std::string> listing;
        std::vector<std::uint64_t> epochs;
        std::uint64_t epoch;
    };
    std::unordered_map<std::string, Summary> summaries;
    // Summaries replaced at the end of the last build, freed while the next one archives.
    std::vector<Summary> retired;
    std::unordered_map<std::string, std::vector<WarningLine>> keptWarnings;
    // Outlives forget(): a full build of the same folders tells only what changed too.
    WarningRepeats warningRepeats;

    void changed(const std::string &path) { ++folderEpochs[std::string(parentOf(path))]; }
    std::uint64_t epochOf(const std::string &folder) const
    {
        const auto it = folderEpochs.find(folder);
        return it == folderEpochs.end() ? 0 : it->second;
    }

    std::unique_ptr<InotifyWatches> inotify;
    std::unordered_set<std::string> unwatched; // output folders checked at every build
    std::unordered_set<std::string> dirty; // output paths named by events
    std::unordered_set<std::string> doubted; // output folders whose watch ended
    bool overflowed = false;

    // The input's changes, as reported from another thread.
    struct InputReports
    {
        bool reported = false;
        bool lost = true;
        std::unordered_set<std::string> changed;
    };
    std::mutex inputMutex;
    InputReports inputReports;
    // Whether the running build's reads are covered by reports: a change after them is told.
    bool inputCovered = false;
    // Documents read while changes were not reported, checked once they are.
    std::unordered_set<std::string> readUnreported;

    void open()
    {
        if (watchOutput)
            inotify = std::make_unique<InotifyWatches>();
    }

    bool watching() const { return inotify && inotify->isOpen(); }

    void close() { inotify.reset(); }

    void clear()
    {
        close();
        documents.clear();
        outputs.clear();
        archives.clear();
        verifiedAlways.clear();
        readUnreported.clear();
        summaries.clear();
        retired.clear();
        keptWarnings.clear();
        folderEpochs.clear();
        ++epoch;
        unwatched.clear();
        dirty.clear();
        doubted.clear();
        overflowed = false;
        {
            std::lock_guard lock(inputMutex);
            inputReports.lost = true;
            inputReports.changed.clear();
        }
        open();
    }

    void drain()
    {
        if (!watching())
            return;
        const bool known = inotify->read([this](const InotifyWatches::Event &event) {
            if (event.overflowed()) {
                overflowed = true;
                return;
            }
            if (event.ended() || event.selfGone()) {
                for (const InotifyWatches::Watched &folder : event.paths)
                    doubted.insert(folder.path);
                return;
            }
            if (event.name.empty())
                return;
            for (const InotifyWatches::Watched &folder : event.paths)
                dirty.insert(folder.path + "/" + std::string(event.name));
        });
        if (!known)
            overflowed = true;
    }

    // Drops every record at or below `folder` and the watches there.
    void forgetBelow(const std::string &folder)
    {
        ++epoch;
        std::erase_if(documents, [&](const auto &item) { return isAtOrBelow(item.first, folder); });
        std::erase_if(outputs, [&](const auto &item) { return isAtOrBelow(item.first, folder); });
        std::erase_if(archives, [&](const auto &item) { return isAtOrBelow(item.first, folder); });
        std::erase_if(verifiedAlways, [&](const auto &path) { return isAtOrBelow(path, folder); });
        std::erase_if(unwatched, [&](const auto &path) { return isAtOrBelow(path, folder); });
        if (!inotify)
            return;
        for (const std::string &path : inotify->watchedPaths()) {
            if (isAtOrBelow(path, folder))
                inotify->unwatch(path);
        }
    }

    // Whether a watched folder's name now leads elsewhere (it was replaced, or it is a link
    // that was pointed at another folder): the events of its watch no longer tell about it.
    bool watchedFolderReplaced(const std::string &path) const
    {
        const InotifyWatches::Watched *watched = inotify ? inotify->watched(path) : nullptr;
        if (!watched)
            return false;
        const FileStatus status = fileStatus(path);
        return !status.isFolder() || !status.identity.sameNode(watched->node);
    }

    void verifyDocument(const std::string &path)
    {
        const auto it = documents.find(path);
        if (it == documents.end())
            return;
        if (it->second->racy || identityAt(path) != it->second->input) {
            if (!it->second->fileName.empty())
                dropped.emplace_back(path, it->second->fileName);
            documents.erase(it);
            verifiedAlways.erase(path);
            changed(path);
        }
    }

    // Checks the output at `path` and, when it lies in an archived folder, that folder's archive.
    void verifyOutput(const std::string &path)
    {
        const std::optional<FileIdentity> actual = identityAt(path);
        const auto it = outputs.find(path);
        bool ours = false;
        if (it != outputs.end()) {
            ours = actual == it->second.identity;
            if (!ours) {
                outputs.erase(it);
                changed(path);
            }
        }
        const auto archive = archives.find(std::string(parentOf(path)));
        if (archive == archives.end())
            return;
        const ArchiveRecord::File *entry = archive->second.find(path);
        bool same;
        if (!entry)
            same = isMissing(path);
        else if (!entry->second)
            same = ours;
        else
            same = actual == entry->second;
        if (!same) {
            changed(archive->first + "/");
            archives.erase(archive);
        }
    }

    // An archived folder that no watch covers: its listing must still be what was archived.
    void verifyArchiveByListing(const std::string &folder)
    {
        const auto archive = archives.find(folder);
        if (archive == archives.end())
            return;
        size_t listed = 0;
        bool same = true;
        try {
            FolderReader reader(folder);
            // Only a folder that holds nothing but plain files has an archive record.
            std::optional<FolderEntry> entry;
            while (same && (entry = reader.next())) {
                ++listed;
                same = entry->kind == EntryKind::file && !entry->throughLink
                    && archive->second.find(folder + "/" + entry->name);
            }
        } catch (const Error &) {
            same = false;
        }
        if (!same || listed != archive->second.size()) {
            changed(folder + "/");
            archives.erase(archive);
            return;
        }
        std::vector<std::string> paths;
        for (const auto &[path, identity] : archive->second.files())
            paths.push_back(path);
        for (const std::string &path : paths)
            verifyOutput(path);
    }

    void verifyFolder(const std::string &folder)
    {
        // Every record was made with a change of its folder's epoch: a folder without one holds
        // none, and the first build of a session watches each folder before it records there.
        if (!folderEpochs.count(folder))
            return;
        std::vector<std::string> paths;
        for (const auto &[path, record] : outputs) {
            if (parentOf(path) == folder)
                paths.push_back(path);
        }
        for (const std::string &path : paths)
            verifyOutput(path);
        verifyArchiveByListing(folder);
    }

    void verifyEveryDocument()
    {
        std::vector<std::string> paths;
        for (const auto &[path, record] : documents)
            paths.push_back(path);
        for (const std::string &path : paths)
            verifyDocument(path);
    }

    void verifyEveryOutput()
    {
        std::vector<std::string> paths;
        for (const auto &[path, record] : outputs)
            paths.push_back(path);
        for (const std::string &path : paths)
            verifyOutput(path);
        std::vector<std::string> folders;
        for (const auto &[folder, record] : archives)
            folders.push_back(folder);
        for (const std::string &folder : folders)
            verifyArchiveByListing(folder);
    }

    // The input: only what was reported, while every change is; otherwise everything.
    void checkInput()
    {
        InputReports reports;
        {
            std::lock_guard lock(inputMutex);
            reports.reported = inputReports.reported;
            reports.lost = std::exchange(inputReports.lost, false);
            reports.changed.swap(inputReports.changed);
        }
        inputCovered = reports.reported;
        if (!reports.reported || reports.lost) {
            verifyEveryDocument();
            if (inputCovered)
                readUnreported.clear();
            return;
        }
        for (const std::string &path : reports.changed)
            verifyDocument(path);
        for (const std::string &path : std::exchange(readUnreported, {}))
            verifyDocument(path);
        std::vector<std::string> always(verifiedAlways.begin(), verifiedAlways.end());
        for (const std::string &path : always)
            verifyDocument(path);
    }

    // The output: what the events named, or everything after an overflow.
    void checkOutput()
    {
        drain();
        for (const std::string &folder : doubted)
            forgetBelow(folder);
        doubted.clear();
        if (overflowed) {
            verifyEveryOutput();
            overflowed = false;
            dirty.clear();
            return;
        }
        for (const std::string &path : dirty) {
            if (watchedFolderReplaced(path))
                forgetBelow(path);
            verifyOutput(path);
        }
        dirty.clear();
        if (!unwatched.empty()) {
            std::vector<std::string> folders(unwatched.begin(), unwatched.end());
            for (const std::string &folder : folders)
                verifyFolder(folder);
        }
    }

    void check()
    {
        dropped.clear();
        checkInput();
        checkOutput();
    }
};

BuildSession::BuildSession(bool watchOutput) : _impl(std::make_unique<Impl>())
{
    _impl->watchOutput = watchOutput;
    _impl->open();
}

BuildSession::~BuildSession()
{
    _impl->close();
}

const std::vector<std::string> &BuildSession::reportedInputs()
{
    return readInputPatterns();
}

bool BuildSession::watchesOutput() const
{
    return _impl->watching();
}

void BuildSession::reportInputChanges(bool reported)
{
    std::lock_guard lock(_impl->inputMutex);
    if (reported && !_impl->inputReports.reported)
        _impl->inputReports.lost = true;
    _impl->inputReports.reported = reported;
}

void BuildSession::inputChanged(const std::string &path)
{
    std::lock_guard lock(_impl->inputMutex);
    if (_impl->inputReports.reported && !_impl->inputReports.lost)
        _impl->inputReports.changed.insert(path);
}

void BuildSession::inputChangesLost()
{
    std::lock_guard lock(_impl->inputMutex);
    _impl->inputReports.lost = true;
    _impl->inputReports.changed.clear();
}

void BuildSession::forget()
{
    _impl->clear();
    _impl->begun = false;
}

void BuildSession::startBuild(
    const std::string &inputFolder, const std::string &outputFolder, bool isDev)
{
    if (!_impl->begun || inputFolder != _impl->input || outputFolder != _impl->output
        || isDev != _impl->isDev) {
        const bool sameFolders
            = inputFolder == _impl->input && outputFolder == _impl->output && isDev == _impl->isDev;
        if (!sameFolders)
            _impl->warningRepeats.clear();
        _impl->clear();
        _impl->input = inputFolder;
        _impl->output = outputFolder;
        _impl->isDev = isDev;
        _impl->begun = true;
    }
    _impl->warningRepeats.begin();
    _impl->check();
}

void BuildSession::takeInChanges()
{
    _impl->retired.clear();
    _impl->drain();
}

void BuildSession::beforeListingOutput(const std::string &folder)
{
    if ((_impl->inotify && _impl->inotify->watched(folder)) || _impl->unwatched.count(folder))
        return;
    if (_impl->watching()) {
        const int wd = _impl->inotify->watchFolder(folder);
        const int watchError = errno;
        if (wd >= 0) {
            // What changed before the watch was set is known to no event.
            _impl->verifyFolder(folder);
            return;
        }
        if (wd < 0 && (watchError == ENOENT || watchError == ENOTDIR))
            return;
    }
    _impl->unwatched.insert(folder);
    _impl->verifyFolder(folder);
}

std::shared_ptr<const DocumentRecord> BuildSession::reusableDocument(const std::string &path) const
{
    const auto it = _impl->documents.find(path);
    return it == _impl->documents.end() ? nullptr : it->second;
}

FileStatus BuildSession::beforeReadingDocument(const std::string &path) const
{
    return fileStatus(path);
}

std::shared_ptr<const DocumentRecord> BuildSession::rememberDocument(
    const std::string &path, const FileStatus &read, DocumentRecord record)
{
    record.input = read.identity;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                         .count();
    record.racy = record.input.changedNs + racyMarginNs >= now;
    record.verifyAlways = read.throughLink || read.links > 1;
    record.packId = _impl->nextPackId++;
    auto shared = std::make_shared<const DocumentRecord>(std::move(record));
    _impl->documents[path] = shared;
    _impl->changed(path);
    if (_impl->inputCovered)
        _impl->readUnreported.erase(path);
    else
        _impl->readUnreported.insert(path);
    if (shared->verifyAlways)
        _impl->verifiedAlways.insert(path);
    else
        _impl->verifiedAlways.erase(path);
    return shared;
}

const OutputRecord *BuildSession::currentOutput(const std::string &path) const
{
    const auto it = _impl->outputs.find(path);
    return it == _impl->outputs.end() ? nullptr : &it->second;
}

void BuildSession::outputCommitted(const std::string &path, std::string stamp,
    std::shared_ptr<const std::string> bytes, const std::string &temporary)
{
    const std::string folder(parentOf(path));
    // The folder may have been made by this very write. Watched first: a new watch checks the
    // records already in the folder, of which this write is not yet one.
    beforeListingOutput(folder);
    if (_impl->archives.erase(folder))
        _impl->changed(folder + "/");
    _impl->changed(path);
    // The kernel queued the events of this write before the rename returned: taken in now, they
    // need no check at the end of the build, since the identity below is taken after them. A
    // later change of the file queues events of its own.
    _impl->drain();
    _impl->dirty.erase(path);
    if (!temporary.empty())
        _impl->dirty.erase(temporary);
    const std::optional<FileIdentity> identity = identityAt(path);
    if (!identity) {
        _impl->outputs.erase(path);
        return;
    }
    _impl->outputs[path] = { *identity, std::move(stamp), std::move(bytes) };
}

bool BuildSession::archiveCurrent(const std::string &folder) const
{
    return _impl->archives.count(folder) && _impl->outputs.count(folder + ".vyr.gzip");
}

std::optional<ArchiveRecord> BuildSession::takeArchive(const std::string &folder)
{
    std::optional<ArchiveRecord> taken;
    if (archiveCurrent(folder))
        taken = std::move(_impl->archives.at(folder));
    forgetArchive(folder);
    return taken;
}

void BuildSession::forgetArchive(const std::string &folder)
{
    if (_impl->archives.erase(folder))
        _impl->changed(folder + "/");
}

void BuildSession::archiveCommitted(const std::string &folder, ArchiveRecord record)
{
    _impl->archives[folder] = std::move(record);
    _impl->changed(folder + "/");
}

std::shared_ptr<const ArchiveContents> BuildSession::archivedContents(
    const std::string &folder) const
{
    return archiveCurrent(folder) ? _impl->archives.at(folder).contents() : nullptr;
}

std::vector<std::string> BuildSession::droppedFileNames(const std::string &folder) const
{
    std::vector<std::string> names;
    for (const auto &[path, fileName] : _impl->dropped) {
        if (parentOf(path) == folder)
            names.push_back(fileName);
    }
    return names;
}

bool BuildSession::systemUnchanged(const std::string &key, const std::vector<std::string> &listing,
    const std::vector<std::string> &folders) const
{
    const auto it = _impl->summaries.find(key);
    if (it == _impl->summaries.end() || it->second.epoch != _impl->epoch
        || it->second.listing != listing || it->second.epochs.size() != folders.size())
        return false;
    for (size_t i = 0; i < folders.size(); ++i) {
        if (it->second.epochs[i] != _impl->epochOf(folders[i]))
            return false;
    }
    return true;
}

void BuildSession::systemCompleted(const std::string &key, std::vector<std::string> listing,
    const std::vector<std::string> &folders)
{
    Impl::Summary summary { std::move(listing), {}, _impl->epoch };
    for (const std::string &folder : folders)
        summary.epochs.push_back(_impl->epochOf(folder));
    Impl::Summary &kept = _impl->summaries[key];
    // The listing it replaces holds a path per document: freeing tens of thousands of them here
    // would keep the build from returning.
    _impl->retired.push_back(std::move(kept));
    kept = std::move(summary);
}

const std::vector<WarningLine> *BuildSession::systemWarnings(const std::string &key) const
{
    const auto it = _impl->keptWarnings.find(key);
    return it == _impl->keptWarnings.end() ? nullptr : &it->second;
}

void BuildSession::keepSystemWarnings(const std::string &key, std::vector<WarningLine> lines)
{
    _impl->keptWarnings[key] = std::move(lines);
}

bool BuildSession::warningIsNews(const WarningLine &line)
{
    return _impl->warningRepeats.isNews(line.subject.empty() ? line.line : line.subject, line.line);
}

std::vector<std::string> BuildSession::buildSucceeded()
{
    _impl->check();
    return _impl->warningRepeats.completed();
}

} // namespace vyr
