#include "system_builder.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include "system_builder_pack.h"
#include "system_builder_text.h"

namespace vyr {

namespace {

enum class ItemKind { File, Folder, Other };

struct ListedItem
{
    std::string name;
    ItemKind kind;
};

// The items directly in `folder`, in the order readdir yields them; links are followed, so a
// link to a folder counts as a folder and a link that leads nowhere as neither.
std::vector<ListedItem> listFolder(const std::string &folder)
{
    FolderReader reader(folder);
    std::vector<ListedItem> items;
    std::string name;
    unsigned char type = DT_UNKNOWN;
    while (reader.next(name, type)) {
        // The entry's own type settles files and folders; links (and file systems that do not
        // report a type) are followed with stat.
        if (type == DT_REG || type == DT_DIR) {
            items.push_back(
                { std::move(name), type == DT_REG ? ItemKind::File : ItemKind::Folder });
            continue;
        }
        struct stat info
        { };
        ItemKind kind = ItemKind::Other;
        if (::stat(joinPath(folder, name).c_str(), &info) == 0)
            kind = S_ISREG(info.st_mode) ? ItemKind::File
                : S_ISDIR(info.st_mode)  ? ItemKind::Folder
                                         : ItemKind::Other;
        items.push_back({ std::move(name), kind });
    }
    return items;
}

bool isFile(const std::string &path)
{
    struct stat info
    { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const std::string &path)
{
    struct stat info
    { };
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Runs `make` for 0..count-1 on `threads` threads (the calling one among them) and hands the
// results to `consume` on the calling thread strictly in index order. The calling thread makes
// items itself while the next result is not ready, so it seldom sleeps, and each side wakes the
// other only when that one waits for exactly this. A failed item stops the workers; its error is
// raised once every earlier result has been consumed, so nothing after it is consumed.
template<typename Result, typename Make, typename Consume>
void runInOrder(size_t count, int threads, Make make, Consume consume)
{
    if (threads <= 1 || count < 2) {
        for (size_t i = 0; i < count; ++i)
            consume(make(i));
        return;
    }
    struct Slot
    {
        std::optional<Result> result;
        std::exception_ptr error;
        bool done = false;
    };
    // Results may run ahead of the consumer by this many items, which bounds the memory held.
    const size_t window = static_cast<size_t>(threads) * 4;
    std::vector<Slot> slots(count);
    std::mutex mutex;
    std::condition_variable spaceFreed; // workers wait here for room in the window
    std::condition_variable resultMade; // the consumer waits here for its next result
    size_t next = 0;
    size_t consumed = 0;
    bool stop = false;
    bool consumerWaits = false;
    int workersWaiting = 0;

    auto canClaim = [&] { return !stop && next < count && next < consumed + window; };
    // Makes the next item with `lock` released and files its result.
    auto makeNext = [&](std::unique_lock<std::mutex> &lock) {
        const size_t index = next++;
        lock.unlock();
        Slot slot;
        try {
            slot.result.emplace(make(index));
        } catch (...) {
            slot.error = std::current_exception();
        }
        lock.lock();
        slot.done = true;
        if (slot.error) {
            stop = true;
            spaceFreed.notify_all();
        }
        slots[index] = std::move(slot);
        if (consumerWaits && (index == consumed || stop))
            resultMade.notify_one();
    };
    auto work = [&] {
        std::unique_lock lock(mutex);
        while (!stop && next < count) {
            if (canClaim()) {
                makeNext(lock);
                continue;
            }
            ++workersWaiting;
            spaceFreed.wait(lock);
            --workersWaiting;
        }
    };
    std::vector<std::jthread> workers;
    auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        spaceFreed.notify_all();
        workers.clear();
    };
    for (int i = 1; i < threads; ++i)
        workers.emplace_back(work);
    try {
        for (size_t i = 0; i < count; ++i) {
            Slot slot;
            {
                std::unique_lock lock(mutex);
                while (!slots[i].done) {
                    if (canClaim()) {
                        makeNext(lock);
                        continue;
                    }
                    consumerWaits = true;
                    resultMade.wait(lock);
                    consumerWaits = false;
                }
                slot = std::move(slots[i]);
                consumed = i + 1;
                if (workersWaiting > 0)
                    spaceFreed.notify_one();
            }
            if (slot.error)
                std::rethrow_exception(slot.error);
            consume(std::move(*slot.result));
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// A member of `object` that holds something other than null, or nullptr.
const Json *presentMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// A member that must be null or an object.
const Json *objectMember(const Json &object, const char *key, const std::string &path)
{
    const Json *member = presentMember(object, key);
    if (member && !member->is_object())
        throw Error("cannot read " + path + ": \"" + key + "\" is neither null nor an object");
    return member;
}

Json valueOf(const Json &object)
{
    const auto it = object.find("value");
    return it == object.end() ? Json() : *it;
}

std::string textForm(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::string:
        return value.get<std::string>();
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    default:
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

struct PackedResource
{
    std::string fileName;
    Json entry;
    std::string packed;
    std::optional<PendingFile> file;
};

PackedResource packResource(const std::string &path, const Clock &clock)
{
    const std::string text = readFile(path);
    std::string indented;
    indented.reserve(text.size() + text.size() / 4);
    const ReindentedDocument read = reindentJson(text, path, indented, { "stats", "resource_id" });
    if (!read.isObject)
        throw Error("cannot read " + path + ": the top-level value is not an object");
    const Json &document = read.captured;
    static const Json noStats = Json::object();
    const Json *statsMember = objectMember(document, "stats", path);
    const Json &stats = statsMember ? *statsMember : noStats;

    const Json *idMember = presentMember(stats, "id");
    Json id = idMember ? *idMember : Json("unknown_id");

    const Json *nameObject = objectMember(stats, "name", path);
    if (!nameObject)
        nameObject = objectMember(stats, "abbreviation", path);
    Json name = nameObject ? valueOf(*nameObject) : Json("unknown_name");

    const Json *sourceObject = objectMember(stats, "source", path);
    Json source = sourceObject ? valueOf(*sourceObject) : Json();
    if (source.is_null())
        source = "";

    const Json *updatedObject = objectMember(stats, "updated_at", path);
    Json updated = updatedObject ? valueOf(*updatedObject) : Json();
    if (updated.is_null())
        updated = localTimeText(clock.now());

    const Json *resourceIdMember = presentMember(document, "resource_id");
    const Json resourceId = resourceIdMember ? *resourceIdMember : Json("unknown_resource");

    PackedResource resource;
    resource.fileName = toSnakeCase(textForm(resourceId) + textForm(name) + "_" + textForm(source));
    resource.entry["id"] = std::move(id);
    resource.entry["name"] = std::move(name);
    resource.entry["path"] = "resources/" + resource.fileName + ".vyr";
    resource.entry["updated_at"] = std::move(updated);
    resource.packed = gzipMember(indented, unixSeconds(clock));
    return resource;
}

// Writes a catalogue and its packed copy; the copy is packed from the same text.
void writeCatalogue(const std::string &jsonPath, const std::string &vyrPath, const Json &catalogue,
    const Clock &clock, BuildProgress &progress)
{
    const std::string text = writeIndentedJson(catalogue);
    writeFileAtomically(jsonPath, text);
    progress.bytesWritten += text.size();
    const std::string packed = gzipMember(text, unixSeconds(clock));
    writeFileAtomically(vyrPath, packed);
    progress.bytesWritten += packed.size();
}

bool isSeparator(char16_t c)
{
    switch (c) {
    // ECMAScript white space and line terminators
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case u' ':
    case u'\u00A0':
    case u'\u1680':
    case u'\u2028':
    case u'\u2029':
    case u'\u202F':
    case u'\u205F':
    case u'\u3000':
    case u'\uFEFF':
    // the other separators of resource names
    case u'-':
    case u'/':
    case u'(':
    case u')':
    case u'[':
    case u']':
    case u'\'':
    case u'"':
    case u'`':
        return true;
    default:
        return c >= u'\u2000' && c <= u'\u200A';
    }
}

} // namespace

std::string toSnakeCase(std::string_view text)
{
    const std::u16string units = utf16FromUtf8(text);

    std::u16string spaced;
    spaced.reserve(units.size() * 2);
    bool inRun = false;
    for (char16_t c : units) {
        if (isSeparator(c)) {
            if (!inRun)
                spaced += u'_';
            inRun = true;
            continue;
        }
        inRun = false;
        if (c >= u'A' && c <= u'Z' && !spaced.empty())
            spaced += u'_';
        spaced += c;
    }

    std::u16string lower(spaced.size() + 16, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), spaced.data(),
        static_cast<int32_t>(spaced.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = u_strToLower(
            lower.data(), length, spaced.data(), static_cast<int32_t>(spaced.size()), "", &status);
    }
    if (U_FAILURE(status))
        throw Error(std::string("cannot lower-case a resource name: ") + u_errorName(status));
    lower.resize(static_cast<size_t>(length));

    std::u16string merged;
    merged.reserve(lower.size());
    for (char16_t c : lower) {
        if (c == u'_' && (merged.empty() || merged.back() == u'_'))
            continue;
        merged += c;
    }
    if (!merged.empty() && merged.back() == u'_')
        merged.pop_back();
    return utf8FromUtf16(merged);
}

std::string localTimeText(std::chrono::system_clock::time_point instant)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(instant.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    long fraction = static_cast<long>(micros % 1000000);
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm local {};
    if (!::localtime_r(&seconds, &local))
        throw Error("cannot convert the time to local time");
    char text[48];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld",
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
        local.tm_sec, fraction / 1000);
    if (fraction % 1000 != 0)
        length += std::snprintf(text + length, sizeof text - length, "%03ld", fraction % 1000);
    return std::string(text, static_cast<size_t>(length));
}

namespace {

// A file of the output tree written under a temporary name, waiting for its turn. Resource
// documents keep their packed bytes for the system's archive.
struct PendingOutput
{
    PendingFile file;
    bool targetIsLikelyNew = false;
    bool isResource = false;
    std::string packed;
};

// The resource archive of a system whose files are all committed, made on a thread of its own
// (on one core: when it is collected).
class ArchiveJob
{
public:
    ArchiveJob(std::string folder, KnownContents written, const BuildOptions &options)
        : _overlaps(options.threads != 1 && usableCoreCount() > 1)
    {
        const Clock *clock = options.clock;
        const std::string target = folder + ".vyr.gzip";
        _result = std::async(_overlaps ? std::launch::async : std::launch::deferred,
            [folder = std::move(folder), target, written = std::move(written), clock]() mutable {
                return packFolderToVyr(folder, target, *clock, written);
            });
    }

    bool overlaps() const { return _overlaps; }
    bool ready() const
    {
        return _result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    PendingFile take() { return _result.get(); }

private:
    bool _overlaps;
    std::future<PendingFile> _result;
};

// Commits the files of a build strictly in order on the calling thread. While a system's archive
// is being made, the files that follow it are held (written under temporary names) and committed
// once the archive is in place, so the next system is prepared meanwhile and a failing archive
// still ends the build before anything later is written. Held files that never get their turn
// are removed.
class Committer
{
public:
    Committer(const BuildOptions &options, BuildProgress &progress)
        : _options(options), _progress(progress)
    { }

    void add(PendingOutput output)
    {
        if (_archive && _archive->ready())
            settle();
        if (_archive)
            _held.push_back(std::move(output));
        else
            commit(output);
    }

    // Counts a system as done once everything added before is committed.
    void addSystemDone()
    {
        if (_archive)
            _held.push_back({ PendingFile(), false, false, {} });
        else
            systemDone();
    }

    // Archives `folder` once every file added so far is committed.
    void startArchive(const std::string &folder, bool targetIsLikelyNew)
    {
        settle();
        _archive.emplace(folder, std::move(_written), _options);
        _written.clear();
        _archiveTargetIsLikelyNew = targetIsLikelyNew;
        if (!_archive->overlaps())
            settle();
    }

    bool archiveFailed() const { return _archiveFailed; }

    // Waits for the archive, commits it and then the held files.
    void settle()
    {
        if (_archive) {
            std::optional<ArchiveJob> archive = std::move(_archive);
            _archive.reset();
            try {
                PendingFile file = archive->take();
                file.commit(_archiveTargetIsLikelyNew);
                _progress.bytesWritten += file.size();
            } catch (...) {
                _held.clear();
                _archiveFailed = true;
                throw;
            }
            systemDone();
        }
        std::vector<PendingOutput> held = std::move(_held);
        _held.clear();
        for (PendingOutput &output : held)
            commit(output);
    }

private:
    void commit(PendingOutput &output)
    {
        if (!output.file.pending()) {
            systemDone();
            return;
        }
        output.file.commit(output.targetIsLikelyNew);
        _progress.bytesWritten += output.file.size();
        if (!output.isResource)
            return;
        ++_progress.resourcesDone;
        _written[output.file.target()] = std::move(output.packed);
        if (_options.onProgress)
            _options.onProgress(_progress);
    }

    void systemDone()
    {
        ++_progress.systemsDone;
        if (_options.onProgress)
            _options.onProgress(_progress);
    }

    const BuildOptions &_options;
    BuildProgress &_progress;
    std::optional<ArchiveJob> _archive;
    bool _archiveTargetIsLikelyNew = false;
    bool _archiveFailed = false;
    std::vector<PendingOutput> _held;
    KnownContents _written;
};

void addCatalogue(Committer &committer, const std::string &jsonPath, const std::string &vyrPath,
    const Json &catalogue, const Clock &clock, bool targetIsLikelyNew)
{
    const std::string text = writeIndentedJson(catalogue);
    committer.add({ PendingFile(jsonPath, text), targetIsLikelyNew, false, {} });
    committer.add({ PendingFile(vyrPath, gzipMember(text, unixSeconds(clock))), targetIsLikelyNew,
        false, {} });
}

// Packs the documents on worker threads, each written to a temporary file in the output folder,
// and hands them to the committer in listing order.
void prepareResources(const std::string &resourcesFolder, const std::string &systemOutputFolder,
    const BuildOptions &options, Committer &committer, bool targetsAreLikelyNew)
{
    std::vector<std::string> documents;
    for (const ListedItem &item : listFolder(resourcesFolder)) {
        const std::string path = joinPath(resourcesFolder, item.name);
        if (item.kind == ItemKind::File && path.ends_with(".json"))
            documents.push_back(path);
    }

    const Clock &clock = *options.clock;
    Json entries = Json::array();
    const int threads = options.threads > 0 ? options.threads : usableCoreCount();
    runInOrder<PackedResource>(
        documents.size(), threads,
        [&](size_t index) {
            PackedResource resource = packResource(documents[index], clock);
            resource.file.emplace(
                systemOutputFolder + "/resources/" + resource.fileName + ".vyr", resource.packed);
            return resource;
        },
        [&](PackedResource &&resource) {
            entries.push_back(std::move(resource.entry));
            committer.add({ std::move(*resource.file), targetsAreLikelyNew, true,
                std::move(resource.packed) });
        });

    Json catalogue = Json::object();
    catalogue["resources"] = std::move(entries);
    addCatalogue(committer, systemOutputFolder + "/resources.json",
        systemOutputFolder + "/resources.vyr", catalogue, clock, targetsAreLikelyNew);
}

// One system: its packed document, its resources and their catalogue, then (started here, done
// later) its archive. The first failure is raised once everything before it is committed.
void buildSystem(const std::string &systemFolder, const std::string &systemOutputFolder,
    Json &systemEntries, const BuildOptions &options, Committer &committer)
{
    const std::string documentPath = systemFolder + "/system.vyr.json";
    if (!isFile(documentPath))
        return;
    const bool isNew = !isFolder(systemOutputFolder);
    try {
        const Json document = parseJson(readFile(documentPath), documentPath);
        committer.add({ PendingFile(systemOutputFolder + "/system.vyr",
                            gzipMember(writeIndentedJson(document), unixSeconds(*options.clock))),
            isNew, false, {} });

        if (!document.is_object())
            throw Error("cannot read " + documentPath + ": the top-level value is not an object");
        auto member = [&](const char *key) {
            const auto it = document.find(key);
            return it == document.end() ? Json() : *it;
        };
        Json entry = Json::object();
        entry["id"] = member("id");
        entry["name"] = member("name");
        entry["abbreviation"] = member("abbreviation");
        entry["version"] = options.isDev ? Json("dev") : member("version");
        entry["min_app_version"] = member("min_app_version");
        entry["path"] = systemOutputFolder.substr(systemOutputFolder.rfind('/') + 1);
        systemEntries.push_back(std::move(entry));

        const std::string resourcesFolder = systemFolder + "/resources";
        if (isFolder(resourcesFolder)) {
            prepareResources(resourcesFolder, systemOutputFolder, options, committer, isNew);
            committer.startArchive(systemOutputFolder + "/resources", isNew);
        } else {
            committer.addSystemDone();
        }
    } catch (...) {
        // What came before the failure gets its turn; the error of an earlier archive comes
        // first.
        std::exception_ptr error = std::current_exception();
        try {
            committer.settle();
        } catch (...) {
            error = std::current_exception();
        }
        if (committer.archiveFailed() && isNew) {
            // Only folders made for files that never got their turn, which are empty.
            ::rmdir((systemOutputFolder + "/resources").c_str());
            ::rmdir(systemOutputFolder.c_str());
        }
        std::rethrow_exception(error);
    }
}

} // namespace

void generateResourcesJson(const std::string &resourcesFolder,
    const std::string &systemOutputFolder, const BuildOptions &options, BuildProgress &progress)
{
    Committer committer(options, progress);
    try {
        prepareResources(resourcesFolder, systemOutputFolder, options, committer, false);
    } catch (...) {
        committer.settle();
        throw;
    }
    committer.settle();
}

void processSystemFolder(const std::string &systemFolder, const std::string &systemOutputFolder,
    Json &systemEntries, const BuildOptions &options, BuildProgress &progress)
{
    Committer committer(options, progress);
    buildSystem(systemFolder, systemOutputFolder, systemEntries, options, committer);
    committer.settle();
}

void generateSystemsJson(const std::string &outputFolder, const Json &systemEntries,
    const BuildOptions &options, BuildProgress &progress)
{
    Json catalogue = Json::object();
    catalogue["systems"] = systemEntries;
    writeCatalogue(outputFolder + "/systems.json", outputFolder + "/systems.vyr", catalogue,
        *options.clock, progress);
}

BuildSummary generateAllFiles(
    const std::string &inputFolder, const std::string &outputFolder, const BuildOptions &options)
{
    Json systemEntries = Json::array();
    BuildProgress progress;
    Committer committer(options, progress);
    for (const ListedItem &item : listFolder(inputFolder)) {
        if (item.kind == ItemKind::Folder)
            buildSystem(joinPath(inputFolder, item.name), joinPath(outputFolder, item.name),
                systemEntries, options, committer);
    }
    committer.settle();
    generateSystemsJson(outputFolder, systemEntries, options, progress);
    if (options.onProgress)
        options.onProgress(progress);
    BuildSummary summary;
    summary.systems = static_cast<int>(systemEntries.size());
    summary.resources = progress.resourcesDone;
    summary.bytesWritten = progress.bytesWritten;
    return summary;
}

} // namespace vyr
