#include "system_builder.h"

#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include "system_builder_cache.h"
#include "system_builder_pack.h"
#include "system_builder_pipeline.h"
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

// A document read for packing, with what the session needs to trust it later.
struct ReadDocument
{
    std::string text;
    FileIdentity identity;
    std::uint64_t links = 1;
    bool throughLink = false;
};

// Reads `path`; with `identify`, its identity is taken first, so that a change made while it is
// read shows as a changed identity at the next build.
ReadDocument readDocument(const std::string &path, bool identify)
{
    ReadDocument read;
    if (identify) {
        struct stat info
        { };
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            read.throughLink = true;
            ::stat(path.c_str(), &info);
        }
        read.identity = FileIdentity::of(info);
        read.links = static_cast<std::uint64_t>(info.st_nlink);
    }
    read.text = readFile(path);
    return read;
}

// Reads and packs one resource document: its resource file name, its entry and its packed
// document. When "updated_at" falls back to the clock, the entry leaves it null and says so; the
// time is filled in when the catalogue is made.
DocumentRecord packResource(const std::string &path, const std::string &text, const Clock &clock)
{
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

    const Json *resourceIdMember = presentMember(document, "resource_id");
    const Json resourceId = resourceIdMember ? *resourceIdMember : Json("unknown_resource");

    DocumentRecord resource;
    resource.fileName = toSnakeCase(textForm(resourceId) + textForm(name) + "_" + textForm(source));
    resource.updatedFromClock = updated.is_null();
    resource.entry["id"] = std::move(id);
    resource.entry["name"] = std::move(name);
    resource.entry["path"] = "resources/" + resource.fileName + ".vyr";
    resource.entry["updated_at"] = std::move(updated);
    resource.packed = std::make_shared<const std::string>(gzipMember(indented, unixSeconds(clock)));
    return resource;
}

// The resource catalogue, {"resources": [entries]}, in the indented layout. An entry's text is
// kept with its record: a catalogue of five hundred documents with one changed writes one entry
// anew. Entries whose "updated_at" comes from the clock are written as it reads now.
std::string resourceCatalogueText(
    const std::vector<std::shared_ptr<const DocumentRecord>> &listed, const Clock &clock)
{
    constexpr size_t entryDepth = 2;
    std::string out = "{\n  \"resources\": [";
    if (listed.empty())
        return out + "]\n}";
    bool first = true;
    for (const auto &record : listed) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        if (record->updatedFromClock) {
            Json entry = record->entry;
            entry["updated_at"] = localTimeText(clock.now());
            appendIndentedJson(out, entry, entryDepth);
            continue;
        }
        if (!record->entryText) {
            std::string text;
            appendIndentedJson(text, record->entry, entryDepth);
            record->entryText = std::move(text);
        }
        out += *record->entryText;
    }
    return out + "\n  ]\n}";
}

// Reads, parses and packs a system document; keeps the members that its system entry copies.
DocumentRecord packSystemDocument(
    const std::string &path, const std::string &text, const Clock &clock)
{
    const Json document = parseJson(text, path);
    DocumentRecord record;
    record.packed = std::make_shared<const std::string>(
        gzipMember(writeIndentedJson(document), unixSeconds(clock)));
    record.isObject = document.is_object();
    if (record.isObject) {
        for (const char *key : { "id", "name", "abbreviation", "version", "min_app_version" }) {
            const auto it = document.find(key);
            record.entry[key] = it == document.end() ? Json() : *it;
        }
    }
    return record;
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

// What the steps of one build share. Without a session every document is read, packed and
// written; with one, what the session vouches for is taken from it.
struct BuildContext
{
    const BuildOptions &options;
    Committer &committer;
    BuildSession *session;
    // Told to the session once the whole build has succeeded.
    std::vector<std::function<void()>> completions = {};
    int warnings = 0;
};

void warn(BuildContext &build, const std::string &line)
{
    ++build.warnings;
    if (build.options.onWarning)
        build.options.onWarning(line);
}

std::string packStamp(std::uint64_t packId)
{
    return "pack " + std::to_string(packId);
}

// Queues `bytes` for `target` and records it in the session once it is in place.
void addOutput(BuildContext &build, const std::string &target, PendingFile file, bool isNew,
    std::string stamp, bool isResource = false, std::shared_ptr<const std::string> packed = {})
{
    std::function<void()> committed;
    if (build.session) {
        committed = [session = build.session, target, stamp = std::move(stamp),
                        bytes = isResource ? packed : nullptr, temporary = file.temporary()] {
            session->wrote(target, stamp, bytes, temporary);
        };
    }
    build.committer.add(
        { std::move(file), isNew, isResource, std::move(packed), std::move(committed) });
}

void addCatalogue(BuildContext &build, const std::string &jsonPath, const std::string &vyrPath,
    const std::string &text, const std::string &stamp, bool isNew)
{
    const Clock &clock = *build.options.clock;
    addOutput(build, jsonPath, PendingFile(jsonPath, text), isNew, stamp);
    addOutput(
        build, vyrPath, PendingFile(vyrPath, gzipMember(text, unixSeconds(clock))), isNew, stamp);
}

// One resource document on its way through the build: the session's record, or one made now
// together with its packed document written under a temporary name.
struct ResourceItem
{
    std::shared_ptr<const DocumentRecord> record;
    std::optional<DocumentRecord> fresh;
    ReadDocument read;
    std::optional<PendingFile> file;
    // Raised in its turn, once every document listed before it is taken.
    std::exception_ptr failure;
};

// The resource documents, packed on worker threads (each written to a temporary file in the
// output folder) and handed to the committer in listing order; then the resource catalogue.
// Returns whether anything is written into the output resources folder.
bool prepareResources(const std::string &resourcesFolder, const std::string &systemOutputFolder,
    BuildContext &build, bool isNew, KnownContents *known = nullptr)
{
    const BuildOptions &options = build.options;
    BuildSession *session = build.session;
    if (session)
        session->watch(resourcesFolder);
    std::vector<std::string> documents;
    for (const ListedItem &item : listFolder(resourcesFolder)) {
        const std::string path = joinPath(resourcesFolder, item.name);
        if (item.kind == ItemKind::File && path.ends_with(".json"))
            documents.push_back(path);
    }
    const std::string outputResources = systemOutputFolder + "/resources";
    // Nothing changed here since the last build that completed: every document is current.
    const std::vector<std::string> folders { resourcesFolder, outputResources, systemOutputFolder };
    if (session) {
        if (session->unchangedSince(systemOutputFolder, documents, folders))
            return false;
        build.completions.push_back([session, systemOutputFolder, documents, folders] {
            session->completed(systemOutputFolder, documents, folders);
        });
    }
    if (known)
        known->reserve(documents.size());
    auto targetOf = [&](const DocumentRecord &record) {
        return outputResources + "/" + record.fileName + ".vyr";
    };

    // What the session vouches for. A reused document need not be written when a later one of
    // the same file name, with only reused ones between them, writes its own.
    std::vector<std::shared_ptr<const DocumentRecord>> reused(documents.size());
    std::vector<bool> superseded(documents.size(), false);
    if (session) {
        std::unordered_set<std::string_view> laterNames;
        for (size_t i = documents.size(); i-- > 0;) {
            reused[i] = session->document(documents[i]);
            if (!reused[i]) {
                laterNames.clear();
                continue;
            }
            superseded[i] = !laterNames.insert(reused[i]->fileName).second;
        }
    }
    // The documents to read and pack, in listing order.
    std::vector<size_t> packed;
    for (size_t i = 0; i < documents.size(); ++i) {
        if (!reused[i])
            packed.push_back(i);
    }

    const Clock &clock = *options.clock;
    std::vector<std::shared_ptr<const DocumentRecord>> listed;
    listed.reserve(documents.size());
    std::string catalogueKey;
    bool writesResources = false;
    // Stamps of the files queued by this system, which the session learns only once they are
    // committed.
    std::unordered_map<std::string, std::string> queued;
    // Names held by the records in `listed`.
    std::unordered_map<std::string_view, size_t> firstWithName;
    // Takes document `index` in listing order, packed now or vouched for by the session.
    auto take = [&](size_t index, ResourceItem &&item) {
        if (item.fresh) {
            item.fresh->input = item.read.identity;
            item.record = session ? session->remember(documents[index], std::move(*item.fresh),
                              item.read.links, item.read.throughLink)
                                  : std::make_shared<const DocumentRecord>(std::move(*item.fresh));
        }
        listed.push_back(item.record);
        const DocumentRecord &record = *item.record;
        // Two documents that pack to one file: the later one's content stays, as the
        // catalogue's paths say, but the author most likely meant two resources.
        const auto [first, isFirst] = firstWithName.try_emplace(record.fileName, index);
        if (!isFirst)
            warn(build,
                "⚠️ Resources " + documents[first->second] + " and " + documents[index]
                    + " both pack to resources/" + record.fileName
                    + ".vyr: the later one overwrites the earlier one");
        const std::string stamp = packStamp(record.packId);
        catalogueKey += stamp + "\n";
        const std::string target = targetOf(record);
        const auto earlier = queued.find(target);
        const OutputRecord *output = session ? session->output(target) : nullptr;
        const bool current
            = earlier != queued.end() ? earlier->second == stamp : output && output->stamp == stamp;
        // What the archive can take from memory instead of reading it back.
        if (known && !item.file && output && output->bytes)
            (*known)[target] = output->bytes;
        if (item.file) {
            addOutput(build, target, std::move(*item.file), isNew, stamp, true, record.packed);
        } else if (!superseded[index] && !current) {
            addOutput(build, target, PendingFile(target, *record.packed), isNew, stamp, true,
                record.packed);
        } else {
            return;
        }
        queued[target] = stamp;
        writesResources = true;
    };
    // Documents the session vouches for are taken in passing; only the others go to the
    // workers.
    size_t next = 0;
    auto takeReusedUpTo = [&](size_t end) {
        for (; next < end; ++next) {
            throwIfStopRequested(options.stop);
            ResourceItem item;
            item.record = reused[next];
            take(next, std::move(item));
        }
    };
    size_t packedTaken = 0;
    const int configured = options.threads > 0 ? options.threads : usableCoreCount();
    const int threads = packed.size() > 1 ? configured : 1;
    runInOrderCollecting<ResourceItem>(
        packed.size(), threads, static_cast<size_t>(threads) * 4,
        [&](size_t k) {
            const std::string &path = documents[packed[k]];
            ResourceItem item;
            try {
                item.read = readDocument(path, session != nullptr);
                item.fresh.emplace(packResource(path, item.read.text, clock));
                item.read.text.clear();
                item.file.emplace(targetOf(*item.fresh), *item.fresh->packed);
            } catch (...) {
                item.failure = std::current_exception();
            }
            return item;
        },
        [&](ResourceItem &&item) {
            const size_t index = packed[packedTaken++];
            takeReusedUpTo(index);
            if (item.failure)
                std::rethrow_exception(item.failure);
            take(index, std::move(item));
            next = index + 1;
        },
        options.stop);
    takeReusedUpTo(documents.size());
    const std::string jsonPath = systemOutputFolder + "/resources.json";
    const std::string vyrPath = systemOutputFolder + "/resources.vyr";
    const std::string stamp = "catalogue\n" + catalogueKey;
    if (!session || !session->holds(jsonPath, stamp) || !session->holds(vyrPath, stamp)) {
        addCatalogue(build, jsonPath, vyrPath, resourceCatalogueText(listed, clock), stamp, isNew);
    }
    return writesResources;
}

// Starts the archive of the output resources folder, unless the session knows it to be current.
void archiveResources(const std::string &outputResources, BuildContext &build, bool isNew,
    bool writesResources, KnownContents known)
{
    BuildSession *session = build.session;
    if (!session) {
        build.committer.startArchive(outputResources, isNew);
        return;
    }
    // Before it is listed, so that a change made from now on is seen.
    session->watch(outputResources);
    if (!writesResources && session->archiveCurrent(outputResources)) {
        build.committer.addSystemDone();
        return;
    }
    session->archiveStale(outputResources);
    build.committer.startArchive(outputResources, isNew, std::move(known),
        [session, outputResources](FolderListing &listing) {
            session->wrote(outputResources + ".vyr.gzip", "archive");
            if (listing.flat)
                session->archived(outputResources, ArchiveRecord(std::move(listing.files)));
        });
}

// One system: its packed document, its resources and their catalogue, then (started here, done
// later) its archive. The first failure is raised once everything before it is committed.
void buildSystem(const std::string &systemFolder, const std::string &systemOutputFolder,
    Json &systemEntries, BuildContext &build)
{
    const BuildOptions &options = build.options;
    BuildSession *session = build.session;
    throwIfStopRequested(options.stop);
    if (session)
        session->watch(systemFolder);
    const std::string documentPath = systemFolder + "/system.vyr.json";
    if (!isFile(documentPath))
        return;
    const bool isNew = !isFolder(systemOutputFolder);
    try {
        std::shared_ptr<const DocumentRecord> document
            = session ? session->document(documentPath) : nullptr;
        if (!document) {
            ReadDocument read = readDocument(documentPath, session != nullptr);
            DocumentRecord record = packSystemDocument(documentPath, read.text, *options.clock);
            record.input = read.identity;
            document = session
                ? session->remember(documentPath, std::move(record), read.links, read.throughLink)
                : std::make_shared<const DocumentRecord>(std::move(record));
        }
        const std::string packedPath = systemOutputFolder + "/system.vyr";
        const std::string stamp = packStamp(document->packId);
        if (!session || !session->holds(packedPath, stamp))
            addOutput(build, packedPath, PendingFile(packedPath, *document->packed), isNew, stamp);

        if (!document->isObject)
            throw Error("cannot read " + documentPath + ": the top-level value is not an object");
        Json entry = Json::object();
        entry["id"] = document->entry["id"];
        entry["name"] = document->entry["name"];
        entry["abbreviation"] = document->entry["abbreviation"];
        entry["version"] = options.isDev ? Json("dev") : document->entry["version"];
        entry["min_app_version"] = document->entry["min_app_version"];
        entry["path"] = systemOutputFolder.substr(systemOutputFolder.rfind('/') + 1);
        systemEntries.push_back(std::move(entry));

        const std::string resourcesFolder = systemFolder + "/resources";
        if (isFolder(resourcesFolder)) {
            KnownContents known;
            const bool writes
                = prepareResources(resourcesFolder, systemOutputFolder, build, isNew, &known);
            archiveResources(
                systemOutputFolder + "/resources", build, isNew, writes, std::move(known));
        } else {
            build.committer.addSystemDone();
        }
    } catch (...) {
        // What came before the failure gets its turn; the error of an earlier archive comes
        // first. An abandoned build commits nothing more.
        std::exception_ptr error = std::current_exception();
        try {
            build.committer.settle();
        } catch (...) {
            error = std::current_exception();
        }
        if (build.committer.archiveFailed() && isNew) {
            // Only folders made for files that never got their turn, which are empty.
            ::rmdir((systemOutputFolder + "/resources").c_str());
            ::rmdir(systemOutputFolder.c_str());
        }
        std::rethrow_exception(error);
    }
    if (session)
        session->collect();
}

} // namespace

void generateResourcesJson(const std::string &resourcesFolder,
    const std::string &systemOutputFolder, const BuildOptions &options, BuildProgress &progress)
{
    Committer committer(options, progress);
    BuildContext build { options, committer, nullptr };
    try {
        prepareResources(resourcesFolder, systemOutputFolder, build, false);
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
    BuildContext build { options, committer, nullptr };
    buildSystem(systemFolder, systemOutputFolder, systemEntries, build);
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
    BuildSession *session = options.session;
    if (session) {
        session->begin(inputFolder, outputFolder, options.isDev);
        session->watch(inputFolder);
    }
    Json systemEntries = Json::array();
    BuildProgress progress;
    Committer committer(options, progress);
    BuildContext build { options, committer, session };
    for (const ListedItem &item : listFolder(inputFolder)) {
        if (item.kind == ItemKind::Folder)
            buildSystem(joinPath(inputFolder, item.name), joinPath(outputFolder, item.name),
                systemEntries, build);
    }
    committer.settle();
    throwIfStopRequested(options.stop);
    generateSystemsJson(outputFolder, systemEntries, options, progress);
    if (session) {
        for (const auto &completed : build.completions)
            completed();
        session->settle();
    }
    if (options.onProgress)
        options.onProgress(progress);
    BuildSummary summary;
    summary.systems = static_cast<int>(systemEntries.size());
    summary.resources = progress.resourcesDone;
    summary.bytesWritten = progress.bytesWritten;
    summary.warnings = build.warnings;
    return summary;
}

} // namespace vyr
