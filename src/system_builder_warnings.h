#pragma once

// What the content build does as asked but the author rarely means: documents that pack to one
// file name, entries that fell back to "unknown_…", packed documents of earlier builds that the
// archive still carries, and files that look like content but are skipped. The output never
// depends on any of it; each finding is said, once per build, as a "⚠️" line. The build and
// `vyrkeep check` find them with the same functions here.

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "system_builder_findings.h"
#include "system_builder_reuse.h"

namespace vyr {

// The documents of one system's resources folder (`documents`, in listing order, each with its
// record or nullptr when it was not read), and what its output resources folder holds besides:
// packed documents that no document of this build makes (`stale`, which the build removes) and
// what no build writes (`foreign`, kept in a folder the author chose, and archived), relative to
// that folder.
struct SystemResources
{
    std::string resourcesFolder;
    std::string outputResources;
    const std::vector<std::string> *documents = nullptr;
    std::vector<std::shared_ptr<const DocumentRecord>> records;
    std::vector<std::string> stale;
    std::vector<std::string> foreign;
};

// Documents that pack to the same file name (the later one overwrites the earlier one).
std::vector<ContentWarning> sharedFileNames(const SystemResources &system);
// One finding per document and fallback.
std::vector<ContentWarning> fallbacks(const SystemResources &system);
// One finding per document whose packed file name holds a character that a URL path must
// escape: fetched as written, such a path ends early ('#', '?') or is refused.
std::vector<ContentWarning> unsafeFileNames(const SystemResources &system);
// One finding per stale packed document, which a build removes.
std::vector<ContentWarning> staleDocuments(const SystemResources &system);
// One finding per foreign file, which the archive ships.
std::vector<ContentWarning> foreignFiles(const SystemResources &system);
// Every finding above about one system, and the notes of its resource documents, in the order
// its lines give them.
std::vector<ContentWarning> systemFindings(const SystemResources &system);
// The build's lines for one system: one per pair of documents with one file name, one per kind
// of fallback, one per note of a document and per file name a URL must escape, one for the
// foreign files its archive ships. Each line holds the findings it tells of.
std::vector<WarningLine> systemWarningLines(const SystemResources &system);

// What the reader let pass in the document at `path`: repeated keys, a byte-order mark. One
// finding and one line ("⚠️ PATH:LINE:COLUMN: duplicate key …") per note.
std::vector<ContentWarning> documentNotes(const std::string &path, const DocumentRecord &record);
std::vector<WarningLine> documentNoteLines(const std::string &path, const DocumentRecord &record);

// What the output resources folder `outputResources` holds besides the packed documents named
// in `produced` (resource file names, "x" for "x.vyr") and temporaries, by name (a folder or link
// as "NAME/"). A folder that is missing or
// cannot be listed holds nothing: looking never fails a build.
struct OutputResourcesLeftovers
{
    std::vector<std::string> stale;
    std::vector<std::string> foreign;
};
OutputResourcesLeftovers leftoversIn(
    const std::string &outputResources, const std::unordered_set<std::string_view> &produced);

// The resource file names of `records` (as `produced` above takes them), as views of them.
std::unordered_set<std::string_view> producedNames(
    const std::vector<std::shared_ptr<const DocumentRecord>> &records);

// A system output folder whose system is gone, whose tool's files a build removes while `kept`
// stays.
std::string goneSystemLine(const std::string &folder, const std::vector<std::string> &kept);
// An output folder of the author's that holds files no build writes (`vyrkeep build`).
std::string foreignOutputLine(const std::string &folder, const std::vector<std::string> &files);

// Look-alikes: items that look like content but are skipped. Each appends its findings.
// A folder in the input folder without system.vyr.json.
void findSkippedSystemFolder(const std::string &folder, std::vector<ContentWarning> &found);
// A system folder without a "resources" folder: one named almost so.
void findMisnamedResourcesFolder(
    const std::string &systemFolder, std::vector<ContentWarning> &found);
// An item directly in a resources folder that is not a resource document: a look-alike file or
// folder, or something named ".json" that is no file (a FIFO, a device, a socket).
void findSkippedResourceItem(
    const std::string &path, EntryKind kind, std::vector<ContentWarning> &found);
// The build's lines for the look-alikes: one each, or one line for many.
std::vector<WarningLine> lookAlikeLines(const std::vector<ContentWarning> &found);

// The input folder holds no system folder: the error of a build or check of it.
ContentWarning noSystemFolder(const std::string &inputFolder);

// Tells each standing warning once across the builds of a development session: a warning is
// news when it appears or its text changes, and once a completed build no longer gives it, it
// is gone ("✅ Resolved: …" with its last text). A warning is known by its subject: a line whose
// count or names change ("1 resource falls back" becomes "2 resources fall back") is the same
// warning told anew, not one resolved and another come. A failed build reports what is new but
// resolves nothing, since it did not get as far as every warning.
class WarningRepeats
{
public:
    void begin();
    bool isNews(const std::string &subject, const std::string &line);
    // The build has completed: the lines for the warnings it no longer gives.
    std::vector<std::string> completed();
    void clear();

private:
    struct Standing
    {
        std::string subject;
        std::string line;
    };
    std::vector<Standing> _standing;
    std::unordered_map<std::string, size_t> _bySubject;
    std::unordered_set<std::string> _given;
};

} // namespace vyr
