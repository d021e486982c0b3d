#include "system_builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <unicode/ustring.h>

#include "system_builder_commit.h"
#include "system_builder_documents.h"
#include "system_builder_layout.h"
#include "system_builder_own_files.h"
#include "system_builder_pack.h"
#include "system_builder_pipeline.h"
#include "system_builder_reuse.h"
#include "system_builder_text.h"
#include "system_builder_warnings.h"

namespace vyr {

bool isResourceDocument(const std::string &path, EntryKind kind)
{
    return kind == EntryKind::file && path.ends_with(".json");
}

namespace {

// A member of `object` that holds something other than null, or nullptr.
Json *presentMember(Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// A member that must be null or an object.
Json *objectMember(Json &object, const char *key, const std::string &path)
{
    Json *member = presentMember(object, key);
    if (member && !member->is_object())
        throw Error("cannot read " + path + ": \"" + key + "\" is neither null nor an object");
    return member;
}

// Values are moved out of the document, never copied: a copy recurses once per level, which a
// deeply nested value turns into a stack overflow on a worker thread.
Json takeMember(Json *object, const char *key, Json fallback)
{
    if (!object)
        return fallback;
    const auto it = object->find(key);
    return it == object->end() ? fallback : std::move(*it);
}

Json takeValue(Json *object, Json fallback)
{
    return object ? takeMember(object, "value", Json()) : fallback;
}

// A value's text in a resource file name, appended to `out`.
void appendTextForm(std::string &out, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::string:
        out += value.get_ref<const std::string &>();
        return;
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Json::value_t::binary: // the only binary values: integers beyond 64 bits
        out += wideIntegerDigits(value);
        return;
    default:
        // A name nested thousands of levels deep must not overflow a worker's small stack.
        out += writeCompactJson(value);
        return;
    }
}

} // namespace

// When "updated_at" falls back to the clock, the entry leaves it null and says so; the time is
// filled in when the catalogue is made.
DocumentRecord readResourceDocument(
    const std::string &path, const std::string &text, std::string &indented)
{
    indented.reserve(indented.size() + text.size() + text.size() / 4);
    ReindentedDocument read = reindentJson(text, path, indented, { "stats", "resource_id" });
    if (!read.isObject)
        throw Error("cannot read " + path + ": the top-level value is not an object");
    Json &document = read.captured;
    Json noStats = Json::object();
    Json *statsMember = objectMember(document, "stats", path);
    Json &stats = statsMember ? *statsMember : noStats;

    DocumentRecord resource;
    resource.notes = std::move(read.notes);
    Json *idMember = presentMember(stats, "id");
    if (!idMember)
        resource.fallbacks |= fallbackId;
    Json id = idMember ? std::move(*idMember) : Json("unknown_id");

    Json *nameObject = objectMember(stats, "name", path);
    if (!nameObject)
        nameObject = objectMember(stats, "abbreviation", path);
    if (!nameObject)
        resource.fallbacks |= fallbackName;
    Json name = takeValue(nameObject, "unknown_name");

    Json source = takeValue(objectMember(stats, "source", path), Json());
    if (source.is_null())
        source = "";

    Json updated = takeValue(objectMember(stats, "updated_at", path), Json());

    Json *resourceIdMember = presentMember(document, "resource_id");
    if (!resourceIdMember)
        resource.fallbacks |= fallbackResourceId;
    const Json resourceId
        = resourceIdMember ? std::move(*resourceIdMember) : Json("unknown_resource");

    std::string joined;
    appendTextForm(joined, resourceId);
    appendTextForm(joined, name);
    joined += '_';
    appendTextForm(joined, source);
    resource.fileName = toSnakeCase(joined);
    resource.updatedFromClock = updated.is_null();
    // Room for every member first: growing would copy the members already in (their keys are
    // const, so the vector cannot move them).
    resource.entry = Json::object();
    resource.entry.get_ref<Json::object_t &>().reserve(4);
    resource.entry["id"] = std::move(id);
    resource.entry["name"] = std::move(name);
    resource.entry["path"] = "resources/" + resource.fileName + ".vyr";
    resource.entry["updated_at"] = std::move(updated);
    return resource;
}

namespace {

// How deep a resource entry lies in its catalogue.
constexpr size_t catalogueEntryDepth = 2;

// Reads and packs one resource document: its resource file name, its entry and its text in the
// catalogue, and its packed document.
DocumentRecord packResource(const std::string &path, const std::string &text, const Clock &clock)
{
    std::string indented;
    DocumentRecord resource = readResourceDocument(path, text, indented);
    resource.packed = std::make_shared<const std::string>(gzipMember(indented, unixSeconds(clock)));
    if (!resource.updatedFromClock) {
        try {
            std::string entry;
            appendIndentedJson(entry, resource.entry, catalogueEntryDepth);
            resource.entryText = std::move(entry);
        } catch (...) {
            // Written again with the catalogue, which names the failure in its turn.
        }
    }
    return resource;
}

// `entry` in the indented layout at `depth`, its "updated_at" given as `time`: the entry is not
// copied, since a copy recurses once per level of its values.
void appendEntryAtTime(std::string &out, const Json &entry, const std::string &time, size_t depth)
{
    out += '{';
    bool first = true;
    for (const auto &[key, value] : entry.items()) {
        out += first ? "\n" : ",\n";
        first = false;
        out.append((depth + 1) * 2, ' ');
        appendIndentedJson(out, Json(key), depth + 1);
        out += ": ";
        if (key == "updated_at")
            appendIndentedJson(out, Json(time), depth + 1);
        else
            appendIndentedJson(out, value, depth + 1);
    }
    out += '\n';
    out.append(depth * 2, ' ');
    out += '}';
}

} // namespace

// The resource catalogue, {"resources": [entries]}, in the indented layout, for the documents
// at `paths`. An entry's text is kept with its record: a catalogue of five hundred documents with
// one changed writes one entry anew. Entries whose "updated_at" comes from the clock are written
// as it reads now.
std::string resourceCatalogueText(const std::vector<std::shared_ptr<const DocumentRecord>> &listed,
    const std::vector<std::string> &paths, const Clock &clock)
{
    constexpr size_t entryDepth = catalogueEntryDepth;
    std::string out = "{\n  \"resources\": [";
    if (listed.empty())
        return out + "]\n}";
    // Room for the entries written before, and a guess for the others: a catalogue of tens of
    // thousands of entries would otherwise be copied again each time it outgrew its room.
    size_t room = out.size() + 8;
    for (const auto &record : listed)
        room += 6 + (record->entryText ? record->entryText->size() : 160);
    out.reserve(room);
    for (size_t i = 0; i < listed.size(); ++i) {
        const DocumentRecord &record = *listed[i];
        out += i == 0 ? "\n    " : ",\n    ";
        namingSubject("cannot write the resource entry of", paths[i], [&] {
            if (record.updatedFromClock) {
                appendEntryAtTime(out, record.entry, localTimeText(clock.now()), entryDepth);
                return;
            }
            if (!record.entryText) {
                std::string text;
                appendIndentedJson(text, record.entry, entryDepth);
                record.entryText = std::move(text);
            }
            out += *record.entryText;
        });
    }
    return out + "\n  ]\n}";
}

// Keeps the members that its system entry copies.
DocumentRecord readSystemDocument(
    const std::string &path, const std::string &text, std::string &indented)
{
    DocumentRecord record;
    Json document = parseJson(text, path, record.notes);
    indented = writeIndentedJson(document);
    record.isObject = document.is_object();
    if (record.isObject) {
        record.entry = Json::object();
        record.entry.get_ref<Json::object_t &>().reserve(5);
        for (const char *key : { "id", "name", "abbreviation", "version", "min_app_version" })
            record.entry[key] = takeMember(&document, key, Json());
    }
    return record;
}

void requireSystemObject(const DocumentRecord &document, const std::string &path)
{
    if (!document.isObject)
        throw Error("cannot read " + path + ": the top-level value is not an object");
}

namespace {

// Reads, parses and packs a system document.
DocumentRecord packSystemDocument(
    const std::string &path, const std::string &text, const Clock &clock)
{
    std::string indented;
    DocumentRecord record = readSystemDocument(path, text, indented);
    record.packed = std::make_shared<const std::string>(gzipMember(indented, unixSeconds(clock)));
    return record;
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

namespace {

bool isAscii(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// toSnakeCase of ASCII text, in one pass over its bytes: lower-casing ASCII changes only A-Z,
// so the steps below (separators, case, merging) can be taken character by character.
std::string asciiSnakeCase(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    const auto underscore = [&] {
        if (!out.empty() && out.back() != '_')
            out += '_';
    };
    bool inRun = false;
    bool any = false; // anything before, separators included
    for (char c : text) {
        if (isSeparator(static_cast<char16_t>(c))) {
            if (!inRun)
                underscore();
            inRun = true;
            any = true;
            continue;
        }
        inRun = false;
        if (c >= 'A' && c <= 'Z') {
            if (any)
                underscore();
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c == '_')
            underscore();
        else
            out += c;
        any = true;
    }
    if (!out.empty() && out.back() == '_')
        out.pop_back();
    return out;
}

} // namespace

std::string toSnakeCase(std::string_view text)
{
    if (isAscii(text))
        return asciiSnakeCase(text);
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

// `path` made absolute, with its links resolved as far as it exists, and without a trailing
// separator.
std::filesystem::path resolvedFolder(const std::string &path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error)
        resolved = absolute.lexically_normal();
    if (!resolved.has_filename() && resolved.has_relative_path())
        resolved = resolved.parent_path();
    return resolved;
}

bool isWithin(const std::filesystem::path &inner, const std::filesystem::path &outer)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

} // namespace

void requireSeparateFolders(const std::string &inputFolder, const std::string &outputFolder)
{
    const std::filesystem::path input = resolvedFolder(inputFolder);
    const std::filesystem::path output = resolvedFolder(outputFolder);
    const char *overlap = nullptr;
    if (input == output)
        overlap = "the output folder is the input folder";
    else if (isWithin(output, input))
        overlap = "the output folder lies inside the input folder";
    else if (isWithin(input, output))
        overlap = "the output folder holds the input folder";
    if (overlap)
        throw Error("cannot build " + inputFolder + " into " + outputFolder + ": " + overlap
            + ", so the build would mix its output with the content it reads; choose an output "
              "folder outside the input folder");
}

namespace {

// Where one system's output goes while the build runs: into its output folder (beside each
// target), or, while that folder is missing, into a staged folder that the final step puts there.
// An output resources folder whose every document is written anew is written anew as a whole,
// in a staged folder that the final step swaps with it (`resourcesFinal`, `resourcesWrite`).
struct SystemPlace
{
    std::string final;
    std::string write;
    bool staged = false;
    std::string resourcesFinal = {};
    std::string resourcesWrite = {};

    static bool below(const std::string &path, const std::string &folder)
    {
        return !folder.empty() && isAtOrBelow(path, folder);
    }
    std::string finalOf(const std::string &path) const
    {
        if (below(path, resourcesWrite))
            return resourcesFinal + path.substr(resourcesWrite.size());
        return staged ? final + path.substr(write.size()) : path;
    }
    std::string writeOf(const std::string &path) const
    {
        if (below(path, resourcesFinal))
            return resourcesWrite + path.substr(resourcesFinal.size());
        return staged ? write + path.substr(final.size()) : path;
    }
    // Whether the files written to `path` are in a staged folder, put in place with it.
    bool inStaging(const std::string &path) const { return staged || below(path, resourcesWrite); }
    bool resourcesAnew() const { return staged || !resourcesWrite.empty(); }
};

class SystemsAhead;

// What the steps of one build share: what they may reuse, and where their files go.
struct BuildContext
{
    const BuildOptions &options;
    BuildReuse &reuse;
    Committer &committer;
    BuildProgress &progress;
    BuildCommit &commit;
    // Whether `reuse` remembers anything: only then is it told what was put in place.
    bool remembers = false;
    SystemPlace place = {};
    // Told to `reuse` once the whole build has succeeded.
    std::vector<std::function<void()>> completions = {};
    std::vector<std::string> warningLines = {};
    std::vector<ContentWarning> findings = {};
    WarningCounts warningCounts = {};
    // Said together at the end, in one line when there are many.
    std::vector<ContentWarning> lookAlikes = {};
    bool foundSystemFolder = false;
    // Whether a system folder follows the one being built.
    bool systemFollows = false;
    // The names of the system output folders this build writes.
    std::unordered_set<std::string> systemFolders = {};
    // Whether a staged folder gets its files under their own names at once. Only where folders
    // list by their names alone: elsewhere a folder lists in the order its files were made, which
    // the workers' timing would decide, and so would the archive that follows that listing; there
    // each file waits under a temporary name and is renamed in its turn, in the build's order.
    bool stagedUnderOwnNames = false;
    // Packs the resource documents of every system, on the workers.
    BatchQueue *packing = nullptr;
    // The systems listed and queued for packing before their turn.
    SystemsAhead *ahead = nullptr;
};

// Every warning is counted; in a development session only news reaches the author.
void warn(BuildContext &build, const WarningLine &warning)
{
    WarningCounts &counts = build.warningCounts;
    switch (warning.kind) {
    case WarningKind::sharedFileName:
        ++counts.sharedFileNames;
        break;
    case WarningKind::foreignFiles:
        ++counts.foreignFiles;
        break;
    case WarningKind::fallback:
        ++counts.fallbacks;
        break;
    case WarningKind::lookAlike:
        ++counts.lookAlikes;
        break;
    case WarningKind::duplicateKey:
        ++counts.duplicateKeys;
        break;
    case WarningKind::byteOrderMark:
        ++counts.byteOrderMarks;
        break;
    case WarningKind::unsafeFileName:
        ++counts.unsafeFileNames;
        break;
    }
    build.warningLines.push_back(warning.line);
    build.findings.insert(build.findings.end(), warning.findings.begin(), warning.findings.end());
    if (build.reuse.warningIsNews(warning) && build.options.onWarning)
        build.options.onWarning(warning.line);
}

std::string packStamp(std::uint64_t packId)
{
    return "pack " + std::to_string(packId);
}

// A resource document's packed bytes go on to its system's archive.
enum class OutputKind { plain, resource };

// `bytes` written for `path` (where the build writes it): in a staged folder under its own
// name, since nothing is seen there before the folder is put in place (see
// BuildContext::stagedUnderOwnNames); elsewhere beside it.
PendingFile writtenFor(const BuildContext &build, const std::string &path, std::string_view bytes)
{
    if (build.stagedUnderOwnNames && build.place.inStaging(path))
        return PendingFile::underFinalName(path, bytes);
    return PendingFile(path, bytes);
}

// What the committer tells the build once the file written to `writeTarget` has its turn.
std::function<void()> committedOutput(BuildContext &build, const std::string &writeTarget,
    std::string stamp, std::shared_ptr<const std::string> bytes, std::string temporary)
{
    return [&build, target = build.place.finalOf(writeTarget), stamp = std::move(stamp),
               bytes = std::move(bytes), temporary = std::move(temporary)]() mutable {
        build.commit.changed(target);
        if (!build.remembers)
            return;
        build.commit.afterCommit(
            [&reuse = build.reuse, target = std::move(target), stamp = std::move(stamp),
                bytes = std::move(bytes), temporary = std::move(temporary)] {
                reuse.outputCommitted(target, stamp, bytes, temporary);
            });
    };
}

// Queues `file` for its target; once the build is in place, the target counts as changed and
// `reuse` is told. A `superseded` file is not put in place: a later file of its name, already
// written there, is (see ResourcesStep::commit).
void addOutput(BuildContext &build, PendingFile file, bool isNew, std::string stamp,
    OutputKind kind = OutputKind::plain, std::shared_ptr<const std::string> packed = {},
    bool superseded = false)
{
    const bool isResource = kind == OutputKind::resource;
    const bool inPlace = !build.place.inStaging(file.target());
    std::function<void()> committed = committedOutput(build, file.target(), std::move(stamp),
        isResource ? packed : nullptr, inPlace ? file.temporary() : std::string());
    build.committer.add({ std::move(file), isNew, isResource, std::move(packed),
        std::move(committed), inPlace, superseded });
}

// addOutput() of the file that make() writes to `writeTarget` in a staged folder, made by the
// committer in its turn, away from the build's thread.
void addMadeOutput(BuildContext &build, const std::string &writeTarget, bool isNew,
    std::string stamp, std::function<PendingFile()> make)
{
    PendingOutput output(PendingFile(), isNew, false, {},
        committedOutput(build, writeTarget, std::move(stamp), {}, {}));
    output.make = std::move(make);
    build.committer.add(std::move(output));
}

// Takes away `path` in the final step; what is served there counts as changed.
void removeOutput(BuildContext &build, const std::string &path)
{
    build.commit.remove(path);
}

// Whether the output at `path` (in its final place) is known to hold `stamp`: never in a folder
// that is staged anew.
bool outputHolds(const BuildContext &build, const std::string &path, const std::string &stamp)
{
    return !build.place.staged && build.reuse.outputHolds(path, stamp);
}

// A catalogue and its packed copy, packed from the same text, unless both hold `stamp` already.
void addCatalogue(BuildContext &build, const std::string &jsonPath, const std::string &vyrPath,
    const std::function<std::string()> &text, const std::string &stamp, bool isNew)
{
    if (outputHolds(build, jsonPath, stamp) && outputHolds(build, vyrPath, stamp))
        return;
    const std::string catalogue = text();
    const std::uint32_t seconds = unixSeconds(*build.options.clock);
    addOutput(build, writtenFor(build, build.place.writeOf(jsonPath), catalogue), isNew, stamp);
    addOutput(build,
        writtenFor(build, build.place.writeOf(vyrPath), gzipMember(catalogue, seconds)), isNew,
        stamp);
}

// Reads the document at `path` and makes `pack` of it, telling `reuse` what was read.
template<typename Pack>
std::shared_ptr<const DocumentRecord> readAndPack(
    BuildReuse &reuse, const std::string &path, Pack &&pack)
{
    const FileStatus read = reuse.beforeReadingDocument(path);
    DocumentRecord record = pack(readFile(path));
    return reuse.rememberDocument(path, read, std::move(record));
}

// One resource document on its way from the workers to the committer.
struct PackedResource
{
    DocumentRecord record;
    FileStatus read;
    std::optional<PendingFile> file;
    // Raised in its turn, once every document listed before it is taken.
    std::exception_ptr failure;
};

// Reads and packs the resource document at `path`; a failure is kept for its turn. An `early`
// archive waiting for its bytes gets them at once.
PackedResource packResourceAt(
    BuildReuse &reuse, const std::string &path, const Clock &clock, ArchiveFeed *early)
{
    PackedResource item;
    try {
        item.read = reuse.beforeReadingDocument(path);
        item.record = namingSubject(
            "cannot pack", path, [&] { return packResource(path, readFile(path), clock); });
        if (early && early->awaits(item.record.fileName + ".vyr"))
            early->give(item.record.fileName + ".vyr", item.record.packed);
    } catch (...) {
        item.failure = std::current_exception();
    }
    return item;
}

// Writes the packed document of `item` for its place in `writeResources`: under its own name
// when `underOwnName` (see BuildContext::stagedUnderOwnNames), else under a temporary name beside
// it; a failure is kept for its turn.
void writePacked(PackedResource &item, const std::string &writeResources, bool underOwnName)
{
    if (item.failure)
        return;
    try {
        std::string target;
        target.reserve(writeResources.size() + item.record.fileName.size() + 5);
        target += writeResources;
        target += '/';
        target += item.record.fileName;
        target += ".vyr";
        if (underOwnName)
            item.file.emplace(PendingFile::underFinalName(std::move(target), *item.record.packed));
        else
            item.file.emplace(std::move(target), *item.record.packed);
    } catch (...) {
        item.failure = std::current_exception();
    }
}

// Resource documents of one system packed on the workers, each taken in its turn. Their files
// are written by two threads at a time at most: many threads creating files in one folder at
// once spin on its lock and go no faster, so a worker that finds a writer's place free writes
// what the others packed meanwhile (a few at a time, so that its own document is not held back
// long; then the next one to pack a document, or the taking thread, goes on), and the others go
// on packing. Whatever is not taken when the run goes is dropped: its files go with it.
struct PackRun
{
    PackRun() = default;
    PackRun(const PackRun &) = delete;
    PackRun &operator=(const PackRun &) = delete;
    ~PackRun()
    {
        if (batch)
            queue->drop(*batch);
    }

    void start(BatchQueue &into, BuildReuse &reuse, const Clock &clock)
    {
        queue = &into;
        packed.resize(paths.size());
        _written.assign(paths.size(), false);
        batch = into.queue(paths.size(), [this, &reuse, &clock](size_t k) {
            packed[k].emplace(packResourceAt(reuse, paths[k], clock, early.get()));
            std::unique_lock lock(_mutex);
            _toWrite.push_back(k);
            if (_writing < writersAtOnce)
                writeQueued(lock);
        });
    }
    PackedResource take(size_t k)
    {
        queue->take(*batch, k);
        {
            std::unique_lock lock(_mutex);
            while (!_written[k]) {
                if (_writing < writersAtOnce && !_toWrite.empty()) {
                    writeQueued(lock);
                    continue;
                }
                _awaited = k;
                _wrote.wait(lock);
                _awaited = notAwaited;
            }
        }
        PackedResource item = std::move(*packed[k]);
        packed[k].reset();
        return item;
    }

    // The documents, in the order they are taken.
    std::vector<std::string> paths;
    std::string writeResources;
    bool underOwnNames = false;
    std::shared_ptr<ArchiveFeed> early;
    std::vector<std::optional<PackedResource>> packed;
    BatchQueue *queue = nullptr;
    std::shared_ptr<BatchQueue::Batch> batch;

private:
    static constexpr size_t notAwaited = std::numeric_limits<size_t>::max();
    // Two: one creates a file while the other fills one; more only spin on the folder's lock.
    static constexpr int writersAtOnce = 2;

    void writeQueued(std::unique_lock<std::mutex> &lock)
    {
        constexpr size_t atOnce = 16;
        ++_writing;
        for (size_t n = 0; n < atOnce && !_toWrite.empty(); ++n) {
            const size_t k = _toWrite.front();
            _toWrite.pop_front();
            lock.unlock();
            writePacked(*packed[k], writeResources, underOwnNames);
            lock.lock();
            _written[k] = true;
            if (_awaited == k)
                _wrote.notify_one();
        }
        --_writing;
        // What is left is written by the next to pack a document, or by the taking thread.
        if (!_toWrite.empty() && _awaited != notAwaited)
            _wrote.notify_one();
    }

    std::mutex _mutex;
    std::condition_variable _wrote;
    std::deque<size_t> _toWrite;
    std::vector<bool> _written;
    int _writing = 0;
    size_t _awaited = notAwaited;
};

// On fewer threads, linking the names of a large new folder into scratch folders and removing
// them again (ResourcesStep::packNamesFirst) costs more than the archive's lone deflate at the
// end of its packing leaves idle.
constexpr int namesFirstThreads = 4;

// Whether a new folder of `documents` resource documents is packed with its names first, so that
// its archive follows its packing (ResourcesStep::packNamesFirst).
bool packsNamesFirst(const BatchQueue &queue, size_t documents, const BuildOptions &options)
{
    return queue.threads() >= namesFirstThreads && documents >= options.namesFirstFrom;
}

// A system folder listed, and in a build that reuses nothing its resource documents queued for
// packing into its staged folder, before its turn: the workers go on from one system to the
// next, each in a folder of its own, instead of waiting between systems for the build's thread,
// which commits the one before meanwhile. Everything else of the system is done in its turn,
// as before; a turn that would pack other documents or elsewhere drops what was packed ahead.
struct SystemAhead
{
    bool listed = false;
    SystemFolder system;
    std::vector<ContentWarning> lookAlikes;
    bool isNew = false;
    std::string staged;
    std::unique_ptr<PackRun> run;
};

class SystemsAhead
{
public:
    SystemsAhead(BuildContext &build, const std::vector<InputFolderItem> &items,
        const std::string &outputFolder)
        : _build(build), _items(items), _outputFolder(outputFolder), _ahead(items.size())
    { }

    // Lists the items before `end` not listed yet, in order.
    void listUpTo(size_t end)
    {
        for (end = std::min(end, _items.size()); _next < end; ++_next)
            _ahead[_next] = list(_items[_next]);
    }
    // What was listed of item `index`, or null: its turn then lists it.
    std::unique_ptr<SystemAhead> take(size_t index) { return std::move(_ahead[index]); }

private:
    std::unique_ptr<SystemAhead> list(const InputFolderItem &item)
    {
        auto ahead = std::make_unique<SystemAhead>();
        try {
            ahead->listed = listSystemFolder(item, ahead->system, ahead->lookAlikes);
            if (!ahead->listed)
                return ahead;
            const std::string folder = joinPath(_outputFolder, item.name);
            ahead->isNew = isMissing(folder);
            if (ahead->isNew)
                ahead->staged = _build.commit.stage(folder);
        } catch (...) {
            // Its turn fails the same way, in its place.
            return nullptr;
        }
        const SystemFolder &system = ahead->system;
        BatchQueue &queue = *_build.packing;
        if (!ahead->isNew || queue.threads() < 2 || system.resourcesFolder.empty()
            || system.resourcesError || system.resourceDocuments.size() < 2)
            return ahead;
        // Packed in its turn, with its names first, so that its archive follows its packing.
        if (packsNamesFirst(queue, system.resourceDocuments.size(), _build.options))
            return ahead;
        auto run = std::make_unique<PackRun>();
        run->paths = system.resourceDocuments;
        run->writeResources = ahead->staged + "/resources";
        run->underOwnNames = _build.stagedUnderOwnNames;
        run->start(queue, _build.reuse, *_build.options.clock);
        ahead->run = std::move(run);
        return ahead;
    }

    BuildContext &_build;
    const std::vector<InputFolderItem> &_items;
    const std::string &_outputFolder;
    std::vector<std::unique_ptr<SystemAhead>> _ahead;
    size_t _next = 0;
};

// File names linked into scratch folders, one per thread that adds names, below `root` (a
// temporary name beside the staged folder they are for): what order a folder of all those names
// lists in is learnt without making a file and without two threads taking one folder's lock.
// Whatever is left of them goes when this goes.
class ScratchNames
{
public:
    explicit ScratchNames(std::string root) : _root(std::move(root)) { }
    ~ScratchNames()
    {
        if (!_rootMade)
            return;
        try {
            removeTree(_root);
        } catch (const Error &) { }
    }
    ScratchNames(const ScratchNames &) = delete;
    ScratchNames &operator=(const ScratchNames &) = delete;

    // Any thread: into the calling thread's own folder.
    void add(const std::string &name)
    {
        thread_local std::uint64_t run = 0;
        thread_local Folder *own = nullptr;
        if (run != _run) {
            size_t index = 0;
            {
                std::lock_guard lock(_mutex);
                index = _folders.size();
                own = &_folders.emplace_back();
            }
            run = _run;
            make(*own, index);
        }
        if (own->failed)
            return;
        if (!addLink(own->source, own->path + "/" + name))
            own->failed = true; // two names alike, or no links here
    }

    // Once every name is added: the names, in the order one folder of all of them lists them;
    // nothing when that is not known.
    std::optional<std::vector<std::string>> listing()
    {
        std::vector<std::pair<std::uint64_t, std::string>> all;
        for (Folder &folder : _folders) {
            if (folder.failed || !listsInNameOrder(folder.path))
                return std::nullopt;
            for (auto &entry : listPositions(folder.path)) {
                if (entry.second != sourceName)
                    all.push_back(std::move(entry));
            }
        }
        std::sort(all.begin(), all.end());
        std::vector<std::string> names;
        names.reserve(all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            // Two names at one position: which comes first is not known.
            if (i > 0 && all[i].first == all[i - 1].first)
                return std::nullopt;
            names.push_back(std::move(all[i].second));
        }
        return names;
    }

    size_t folders() const { return _folders.size(); }
    // Takes folder `index` away, once the listing is no longer needed.
    void remove(size_t index)
    {
        try {
            removeTree(_folders[index].path);
        } catch (const Error &) {
            // What is left goes with the root.
        }
    }

private:
    // The file every name in a folder is a link to: no resource file name looks like it.
    static constexpr const char *sourceName = "0";

    struct Folder
    {
        std::string path;
        std::string source;
        bool failed = false;
    };

    void make(Folder &folder, size_t index)
    {
        try {
            {
                std::lock_guard lock(_mutex);
                if (!_rootMade) {
                    makeFolder(_root);
                    _rootMade = true;
                }
            }
            folder.path = _root + "/" + std::to_string(index);
            makeFolder(folder.path);
            folder.source = folder.path + "/" + sourceName;
            PendingFile::underFinalName(folder.source, {}).commit();
        } catch (const Error &) {
            folder.failed = true;
        }
    }

    static std::uint64_t nextRun()
    {
        static std::atomic<std::uint64_t> runs = 0;
        return ++runs;
    }

    const std::string _root;
    // Tells this one's folders from those of an earlier one on the same thread.
    const std::uint64_t _run = nextRun();
    std::mutex _mutex;
    std::deque<Folder> _folders;
    bool _rootMade = false;
};

// generateResourcesJson: the resource documents of one system, packed on worker threads (each
// written to a temporary file in the output folder) and committed in listing order, then the
// resource catalogue. In four steps: list the documents, ask what may be reused, pack the rest,
// commit each in its turn. The catalogue comes last, on its own, so that it can be made while
// the archive of the documents is.
class ResourcesStep
{
public:
    ResourcesStep(BuildContext &build, SystemFolder &system, const std::string &systemOutputFolder,
        bool isNew, std::unique_ptr<PackRun> packedAhead)
        : _build(build),
          _system(system),
          _resourcesFolder(system.resourcesFolder),
          _systemOutputFolder(systemOutputFolder),
          _outputResources(systemOutputFolder + "/resources"),
          _writeResources(build.place.writeOf(_outputResources)),
          _isNew(isNew),
          _packedAhead(std::move(packedAhead))
    { }

    // The documents: returns whether anything is written into the output resources folder;
    // `known` gets the packed bytes the archive need not read back.
    bool commitDocuments(KnownContents &known)
    {
        list();
        // Nothing changed here since the last build that completed: every document is current.
        _unchanged = !_build.place.resourcesAnew()
            && _build.reuse.systemUnchanged(_systemOutputFolder, _documents, folders());
        if (_unchanged)
            return false;
        planReuse();
        _known = &known;
        _known->reserve(_documents.size());
        _listed.reserve(_documents.size());
        _catalogueKey.reserve(_documents.size() * 16);
        pack();
        return _writesResources;
    }

    void commitCatalogue()
    {
        if (_unchanged)
            return;
        const Clock &clock = *_build.options.clock;
        const std::string jsonPath = _systemOutputFolder + "/resources.json";
        const std::string vyrPath = _systemOutputFolder + "/resources.vyr";
        std::string stamp = "catalogue\n" + _catalogueKey;
        // The listing is not needed here any more: it is handed over, not copied.
        auto documents = std::make_shared<std::vector<std::string>>(std::move(_documents));
        const bool textsKnown = std::all_of(_listed.begin(), _listed.end(),
            [](const auto &record) { return record->entryText && !record->updatedFromClock; });
        if (_build.place.inStaging(jsonPath) && textsKnown && _build.systemFollows) {
            // Only the entries' texts joined, which cannot fail: it is made, packed and written
            // with the staged folder's other files, and the records go with it, while this
            // thread goes on to the next system. The last system's is made here, beside its
            // archive.
            auto text = std::make_shared<std::string>();
            const std::uint32_t seconds = unixSeconds(clock);
            addMadeOutput(_build, _build.place.writeOf(jsonPath), _isNew, stamp,
                [text, listed = std::move(_listed), documents, &clock,
                    target = _build.place.writeOf(jsonPath)] {
                    *text = resourceCatalogueText(listed, *documents, clock);
                    return PendingFile(target, *text);
                });
            addMadeOutput(_build, _build.place.writeOf(vyrPath), _isNew, std::move(stamp),
                [text, seconds, target = _build.place.writeOf(vyrPath)] {
                    return PendingFile(target, gzipMember(*text, seconds));
                });
        } else {
            addCatalogue(
                _build, jsonPath, vyrPath,
                [&] { return resourceCatalogueText(_listed, *documents, clock); }, stamp, _isNew);
        }
        // Every flight is collected before the completions run: `documents` is no longer read.
        _build.completions.push_back(
            [&reuse = _build.reuse, key = _systemOutputFolder, documents = std::move(documents),
                folders = folders()]() mutable {
                reuse.systemCompleted(key, std::move(*documents), folders);
            });
    }

    // What the output resources folder holds besides this build's documents: stale packed
    // documents go in the final step, and so does everything else where the folder is the
    // tool's own. Returns the paths the archive leaves out. While the folder is as its last
    // archive found it (`archived`), that archive's record says what it holds.
    std::unordered_set<std::string> planRemovals(const ArchiveRecord *archived)
    {
        _leftovers = leftoversOf(_outputResources, archived, producedNames(records()));
        _leftoversKnown = true;
        std::unordered_set<std::string> removed;
        for (const std::string &path : removedPaths(_outputResources, _leftovers, _build.options))
            removed.insert(path);
        for (const std::string &path : removed)
            removeOutput(_build, path);
        if (_build.options.ownsOutputFolder)
            _leftovers.foreign.clear();
        return removed;
    }

    // planRemovals() for a folder that is the tool's own, which warns of nothing there: worked
    // out on the archive's thread as it starts. Returns what the archive leaves out; `removed`
    // gets the same, for the final step once the archive is taken.
    std::function<std::unordered_set<std::string>()> planRemovalsLater(
        std::optional<ArchiveRecord> archived, std::shared_ptr<std::vector<std::string>> removed)
    {
        _leftoversKnown = true;
        return [records = records(), folder = _outputResources, archived = std::move(archived),
                   removed, &options = _build.options] {
            const OutputResourcesLeftovers leftovers
                = leftoversOf(folder, archived ? &*archived : nullptr, producedNames(records));
            *removed = removedPaths(folder, leftovers, options);
            return std::unordered_set<std::string>(removed->begin(), removed->end());
        };
    }

    // The folder holds nothing but this build's documents: planRemovals() without a listing.
    void noLeftovers()
    {
        _leftovers = {};
        _leftoversKnown = true;
    }

    // The system's warnings, once its documents are in place or queued: those of its last
    // build while nothing here changed and the archive still holds what the folder holds (so
    // no file came into the output resources folder since), else made anew.
    void warnings(bool archiveCurrent)
    {
        BuildReuse &reuse = _build.reuse;
        const std::vector<WarningLine> *kept
            = _unchanged && archiveCurrent ? reuse.systemWarnings(_systemOutputFolder) : nullptr;
        if (kept) {
            for (const WarningLine &line : *kept)
                warn(_build, line);
            return;
        }
        std::vector<WarningLine> lines = systemWarningLines(resources());
        for (const WarningLine &line : lines)
            warn(_build, line);
        _build.completions.push_back(
            [&reuse, key = _systemOutputFolder, lines = std::move(lines)]() mutable {
                reuse.keepSystemWarnings(key, std::move(lines));
            });
    }

private:
    std::vector<std::string> folders() const
    {
        return { _resourcesFolder, _outputResources, _systemOutputFolder };
    }

    const std::vector<std::shared_ptr<const DocumentRecord>> &records() const
    {
        if (!_unchanged)
            return _listed;
        // Nothing was listed for commit: the records are those of the last build.
        if (_reusedRecords.empty()) {
            for (const std::string &path : _documents)
                _reusedRecords.push_back(_build.reuse.reusableDocument(path));
        }
        return _reusedRecords;
    }

    // leftoversIn() of `folder`, or of what `archived` says it holds (only plain files).
    static OutputResourcesLeftovers leftoversOf(const std::string &folder,
        const ArchiveRecord *archived, const std::unordered_set<std::string_view> &produced)
    {
        if (!archived)
            return leftoversIn(folder, produced);
        OutputResourcesLeftovers found;
        for (const auto &[path, identity] : archived->files()) {
            const std::string_view name = std::string_view(path).substr(folder.size() + 1);
            if (!isOwnResourceFile(name))
                found.foreign.emplace_back(name);
            else if (!produced.count(name.substr(0, name.size() - 4)))
                found.stale.emplace_back(name);
        }
        return found;
    }

    // The paths of `leftovers` that a build removes.
    static std::vector<std::string> removedPaths(const std::string &folder,
        const OutputResourcesLeftovers &leftovers, const BuildOptions &options)
    {
        std::vector<std::string> paths;
        auto add = [&](std::string name) {
            if (name.ends_with('/'))
                name.pop_back();
            paths.push_back(folder + "/" + name);
        };
        for (const std::string &name : leftovers.stale)
            add(name);
        if (options.ownsOutputFolder) {
            for (const std::string &name : leftovers.foreign)
                add(name);
        }
        return paths;
    }

    SystemResources resources() const
    {
        SystemResources system;
        system.resourcesFolder = _resourcesFolder;
        system.outputResources = _outputResources;
        system.documents = &_documents;
        system.records = records();
        // A staged folder holds what the build writes, and an unchanged one what it archived.
        if (_leftoversKnown) {
            system.stale = _leftovers.stale;
            system.foreign = _leftovers.foreign;
        } else if (!_build.place.resourcesAnew() && !_build.options.ownsOutputFolder) {
            system.foreign = leftoversIn(_outputResources, producedNames(records())).foreign;
        }
        return system;
    }

    void list()
    {
        if (_system.resourcesError)
            std::rethrow_exception(_system.resourcesError);
        _documents = std::move(_system.resourceDocuments);
        _build.progress.resourcesTotal += static_cast<int>(_documents.size());
        if (_build.options.onProgress)
            _build.options.onProgress(_build.progress);
    }

    // What may be reused. A reused document need not be written when a later one of the same
    // file name, with only reused ones between them, writes its own.
    void planReuse()
    {
        _reused.resize(_documents.size());
        _superseded.assign(_documents.size(), false);
        std::unordered_set<std::string_view> laterNames;
        laterNames.reserve(_documents.size());
        for (size_t i = _documents.size(); i-- > 0;) {
            _reused[i] = _build.reuse.reusableDocument(_documents[i]);
            if (!_reused[i]) {
                // clear() costs as much as the buckets: only when there is something to clear.
                if (!laterNames.empty())
                    laterNames.clear();
                continue;
            }
            _superseded[i] = !laterNames.insert(_reused[i]->fileName).second;
        }
        for (size_t i = 0; i < _documents.size(); ++i) {
            if (!_reused[i])
                _toPack.push_back(i);
        }
    }

    // Packs what cannot be reused on the workers; reused documents are committed in passing.
    void pack()
    {
        const BuildOptions &options = _build.options;
        const Clock &clock = *options.clock;
        BatchQueue &queue = *_build.packing;
        size_t packedTaken = 0;
        // An archive started as the system began may be waiting for these bytes.
        const std::shared_ptr<ArchiveFeed> early = _build.committer.earlyFeed(_outputResources);
        if (!early && !_packedAhead && _build.place.resourcesAnew()
            && _toPack.size() == _documents.size()
            && packsNamesFirst(queue, _toPack.size(), options)) {
            packNamesFirst(queue);
            return;
        }
        auto take = [&](PackedResource &&item) {
            const size_t index = _toPack[packedTaken++];
            commitReusedUpTo(index);
            if (item.failure)
                std::rethrow_exception(item.failure);
            auto record = _build.reuse.rememberDocument(
                _documents[index], item.read, std::move(item.record));
            commit(index, std::move(record), std::move(item.file));
            _next = index + 1;
        };
        std::unique_ptr<PackRun> run = std::move(_packedAhead);
        if (run
            && (_toPack.size() != _documents.size() || run->writeResources != _writeResources)) {
            // Not what this turn packs: dropped, with what it wrote.
            queue.drop(*run->batch);
            run.reset();
        }
        if (!run && (_toPack.size() < 2 || queue.threads() < 2)) {
            for (const size_t index : _toPack) {
                throwIfStopRequested(options.stop);
                PackedResource item
                    = packResourceAt(_build.reuse, _documents[index], clock, early.get());
                writePacked(item, _writeResources,
                    _build.stagedUnderOwnNames && _build.place.inStaging(_writeResources));
                throwIfStopRequested(options.stop);
                take(std::move(item));
            }
            commitReusedUpTo(_documents.size());
            return;
        }
        if (!run) {
            run = std::make_unique<PackRun>();
            run->paths.reserve(_toPack.size());
            for (const size_t index : _toPack)
                run->paths.push_back(_documents[index]);
            run->writeResources = _writeResources;
            run->underOwnNames
                = _build.stagedUnderOwnNames && _build.place.inStaging(_writeResources);
            run->early = early;
            run->start(queue, _build.reuse, clock);
        }
        for (size_t k = 0; k < _toPack.size(); ++k) {
            PackedResource item = run->take(k);
            throwIfStopRequested(options.stop);
            take(std::move(item));
        }
        commitReusedUpTo(_documents.size());
    }

    // pack() for a large staged folder that nothing is reused into. Its archive follows the
    // folder's listing, which on a file system that lists by names alone is known as soon as
    // the names are, long before the files are written. So every document is read and packed
    // first, and each worker links the file names of the documents it packed into a scratch
    // folder of its own (no file is made, and no two workers share a folder's lock); the
    // scratch folders' listings, merged by their positions, are the listing the staged folder
    // will have. The archive starts in that order with every document's bytes at hand, while
    // two threads write the documents (more only spin on the folder's lock) and the others take
    // the scratch folders away. The documents are then committed in listing order as ever; the
    // archive's turn checks that the folder lists as the archive assumed.
    void packNamesFirst(BatchQueue &queue)
    {
        const BuildOptions &options = _build.options;
        const Clock &clock = *options.clock;
        const size_t count = _documents.size();
        std::vector<PackedResource> items(count);
        ScratchNames scratch(temporarySiblingOf(_writeResources));
        // Whatever happens, no worker touches the items once this returns.
        struct Batches
        {
            BatchQueue &queue;
            std::vector<std::shared_ptr<BatchQueue::Batch>> held;
            ~Batches()
            {
                for (const auto &batch : held)
                    queue.drop(*batch);
            }
            BatchQueue::Batch &add(size_t count, std::function<void(size_t)> make)
            {
                return *held.emplace_back(queue.queue(count, std::move(make)));
            }
        } batches { queue, {} };
        BatchQueue::Batch &packing = batches.add(count, [&](size_t k) {
            PackedResource &item = items[k];
            item = packResourceAt(_build.reuse, _documents[k], clock, nullptr);
            if (!item.failure)
                scratch.add(item.record.fileName + ".vyr");
        });
        for (size_t k = 0; k < count; ++k)
            queue.take(packing, k);
        // Every document packed: the archive starts, or (a failure, two documents of one name,
        // a folder that lists otherwise) the documents are written in listing order up to the
        // first failure, which is raised in its turn.
        size_t end = 0;
        while (end < count && !items[end].failure)
            ++end;
        std::vector<size_t> order;
        const std::shared_ptr<ArchiveFeed> feed
            = end == count ? startArchiveListed(items, scratch, order) : nullptr;
        if (feed) {
            for (const size_t k : order)
                feed->give(items[k].record.fileName + ".vyr", items[k].record.packed);
        } else {
            order.resize(end);
            for (size_t k = 0; k < end; ++k)
                order[k] = k;
        }
        constexpr size_t writers = 2;
        BatchQueue::Batch &writing = batches.add(writers, [&](size_t lane) {
            for (size_t j = lane; j < order.size(); j += writers) {
                if (options.stop.stop_requested())
                    return;
                PackedResource &item = items[order[j]];
                try {
                    item.file.emplace(
                        writtenFor(_build, writeTargetOf(item.record), *item.record.packed));
                } catch (...) {
                    item.failure = std::current_exception();
                }
            }
        });
        BatchQueue::Batch &removing
            = batches.add(scratch.folders(), [&](size_t i) { scratch.remove(i); });
        for (size_t lane = 0; lane < writers; ++lane)
            queue.take(writing, lane);
        for (size_t i = 0; i < scratch.folders(); ++i)
            queue.take(removing, i);
        throwIfStopRequested(options.stop);
        for (size_t k = 0; k < count; ++k) {
            throwIfStopRequested(options.stop);
            PackedResource &item = items[k];
            if (item.failure)
                std::rethrow_exception(item.failure);
            auto record
                = _build.reuse.rememberDocument(_documents[k], item.read, std::move(item.record));
            commit(k, std::move(record), std::move(item.file));
            _next = k + 1;
        }
    }

    // Once every document of `items` is packed and its name in `scratch`, starts the staged
    // folder's archive in the order the folder will list; `order` gets the documents in that
    // order. Null when that order is not known (two documents of one name, a file system that
    // lists otherwise, a name the archive stores otherwise).
    std::shared_ptr<ArchiveFeed> startArchiveListed(
        const std::vector<PackedResource> &items, ScratchNames &scratch, std::vector<size_t> &order)
    {
        std::unordered_map<std::string, size_t> byName;
        byName.reserve(items.size());
        for (size_t k = 0; k < items.size(); ++k) {
            if (!storedAsListed(items[k].record.fileName)
                || !byName.emplace(items[k].record.fileName + ".vyr", k).second)
                return nullptr;
        }
        std::optional<std::vector<std::string>> names;
        try {
            names = scratch.listing();
        } catch (const Error &) {
            return nullptr;
        }
        if (!names || names->size() != items.size())
            return nullptr;
        order.reserve(items.size());
        for (const std::string &name : *names) {
            const auto it = byName.find(name);
            if (it == byName.end())
                return nullptr;
            order.push_back(it->second);
            byName.erase(it);
        }
        return _build.committer.startArchiveListed(_writeResources, *names,
            _build.place.staged ? std::string() : _outputResources + ".vyr.gzip");
    }

    void commitReusedUpTo(size_t end)
    {
        for (; _next < end; ++_next) {
            throwIfStopRequested(_build.options.stop);
            commit(_next, _reused[_next], std::nullopt);
        }
    }

    std::string targetOf(const DocumentRecord &record) const
    {
        return fileIn(_outputResources, record);
    }
    std::string writeTargetOf(const DocumentRecord &record) const
    {
        return fileIn(_writeResources, record);
    }
    static std::string fileIn(const std::string &folder, const DocumentRecord &record)
    {
        std::string path;
        path.reserve(folder.size() + record.fileName.size() + 5);
        path += folder;
        path += '/';
        path += record.fileName;
        path += ".vyr";
        return path;
    }

    // Takes document `index` in listing order: freshly packed into `file`, or reused.
    void commit(
        size_t index, std::shared_ptr<const DocumentRecord> record, std::optional<PendingFile> file)
    {
        _listed.push_back(record);
        const std::string stamp = packStamp(record->packId);
        _catalogueKey += stamp;
        _catalogueKey += '\n';
        std::string target = writeTargetOf(*record);
        // Most builds queue few files: the common case looks nothing up here.
        const auto earlier = _queued.empty() ? _queued.end() : _queued.find(target);
        const OutputRecord *output = _build.place.resourcesAnew()
            ? nullptr
            : _build.reuse.currentOutput(targetOf(*record));
        const bool current = earlier != _queued.end() ? earlier->second.stamp == stamp
                                                      : output && output->stamp == stamp;
        // What the archive can take from memory instead of reading it back.
        const bool inMemory = !file && output && output->bytes;
        if (!file && !_superseded[index] && !current)
            file = writtenFor(_build, target, *record->packed);
        const bool direct = file && file->direct();
        if (file) {
            // In a staged folder that gets its files under their own names, the first of several
            // files of one name to be written holds the name, the others wait under temporary
            // names: one of those replaces it only when it comes later in listing order, else it
            // goes, as the name's later file is in place.
            const bool superseded = _build.stagedUnderOwnNames && !direct
                && _build.place.inStaging(target)
                && (earlier == _queued.end() || !earlier->second.direct);
            addOutput(_build, std::move(*file), _isNew, stamp, OutputKind::resource, record->packed,
                superseded);
        } else {
            if (inMemory)
                _known->insert_or_assign(std::move(target), output->bytes);
            return;
        }
        if (inMemory)
            (*_known)[target] = output->bytes;
        Queued &queued = _queued[target];
        queued.stamp = stamp;
        queued.direct = queued.direct || direct;
        _writesResources = true;
    }

    BuildContext &_build;
    // Its listing; the documents are taken from it.
    SystemFolder &_system;
    const std::string &_resourcesFolder;
    const std::string &_systemOutputFolder;
    const std::string _outputResources;
    // Where the documents are written: _outputResources, or its staged place.
    const std::string _writeResources;
    const bool _isNew;
    // What was packed before this system's turn, if anything.
    std::unique_ptr<PackRun> _packedAhead;
    bool _unchanged = false;
    KnownContents *_known = nullptr;

    std::vector<std::string> _documents;
    std::vector<std::shared_ptr<const DocumentRecord>> _reused;
    std::vector<bool> _superseded;
    // The documents to read and pack, in listing order.
    std::vector<size_t> _toPack;
    // The next document to commit.
    size_t _next = 0;

    std::vector<std::shared_ptr<const DocumentRecord>> _listed;
    std::string _catalogueKey;
    OutputResourcesLeftovers _leftovers;
    bool _leftoversKnown = false;
    mutable std::vector<std::shared_ptr<const DocumentRecord>> _reusedRecords;
    bool _writesResources = false;
    // The files queued by this system, which `reuse` learns only once they are committed: the
    // stamp of the last one of each name, and whether one of them was written under that name.
    struct Queued
    {
        std::string stamp;
        bool direct = false;
    };
    std::unordered_map<std::string, Queued> _queued;
};

// compressFolderToVyr of the output resources folder, started here and committed later, unless
// it is known to be current; returns whether it was started. A system whose resources folder
// holds no document still gets its (empty) output resources folder and an archive of it.
// compressFolderToVyr of the output resources folder, made while the next system is packed,
// unless it is known to be current; returns whether it was started. A staged folder's listing
// is the one it will have; an existing folder's is checked again in the final step, once its
// files are in place. A system whose resources folder holds no document still gets its (empty)
// output resources folder and an archive of it.
bool archiveResources(const std::string &outputResources, BuildContext &build, bool isNew,
    bool writesResources, KnownContents known, ResourcesStep &resources)
{
    BuildReuse &reuse = build.reuse;
    const bool staged = build.place.resourcesAnew();
    const std::string writeFolder = build.place.writeOf(outputResources);
    auto committed = [&build, outputResources, writeFolder, staged](
                         const std::shared_ptr<FolderListing> &listing) {
        const std::string archivePath = outputResources + ".vyr.gzip";
        build.commit.changed(archivePath);
        if (!build.remembers)
            return;
        // The listing is filled in once the archive is made, before anything is put in place.
        build.commit.afterCommit(
            [&reuse = build.reuse, outputResources, writeFolder, staged, archivePath, listing] {
                if (staged) {
                    for (auto &file : listing->files)
                        file.first = outputResources + file.first.substr(writeFolder.size());
                }
                reuse.outputCommitted(archivePath, "archive", nullptr, {});
                if (listing->flat)
                    reuse.archiveCommitted(outputResources,
                        ArchiveRecord(std::move(listing->files), std::move(listing->contents)));
            });
    };
    std::unordered_set<std::string> removed;
    std::function<std::unordered_set<std::string>()> removedLater;
    auto removedThere = std::make_shared<std::vector<std::string>>();
    if (!staged) {
        // Before it is listed, so that a change made from now on is seen.
        reuse.beforeListingOutput(outputResources);
        if (!writesResources && reuse.archiveCurrent(outputResources))
            return false;
        std::optional<ArchiveRecord> archived = reuse.takeArchive(outputResources);
        // The archive started as the system began holds just what the folder will: nothing
        // there is left over.
        if (archived
            && build.committer.takeArchiveEarly(
                outputResources, archived->contents().get(), isNew, known, committed)) {
            resources.noLeftovers();
            return true;
        }
        if (build.options.ownsOutputFolder) {
            removedLater = resources.planRemovalsLater(std::move(archived), removedThere);
            // Worked out by the time the archive is collected, before the final step.
            build.commit.removeLater(removedThere);
        } else
            removed = resources.planRemovals(archived ? &*archived : nullptr);
    } else {
        reuse.forgetArchive(outputResources);
        // Started while the documents were written, once each had its name in the folder.
        if (build.committer.takeArchiveEarly(writeFolder, nullptr, isNew, known, committed))
            return true;
    }
    build.committer.startArchiveAhead(writeFolder, isNew, std::move(known), std::move(committed),
        !build.place.staged, std::move(removed),
        build.place.staged ? std::string() : outputResources + ".vyr.gzip", staged,
        std::move(removedLater));
    return true;
}

// generateResourcesJson and the archive of what it wrote. The archive lists only the output
// resources folder, so it is started as soon as the documents are in place; the catalogue,
// made meanwhile, is still committed before it.
void resourcesAndArchive(SystemFolder &system, const std::string &systemOutputFolder,
    BuildContext &build, bool isNew, std::unique_ptr<PackRun> packedAhead)
{
    // The documents' temporaries go beside their targets: a missing folder for them is made
    // now, and taken away again should the build fail.
    const std::string outputResources = systemOutputFolder + "/resources";
    if (build.place.staged)
        makeFolder(build.place.writeOf(outputResources));
    else if (!build.place.resourcesAnew() && !isFolder(outputResources))
        build.commit.makeFolder(outputResources);
    ResourcesStep resources(build, system, systemOutputFolder, isNew, std::move(packedAhead));
    KnownContents known;
    const bool writes = resources.commitDocuments(known);
    const bool archiving = archiveResources(
        systemOutputFolder + "/resources", build, isNew, writes, std::move(known), resources);
    resources.warnings(!archiving);
    resources.commitCatalogue();
    if (archiving)
        build.committer.archiveTurn();
    else
        build.committer.addSystemDone();
}

// What an existing system output folder holds that this build does not write there: the tool's
// files of resources the system no longer has and, in a folder that is the tool's own,
// everything else.
void planSystemFolderRemovals(BuildContext &build, const std::string &folder, bool hasResources)
{
    std::vector<FolderEntry> entries;
    try {
        entries = listFolder(folder);
    } catch (const Error &) {
        return;
    }
    for (const FolderEntry &entry : entries) {
        if (isTemporaryName(entry.name))
            continue;
        const bool isFile = entry.kind == EntryKind::file;
        const bool produced = (entry.name == "system.vyr" && isFile)
            || (hasResources
                && (entry.name == "resources" ? entry.kind == EntryKind::folder
                                              : isFile && isOwnSystemFile(entry.name)));
        if (produced)
            continue;
        const std::string path = folder + "/" + entry.name;
        const bool plainFile = isFile && !entry.throughLink;
        if (build.options.ownsOutputFolder || (plainFile && isOwnSystemFile(entry.name))) {
            removeOutput(build, path);
        } else if (entry.name == "resources" && entry.kind == EntryKind::folder
            && !entry.throughLink) {
            // Its packed documents go; whatever else it holds stays.
            for (const FolderEntry &file : listFolder(path)) {
                if (file.kind == EntryKind::file && !file.throughLink
                    && isOwnResourceFile(file.name) && !isTemporaryName(file.name))
                    removeOutput(build, path + "/" + file.name);
            }
            build.commit.removeIfEmpty(path);
        }
    }
}

// The output folder's own entries that this build does not write: in a folder that is the
// tool's own, everything but this build's tree; in one the author chose, the tool's files in
// the output folders of systems that the last systems catalogue listed and the input no longer
// has.
void planOutputFolderRemovals(BuildContext &build, const std::string &outputFolder)
{
    if (build.options.ownsOutputFolder) {
        for (const FolderEntry &entry : listFolder(outputFolder)) {
            const bool catalogue = entry.kind == EntryKind::file
                && (entry.name == "systems.json" || entry.name == "systems.vyr");
            if (!catalogue && !isTemporaryName(entry.name)
                && !build.systemFolders.count(entry.name))
                removeOutput(build, outputFolder + "/" + entry.name);
        }
        return;
    }
    for (const std::string &name : listedSystemFolders(outputFolder)) {
        if (build.systemFolders.count(name))
            continue;
        const std::string folder = joinPath(outputFolder, name);
        const FileStatus status = fileStatus(folder);
        // A link (also one that leads nowhere) goes itself; what it leads to is not looked at.
        if (status.throughLink || (status.kind == FileKind::missing && !isMissing(folder))) {
            removeOutput(build, folder);
            continue;
        }
        if (!status.isFolder())
            continue;
        std::vector<std::string> kept;
        for (const std::string &path : ownFilesOfGoneSystem(folder, kept))
            removeOutput(build, path);
        build.commit.removeIfEmpty(folder + "/resources");
        build.commit.removeIfEmpty(folder);
        if (!kept.empty()) {
            std::vector<ContentWarning> findings;
            for (const std::string &file : kept)
                findings.push_back({ folder + "/" + file,
                    "no build writes it: it stays while the tool's files beside it go" });
            warn(build,
                { WarningKind::foreignFiles, goneSystemLine(folder, kept), std::move(findings),
                    "gone system " + folder });
        }
    }
}

// An existing output resources folder of which nothing can be reused (every build without a
// session, a session's first) is written anew in a staged folder and swapped with the old one
// in the final step: its archive is then made from the listing it will have, while the next
// system is packed, and the old folder's stale files go with it. Not where an author's files in
// it would have to be carried over, nor for a link.
void planResourcesAnew(BuildContext &build, const std::string &outputResources)
{
    if (build.reuse.currentOutput(outputResources + ".vyr.gzip"))
        return;
    const FileStatus status = fileStatus(outputResources);
    if (status.throughLink || (!status.isFolder() && !isMissing(outputResources)))
        return;
    if (status.isFolder() && !build.options.ownsOutputFolder
        && !leftoversIn(outputResources, {}).foreign.empty())
        return;
    build.place.resourcesFinal = outputResources;
    build.place.resourcesWrite = build.commit.stageAnew(outputResources);
    // Every file of the old folder is replaced or goes.
    build.commit.changedBelow(outputResources);
}

// The system entry that systems.json lists for the packed system document `document`.
Json systemEntry(const DocumentRecord &document, const std::string &systemOutputFolder, bool isDev)
{
    Json entry = Json::object();
    entry["id"] = document.entry["id"];
    entry["name"] = document.entry["name"];
    entry["abbreviation"] = document.entry["abbreviation"];
    entry["version"] = isDev ? Json("dev") : document.entry["version"];
    entry["min_app_version"] = document.entry["min_app_version"];
    entry["path"] = systemOutputFolder.substr(systemOutputFolder.rfind('/') + 1);
    return entry;
}

// The archive of a system's existing output resources folder, started before the system is
// listed: an edit that changes no resource file name leaves the folder as its last archive
// found it, but for the bytes of the documents that changed, which the archive waits for file
// by file. Whether that holds is checked at the archive's turn (archiveResources); the final
// step still makes the archive anew should the folder list in another order then.
void startArchiveEarly(
    BuildContext &build, const InputFolderItem &item, const std::string &systemOutputFolder)
{
    if (!build.remembers || !item.isSystem)
        return;
    const std::string outputResources = systemOutputFolder + "/resources";
    std::shared_ptr<const ArchiveContents> contents = build.reuse.archivedContents(outputResources);
    if (!contents)
        return;
    std::unordered_set<std::string> changing;
    for (std::string &name : build.reuse.droppedFileNames(item.path + "/resources"))
        changing.insert(std::move(name) + ".vyr");
    // Nothing known to change: the archive may well be current.
    if (!changing.empty())
        build.committer.startArchiveEarly(
            outputResources, std::move(contents), std::move(changing));
}

// One system: its packed document, its resources and their catalogue, then (started here, done
// later) its archive. The first failure is raised once everything before it is committed.
void processSystemFolder(const InputFolderItem &item, size_t index,
    const std::string &systemOutputFolder, Json &systemEntries, BuildContext &build)
{
    const BuildOptions &options = build.options;
    throwIfStopRequested(options.stop);
    startArchiveEarly(build, item, systemOutputFolder);
    // Not taken by the system's archive turn: given up.
    const std::unique_ptr<Committer, void (*)(Committer *)> dropEarly(
        &build.committer, [](Committer *committer) { committer->dropArchiveEarly(); });
    std::unique_ptr<SystemAhead> ahead = build.ahead ? build.ahead->take(index) : nullptr;
    // Listed while this one is packed and committed.
    constexpr size_t listedAhead = 3;
    if (build.ahead)
        build.ahead->listUpTo(index + 1 + listedAhead);
    SystemFolder system;
    if (ahead) {
        build.lookAlikes.insert(build.lookAlikes.end(),
            std::make_move_iterator(ahead->lookAlikes.begin()),
            std::make_move_iterator(ahead->lookAlikes.end()));
        if (!ahead->listed)
            return;
        system = std::move(ahead->system);
    } else if (!listSystemFolder(item, system, build.lookAlikes)) {
        return;
    }
    const std::string &documentPath = system.document;
    build.foundSystemFolder = true;
    build.systemFolders.insert(item.name);
    const bool isNew = ahead ? ahead->isNew : isMissing(systemOutputFolder);
    std::string write = systemOutputFolder;
    if (isNew)
        write = ahead ? ahead->staged : build.commit.stage(systemOutputFolder);
    build.place = { systemOutputFolder, std::move(write), isNew };
    if (!isNew)
        build.commit.sweep(systemOutputFolder);
    try {
        std::shared_ptr<const DocumentRecord> document = build.reuse.reusableDocument(documentPath);
        if (!document) {
            document = namingSubject("cannot pack", documentPath, [&] {
                return readAndPack(build.reuse, documentPath, [&](const std::string &text) {
                    return packSystemDocument(documentPath, text, *options.clock);
                });
            });
        }
        const std::string packedPath = systemOutputFolder + "/system.vyr";
        const std::string stamp = packStamp(document->packId);
        if (!outputHolds(build, packedPath, stamp))
            addOutput(build, writtenFor(build, build.place.writeOf(packedPath), *document->packed),
                isNew, stamp);

        for (const WarningLine &line : documentNoteLines(documentPath, *document))
            warn(build, line);
        requireSystemObject(*document, documentPath);
        systemEntries.push_back(systemEntry(*document, systemOutputFolder, options.isDev));

        const bool hasResources = !system.resourcesFolder.empty();
        if (!isNew) {
            planSystemFolderRemovals(build, systemOutputFolder, hasResources);
            if (hasResources)
                planResourcesAnew(build, systemOutputFolder + "/resources");
        }
        if (hasResources)
            resourcesAndArchive(
                system, systemOutputFolder, build, isNew, ahead ? std::move(ahead->run) : nullptr);
        else
            build.committer.addSystemDone();
    } catch (...) {
        // What came before the failure gets its turn; the error of an earlier archive comes
        // first. An abandoned build commits nothing more, and packs nothing more.
        std::exception_ptr error = std::current_exception();
        build.packing->halt();
        try {
            build.committer.commitRemaining();
        } catch (...) {
            error = std::current_exception();
        }
        std::rethrow_exception(error);
    }
    build.reuse.takeInChanges();
}

// systems.json and systems.vyr, made at every build and put in place last.
void generateSystemsJson(
    const std::string &outputFolder, const Json &systemEntries, BuildContext &build)
{
    Json catalogue = Json::object();
    catalogue["systems"] = systemEntries;
    const std::string text = writeIndentedJson(catalogue);
    const std::string packed = gzipMember(text, unixSeconds(*build.options.clock));
    const std::string jsonPath = outputFolder + "/systems.json";
    const std::string vyrPath = outputFolder + "/systems.vyr";
    build.commit.putCatalogue(PendingFile(jsonPath, text), PendingFile(vyrPath, packed));
    build.progress.bytesWritten += text.size() + packed.size();
    build.commit.changed(jsonPath);
    build.commit.changed(vyrPath);
}

} // namespace

BuildSummary generateAllFiles(
    const std::string &inputFolder, const std::string &outputFolder, const BuildOptions &options)
{
    requireSeparateFolders(inputFolder, outputFolder);
    BuildReuse &reuse = options.reuse ? *options.reuse : noReuse();
    reuse.startBuild(inputFolder, outputFolder, options.isDev);
    Json systemEntries = Json::array();
    BuildProgress progress;
    const std::vector<InputFolderItem> items = listInputFolder(inputFolder);
    BuildCommit commit(outputFolder);
    Committer committer(options, progress, commit);
    BuildContext build { options, reuse, committer, progress, commit, options.reuse != nullptr };
    build.stagedUnderOwnNames = foldersListByNamesAlone(outputFolder);
    const int threads = options.threads > 0 ? options.threads : usableCoreCount();
    // A few results of the system being committed wait, and of the systems behind it, packed
    // meanwhile by the workers spread over their folders, about a system's worth (more, measured
    // on 15 cores, was a little faster for half as much memory again).
    BatchQueue packing(
        threads, static_cast<size_t>(threads) * 4, static_cast<size_t>(threads) * 48, options.stop);
    build.packing = &packing;
    // A session's calls come system after system (BuildReuse): it packs nothing ahead.
    std::optional<SystemsAhead> ahead;
    if (!build.remembers) {
        ahead.emplace(build, items, outputFolder);
        build.ahead = &*ahead;
    }
    size_t lastSystem = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].isSystem) {
            ++progress.systemsTotal;
            lastSystem = i;
        }
    }
    if (options.onProgress)
        options.onProgress(progress);
    if (ahead)
        ahead->listUpTo(1);
    for (size_t i = 0; i < items.size(); ++i) {
        build.systemFollows = i < lastSystem;
        processSystemFolder(
            items[i], i, joinPath(outputFolder, items[i].name), systemEntries, build);
    }
    committer.commitRemaining();
    throwIfStopRequested(options.stop);
    for (const WarningLine &line : lookAlikeLines(build.lookAlikes))
        warn(build, line);
    // A build of no system would write an empty catalogue over the phone's systems.
    if (!build.foundSystemFolder)
        throw Error(noSystemFolder(inputFolder).text);
    planOutputFolderRemovals(build, outputFolder);
    generateSystemsJson(outputFolder, systemEntries, build);
    // The last moment a stop takes effect: from here on the build ends as it began.
    throwIfStopRequested(options.stop);
    std::vector<std::string> changed = commit.commit(*options.clock, options.threads);
    for (const auto &completed : build.completions)
        completed();
    const std::vector<std::string> goneWarnings = reuse.buildSucceeded();
    if (options.onProgress)
        options.onProgress(progress);
    // Not warnings: they say that earlier ones are gone.
    for (const std::string &line : goneWarnings) {
        if (options.onWarning)
            options.onWarning(line);
    }
    BuildSummary summary;
    summary.systems = static_cast<int>(systemEntries.size());
    summary.resources = progress.resourcesDone;
    summary.bytesWritten = progress.bytesWritten;
    summary.warnings = static_cast<int>(build.warningLines.size());
    summary.warningCounts = build.warningCounts;
    summary.warningLines = std::move(build.warningLines);
    for (const ContentWarning &warning : build.findings)
        summary.findings.push_back(warningFinding(inputFolder, warning));
    sortFindings(summary.findings);
    summary.changed = std::move(changed);
    return summary;
}

} // namespace vyr
