/*
 * Finds content problems in a system's documents, its output folder and its input folder, and
 * words them as warnings. The functions over SystemResources each return findings tied to a path;
 * systemFindings joins them into one flat list, while systemWarningLines turns most of them into
 * printable lines, grouping fallbacks and foreign files so that one line can stand for many
 * findings. The functions over folders look for input that was skipped because of its name, place
 * or type. WarningRepeats then compares the lines of successive rounds: begin() opens a round,
 * isNews() is asked for each line, and completed() returns the lines that were not given again.
 */
#include "system_builder_warnings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <unordered_map>

#include "system_builder_documents.h"
#include "system_builder_own_files.h"

namespace vyr {

namespace {

// The names a line shows before it says how many more there are.
constexpr size_t namesShown = 3;
// More look-alikes than this are said in one line.
constexpr size_t lookAlikeLinesAtMost = 5;

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string baseName(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// Works byte by byte, for comparing names without regard to case.
std::string lowerCase(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII names have where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Only a count of exactly 1 takes the singular, so zero reads "0 files".
std::string counted(size_t count, const std::string &one, const std::string &many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "a, b, c and 2 more".
std::string firstNames(const std::vector<std::string> &names)
{
    std::string text;
    for (size_t i = 0; i < names.size() && i < namesShown; ++i)
        text += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > namesShown)
        text += " and " + std::to_string(names.size() - namesShown) + " more";
    return text;
}

// One fallback that a packed document can show: its bit in DocumentRecord::fallbacks, the value
// used instead, and the reason given in the warning.
struct FallbackKind
{
    std::uint8_t bit;
    const char *fallback;
    const char *missing;
};

// The order here is the order of findings within a document and of the fallback lines of a system.
constexpr FallbackKind fallbackKinds[] = {
    { fallbackId, "unknown_id", "no \"id\" in \"stats\"" },
    { fallbackName, "unknown_name", "no \"name\" or \"abbreviation\" in \"stats\"" },
    { fallbackResourceId, "unknown_resource", "no top-level \"resource_id\"" },
};

// The characters that a URL path must escape and that a resource file name can hold: '#' and
// '?' end the path, '%' starts an escape, and the others are refused by clients or servers.
bool mustEscapeInUrl(char c)
{
    // Where char is signed, the bytes of a UTF-8 name above 0x7F are negative and would pass the
    // test for control characters below 0x20 without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || c == '#' || c == '?' || c == '%' || c == '"' || c == '<'
        || c == '>' || c == '\\';
}

// Names a character so that it stays readable in a message: a line feed becomes "the control
// character U+000A", since printing it would break the line, and a double quote is put in single
// quotes.
std::string characterName(unsigned char c)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    if (c < 0x20 || c == 0x7F)
        return std::string("the control character U+00") + hex[c >> 4] + hex[c & 0xF];
    if (c == '"')
        return "'\"'";
    return std::string("\"") + static_cast<char>(c) + "\"";
}

// Writes both hex digits in upper case, so '#' (0x23) gives "%23".
std::string percentEncoded(unsigned char c)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    return std::string("%") + hex[c >> 4] + hex[c & 0xF];
}

// What an entry that is neither a file nor a folder is, links followed, for a warning; nullptr
// for a link that leads nowhere.
const char *specialFileKind(const std::string &path)
{
    namespace fs = std::filesystem;
    // With an error_code, a failing query does not throw; the type it then reports falls to the
    // default case below.
    std::error_code error;
    // symlink_status looks at the link itself, while status below follows it, so the two together
    // tell "a link to a FIFO" from "a FIFO".
    const bool link = fs::is_symlink(fs::symlink_status(path, error));
    switch (fs::status(path, error).type()) {
    case fs::file_type::fifo:
        return link ? "a link to a FIFO" : "a FIFO";
    case fs::file_type::character:
    case fs::file_type::block:
        return link ? "a link to a device" : "a device";
    case fs::file_type::socket:
        return link ? "a link to a socket" : "a socket";
    default:
        return nullptr;
    }
}

} // namespace

// Reports documents whose packed files would have the same path. The finding is filed under the
// later document, and records[i] must belong to documents[i]; a null record is passed over.
std::vector<ContentWarning> sharedFileNames(const SystemResources &system)
{
    std::vector<ContentWarning> found;
    // The keys are views into the records' own fileName strings, which outlive this local map.
    std::unordered_map<std::string_view, size_t> firstWithName;
    for (size_t i = 0; i < system.records.size(); ++i) {
        if (!system.records[i])
            continue;
        const std::string &fileName = system.records[i]->fileName;
        // try_emplace keeps the first index when the name is already there, so if documents 0, 2
        // and 5 share a name, both 2 and 5 are reported against 0.
        const auto [first, isFirst] = firstWithName.try_emplace(fileName, i);
        if (!isFirst) {
            const std::string &earlier = (*system.documents)[first->second];
            const std::string &later = (*system.documents)[i];
            found.push_back({ later,
                "Resources " + earlier + " and " + later + " both pack to resources/" + fileName
                    + ".vyr: the later one overwrites the earlier one" });
        }
    }
    return found;
}

// Gives one finding for each set bit, so a document lacking both id and name yields two.
// systemWarningLines picks these findings out again by the start of their text, so the wording
// must change in both places together.
std::vector<ContentWarning> fallbacks(const SystemResources &system)
{
    std::vector<ContentWarning> found;
    for (size_t i = 0; i < system.records.size(); ++i) {
        if (!system.records[i])
            continue;
        for (const FallbackKind &kind : fallbackKinds) {
            if (system.records[i]->fallbacks & kind.bit)
                found.push_back({ (*system.documents)[i],
                    std::string("falls back to \"") + kind.fallback + "\": " + kind.missing });
        }
    }
    return found;
}

// These findings reach systemFindings only; systemWarningLines makes no line of them, as the next
// build removes the files.
std::vector<ContentWarning> staleDocuments(const SystemResources &system)
{
    std::vector<ContentWarning> found;
    for (const std::string &name : system.stale)
        found.push_back({ system.outputResources + "/" + name,
            "no document makes it any more: a build removes it" });
    return found;
}

// Names of folders arrive with a trailing slash from leftoversIn, and it is kept in the path of
// the finding.
std::vector<ContentWarning> foreignFiles(const SystemResources &system)
{
    std::vector<ContentWarning> found;
    for (const std::string &name : system.foreign)
        found.push_back({ system.outputResources + "/" + name,
            "no build writes it, but the archive " + system.outputResources
                + ".vyr.gzip ships it" });
    return found;
}

// Reports a document at most once, for the first character in its packed name that needs escaping.
// A name "a#b" is said to hold "#", to be written as %23.
std::vector<ContentWarning> unsafeFileNames(const SystemResources &system)
{
    std::vector<ContentWarning> found;
    for (size_t i = 0; i < system.records.size(); ++i) {
        if (!system.records[i])
            continue;
        const std::string &fileName = system.records[i]->fileName;
        const auto unsafe = std::find_if(fileName.begin(), fileName.end(), mustEscapeInUrl);
        if (unsafe == fileName.end())
            continue;
        const unsigned char c = static_cast<unsigned char>(*unsafe);
        found.push_back({ (*system.documents)[i],
            "packs to resources/" + fileName + ".vyr, whose name holds " + characterName(c)
                + ": a URL path must write it as " + percentEncoded(c)
                + ", so a client that fetches the path as written gets 404" });
    }
    return found;
}

// Keeps the order and number of the record's notes, which documentNoteLines relies on to pair
// finding i with note i.
std::vector<ContentWarning> documentNotes(const std::string &path, const DocumentRecord &record)
{
    std::vector<ContentWarning> found;
    for (const JsonNote &note : record.notes)
        found.push_back(
            { path, note.text, static_cast<int>(note.line), static_cast<int>(note.column) });
    return found;
}

// Makes one line per note, in the form path:line:column: text, each carrying its single finding. A
// note that is no duplicate key is filed as a byte order mark, so a new kind of note needs a case
// here.
std::vector<WarningLine> documentNoteLines(const std::string &path, const DocumentRecord &record)
{
    std::vector<WarningLine> lines;
    std::vector<ContentWarning> found = documentNotes(path, record);
    for (size_t i = 0; i < record.notes.size(); ++i) {
        const JsonNote &note = record.notes[i];
        lines.push_back({ note.kind == JsonNote::Kind::duplicateKey ? WarningKind::duplicateKey
                                                                    : WarningKind::byteOrderMark,
            "⚠️ " + path + ":" + std::to_string(note.line) + ":" + std::to_string(note.column)
                + ": " + note.text,
            { std::move(found[i]) } });
    }
    return lines;
}

// The flat list has no grouping and no limit on names: one fallback in ten documents gives ten
// findings here but a single line in systemWarningLines.
std::vector<ContentWarning> systemFindings(const SystemResources &system)
{
    std::vector<ContentWarning> found = sharedFileNames(system);
    const auto add = [&found](std::vector<ContentWarning> more) {
        found.insert(found.end(), std::make_move_iterator(more.begin()),
            std::make_move_iterator(more.end()));
    };
    add(fallbacks(system));
    for (size_t i = 0; i < system.records.size(); ++i) {
        if (system.records[i])
            add(documentNotes((*system.documents)[i], *system.records[i]));
    }
    add(unsafeFileNames(system));
    add(staleDocuments(system));
    add(foreignFiles(system));
    return found;
}

// Builds the lines to print, each with the findings it stands for, so that shortening the text to
// a few names loses no detail.
std::vector<WarningLine> systemWarningLines(const SystemResources &system)
{
    std::vector<WarningLine> lines;
    for (ContentWarning &shared : sharedFileNames(system)) {
        // The text is copied into the line before the finding is moved into the same entry.
        std::string line = "⚠️ " + shared.text;
        lines.push_back({ WarningKind::sharedFileName, std::move(line), { std::move(shared) } });
    }
    const std::vector<ContentWarning> fellBack = fallbacks(system);
    for (const FallbackKind &kind : fallbackKinds) {
        std::vector<std::string> names;
        std::vector<ContentWarning> findings;
        for (size_t i = 0; i < system.records.size(); ++i) {
            if (system.records[i] && (system.records[i]->fallbacks & kind.bit))
                names.push_back(baseName((*system.documents)[i]));
        }
        if (names.empty())
            continue;
        // The closing quote is part of the prefix, so a fallback value that merely begins with
        // another one would not match it.
        const std::string fallback = std::string("falls back to \"") + kind.fallback + "\"";
        for (const ContentWarning &each : fellBack) {
            if (each.text.starts_with(fallback))
                findings.push_back(each);
        }
        // With four documents the line reads "4 resources in ... fall back to ...: a, b, c and 1
        // more". The last value names only the kind and the folder, so it stays the same when the
        // count or the names change.
        lines.push_back({ WarningKind::fallback,
            "⚠️ " + counted(names.size(), "resource", "resources") + " in "
                + system.resourcesFolder + (names.size() == 1 ? " falls" : " fall") + " back to \""
                + kind.fallback + "\" (" + kind.missing + "): " + firstNames(names),
            std::move(findings),
            "fallback " + std::string(kind.fallback) + " in " + system.resourcesFolder });
    }
    for (size_t i = 0; i < system.records.size(); ++i) {
        if (!system.records[i])
            continue;
        for (WarningLine &line : documentNoteLines((*system.documents)[i], *system.records[i]))
            lines.push_back(std::move(line));
    }
    for (ContentWarning &unsafe : unsafeFileNames(system)) {
        std::string line = "⚠️ " + unsafe.path + " " + unsafe.text;
        lines.push_back({ WarningKind::unsafeFileName, std::move(line), { std::move(unsafe) } });
    }
    if (!system.foreign.empty()) {
        lines.push_back({ WarningKind::foreignFiles,
            "⚠️ " + counted(system.foreign.size(), "file", "files") + " in "
                + system.outputResources + " that no build writes "
                + (system.foreign.size() == 1 ? "goes" : "go")
                + " into its archive: " + firstNames(system.foreign),
            foreignFiles(system), "foreign files in " + system.outputResources });
    }
    return lines;
}

// The set holds views into the records, so the records must live, unchanged, for as long as the
// set is used. Null records add nothing, which makes an output file of such a document count as
// stale in leftoversIn.
std::unordered_set<std::string_view> producedNames(
    const std::vector<std::shared_ptr<const DocumentRecord>> &records)
{
    std::unordered_set<std::string_view> produced;
    produced.reserve(records.size());
    for (const auto &record : records) {
        if (record)
            produced.insert(record->fileName);
    }
    return produced;
}

// Sorts what lies in an output resources folder into stale files (own resource files that no
// record produces) and foreign entries. Temporary files count as neither, and a missing folder
// gives two empty lists.
OutputResourcesLeftovers leftoversIn(
    const std::string &outputResources, const std::unordered_set<std::string_view> &produced)
{
    OutputResourcesLeftovers found;
    if (!isFolder(outputResources))
        return found;
    for (const FolderEntry &item : listFolderQuietly(outputResources)) {
        if (isTemporaryName(item.name))
            continue;
        // A folder, or an entry reached through a link, is foreign whatever its name; it is never
        // stale, and is listed with a trailing slash.
        const bool whole = item.kind == EntryKind::folder || item.throughLink;
        if (!whole && item.kind == EntryKind::file && isOwnResourceFile(item.name)) {
            // The last four characters, the ".vyr" ending, are cut off because the produced names
            // lack it: "sword.vyr" is looked up as "sword".
            if (!produced.count(std::string_view(item.name).substr(0, item.name.size() - 4)))
                found.stale.push_back(item.name);
            continue;
        }
        found.foreign.push_back(item.name + (whole ? "/" : ""));
    }
    // Sorting makes the result independent of the order of the listing. The lines show only the
    // first few names, so another order would change their text and make WarningRepeats take them
    // for news.
    std::sort(found.stale.begin(), found.stale.end());
    std::sort(found.foreign.begin(), found.foreign.end());
    return found;
}

// Expects at least one kept file; an empty list would still give a line, with "0 files" and no
// names at its end.
std::string goneSystemLine(const std::string &folder, const std::vector<std::string> &kept)
{
    return "⚠️ " + folder
        + " is no longer built (its system folder is gone): its packed files are removed, but "
        + counted(kept.size(), "file", "files") + " that no build writes "
        + (kept.size() == 1 ? "stays" : "stay") + ": " + firstNames(kept);
}

std::string foreignOutputLine(const std::string &folder, const std::vector<std::string> &files)
{
    return "⚠️ " + folder + " holds " + counted(files.size(), "file", "files")
        + " that no build writes, which the build leaves where "
        + (files.size() == 1 ? "it is" : "they are") + ": " + firstNames(files);
}

// Adds at most one finding, for whichever telling entry the listing gives first. Call it only for
// a folder without system.vyr.json, because that name also starts with "system." and would be
// reported as misnamed.
void findSkippedSystemFolder(const std::string &folder, std::vector<ContentWarning> &found)
{
    for (const FolderEntry &item : listFolderQuietly(folder)) {
        const std::string lower = lowerCase(item.name);
        if (item.kind == EntryKind::file && lower.starts_with("system.")) {
            found.push_back({ folder + "/" + item.name,
                "is not named system.vyr.json, so " + folder + " is no system folder" });
            return;
        }
        if (item.kind == EntryKind::folder && item.name == "resources") {
            found.push_back({ folder,
                "holds a resources folder but no system.vyr.json, so it is no system "
                "folder" });
            return;
        }
    }
}

// The comparison ignores case and so also matches the correct name "resources"; call it only when
// the system folder has no folder of exactly that name.
void findMisnamedResourcesFolder(
    const std::string &systemFolder, std::vector<ContentWarning> &found)
{
    for (const FolderEntry &item : listFolderQuietly(systemFolder)) {
        const std::string lower = lowerCase(item.name);
        if (item.kind == EntryKind::folder
            && (lower == "resources" || lower == "resource" || lower == "ressources"))
            found.push_back({ systemFolder + "/" + item.name,
                "only a folder named \"resources\" holds resource documents" });
    }
}

// Expects an item that was not read as a document: a plain "a.json" passed here would be reported
// as wrongly named. Items that do not resemble a document add nothing.
void findSkippedResourceItem(
    const std::string &path, EntryKind kind, std::vector<ContentWarning> &found)
{
    const std::string name = baseName(path);
    // Hidden files are editors' swap and lock files, not drafts of documents.
    if (name.starts_with("."))
        return;
    if (kind == EntryKind::other) {
        if (!lowerCase(name).ends_with(".json"))
            return;
        // A link that leads nowhere gives nullptr and so no finding here.
        if (const char *what = specialFileKind(path))
            found.push_back({ path,
                std::string(what) + ", not a file: only files are read as resource documents" });
        return;
    }
    // Counts only files directly inside, in any case of ".json"; a sub-folder without them is
    // taken to be no misplaced content and is not mentioned.
    if (kind == EntryKind::folder) {
        size_t documents = 0;
        for (const FolderEntry &item : listFolderQuietly(path)) {
            if (item.kind == EntryKind::file && lowerCase(item.name).ends_with(".json"))
                ++documents;
        }
        if (documents > 0)
            found.push_back({ path,
                "holds " + counted(documents, ".json file", ".json files")
                    + ", but sub-folders of resources are not read" });
        return;
    }
    const std::string lower = lowerCase(name);
    // "A.JSON" lands here, while "a.json.bak" lands in the next branch, which looks for ".json."
    // anywhere in the name.
    if (lower.ends_with(".json"))
        found.push_back(
            { path, "only names ending in lower-case \".json\" are resource documents" });
    else if (lower.find(".json.") != std::string::npos)
        found.push_back({ path, "only names ending in \".json\" are resource documents" });
}

// Five findings give five lines; six give one line that shows three paths "and 3 more" but still
// carries all six findings. That line has a fixed last value, so it keeps its identity while the
// number changes.
std::vector<WarningLine> lookAlikeLines(const std::vector<ContentWarning> &found)
{
    std::vector<WarningLine> lines;
    if (found.size() <= lookAlikeLinesAtMost) {
        for (const ContentWarning &each : found)
            lines.push_back({ WarningKind::lookAlike,
                "⚠️ Skipped " + each.path + ": " + each.text, { each } });
        return lines;
    }
    std::vector<std::string> paths;
    for (const ContentWarning &each : found)
        paths.push_back(each.path);
    lines.push_back({ WarningKind::lookAlike,
        "⚠️ Skipped " + std::to_string(found.size())
            + " files and folders that look like content: " + firstNames(paths)
            + " (vyrkeep check lists each)",
        found, "many look-alikes" });
    return lines;
}

ContentWarning noSystemFolder(const std::string &inputFolder)
{
    std::string text
        = "No system folder in " + inputFolder + " (a system folder holds system.vyr.json)";
    // The chosen folder is itself a system folder, one level too deep, so the message says what to
    // choose instead.
    if (isFile(inputFolder + "/system.vyr.json"))
        text += ", choose its parent folder";
    return { inputFolder, std::move(text) };
}

// Starts a round by forgetting only which subjects were given. The standing lines stay, since
// isNews and completed compare against them.
void WarningRepeats::begin()
{
    _given.clear();
}

// True for a subject not seen before or one whose text has changed: "3 files" becoming "4 files"
// under the same subject is news, the same text again is not. Lines given in one round need
// subjects of their own, or they replace each other's text.
bool WarningRepeats::isNews(const std::string &subject, const std::string &line)
{
    _given.insert(subject);
    // The index stored is the place that the push_back below fills, which keeps _bySubject
    // pointing at the right entry of _standing.
    const auto [known, added] = _bySubject.try_emplace(subject, _standing.size());
    if (added) {
        _standing.push_back({ subject, line });
        return true;
    }
    std::string &standing = _standing[known->second].line;
    if (standing == line)
        return false;
    standing = line;
    return true;
}

// Ends a round: subjects not given since begin() are dropped and returned as resolved lines, the
// others stay in their order. Calling it when a round was cut short would report warnings as
// resolved that were merely not reached.
std::vector<std::string> WarningRepeats::completed()
{
    std::vector<std::string> gone;
    std::vector<Standing> standing;
    // Dropping entries shifts the places of those after them, so the index is rebuilt along with
    // the list.
    _bySubject.clear();
    for (Standing &each : _standing) {
        if (_given.count(each.subject)) {
            // The subject is entered in the index before the entry is moved away, and size() is
            // read before push_back, so it is the entry's new place.
            _bySubject.emplace(each.subject, standing.size());
            standing.push_back(std::move(each));
            continue;
        }
        // "⚠️ " is six bytes of UTF-8 and a space.
        gone.push_back("✅ Resolved: " + each.line.substr(each.line.starts_with("⚠️ ") ? 7 : 0));
    }
    _standing = std::move(standing);
    return gone;
}

// Afterwards each line counts as news again, and the dropped ones are not reported as resolved.
void WarningRepeats::clear()
{
    _standing.clear();
    _bySubject.clear();
    _given.clear();
}

} // namespace vyr
