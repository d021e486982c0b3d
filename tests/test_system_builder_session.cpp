// Incremental builds against full ones: after every edit of a sequence, the tree that a build
// with a session leaves must be the tree that a full build writes over the same previous output.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

#include "builder_support.h"
#include "platform.h"
#include "platform_folder_snapshot.h"
#include "system_builder.h"
#include "system_builder_session.h"
#include "test_support.h"

using namespace vyr;
using namespace vyr::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Both builds of a step run with a clock fixed at this instant, so values taken from the clock
// come out equal and any difference between the trees comes from the session.
const std::chrono::system_clock::time_point buildInstant(1741338301s);

// The two folders a step may change, as paths without a trailing slash, since the steps append
// "/alpha/..." and the like. Steps get them as an argument and capture nothing, so one table
// serves test rows that each have their own temporary folder.
struct Tree
{
    std::string input;
    std::string output;
};

using Step = std::function<void(const Tree &)>;

// A chain of edits run in order over one tree and one session, with a build after each. Later
// steps lean on earlier ones: "fixed" only makes sense after the step that broke the document, so
// reordering steps changes what is tested.
struct Sequence
{
    const char *name;
    // The text beside each step is the message shown when a check after that step fails.
    std::vector<std::pair<const char *, Step>> steps;
};

// Builds one resource document. The text in extra goes unescaped into "stats" after "source", so
// it must be whole JSON members without a leading comma: "\"x\": 1" ends the document with
// "core"}, "x": 1}}. The id, name and source also give the packed file its name: alpha1, "Item
// alpha1" and core make alpha1_item_alpha1_core.vyr.
std::string resource(const std::string &id, const std::string &name, const std::string &extra = {})
{
    return "{\"resource_id\": \"" + id + "\", \"stats\": {\"id\": \"" + id
        + "\", \"name\": {\"value\": \"" + name + "\"}, \"source\": {\"value\": \"core\"}"
        + (extra.empty() ? std::string() : ", " + extra) + "}}";
}

// With the default version this is the very text the fixture writes, so a step that calls it with
// the id alone puts a system document back to its first state.
std::string systemDocument(const std::string &id, const std::string &version = "1.0")
{
    return "{\"id\": \"" + id + "\", \"name\": \"System " + id + "\", \"version\": \"" + version
        + "\", \"min_app_version\": \"2.0\"}";
}

// Three systems; one resource of each takes its "updated_at" from the clock.
void writeFixture(const std::string &input)
{
    for (const char *system : { "alpha", "beta", "gamma" }) {
        const std::string folder = input + "/" + system;
        writeTextFile(folder + "/system.vyr.json", systemDocument(system));
        // Four resources in each of three systems make the 12 that a full build of the fixture
        // reports. Number 0 has no "updated_at"; numbers 1 to 3 get 2024-01-01 to 2024-01-03.
        for (int i = 0; i < 4; ++i) {
            const std::string id = std::string(system) + std::to_string(i);
            writeTextFile(folder + "/resources/" + id + ".json",
                resource(id, "Item " + id,
                    i == 0
                        ? std::string()
                        : "\"updated_at\": {\"value\": \"2024-01-0" + std::to_string(i) + "\"}"));
        }
        // A file beside the system document that the build has no use for; a later step edits it
        // to see that this changes nothing.
        writeTextFile(folder + "/notes.txt", "not read");
    }
}

// Replaces a file the way editors that save atomically do.
void saveAtomically(const std::string &path, const std::string &content)
{
    // The new content goes to a second file in the same folder, which then takes over the name.
    // The path thus ends up at a different file, not at the old one with new content, which is a
    // change a check of the old file alone would miss.
    writeTextFile(path + ".swp", content);
    fs::rename(path + ".swp", path);
}

// Reads a tree into a map sorted by relative path, so two trees compare equal whatever order their
// folders list in. A root that does not exist gives an empty map.
std::map<std::string, std::string> treeContents(const std::string &root)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        // A folder is entered with a trailing slash and no content. That way a missing or
        // left-over empty folder also shows as a difference, and a folder never has the same key
        // as a file of that name.
        const std::string relative = entry.path().lexically_relative(root).generic_string();
        if (entry.is_directory())
            files[relative + "/"] = {};
        else
            files[relative] = readFile(entry.path().string());
    }
    return files;
}

// An archive of the session's output against the full build's: the same entries, in the order
// the session's own folder lists its files (the order a folder lists in depends on its history).
void sameArchive(const std::string &path, const std::string &actual, const std::string &expected,
    std::vector<std::string> &differing)
{
    // Both archives are unpacked first, so the comparison is about entries and not about the
    // compressed bytes.
    const std::vector<TarEntry> got = readTar(readGzipMember(actual).data);
    std::vector<TarEntry> wanted = readTar(readGzipMember(expected).data);
    // Cuts the suffix to get the folder that was archived: ".../alpha/resources.vyr.gzip" becomes
    // ".../alpha/resources". The path must end in that suffix, which the caller checks, and must
    // be the one on disk, because the folder is listed next.
    const std::string folder = path.substr(0, path.size() - std::string(".vyr.gzip").size());
    // The folder's own entry is expected first, then its files as the listing gives them.
    std::vector<std::string> order { "resources/" };
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        order.push_back("resources/" + entry.path().filename().string());
    // The list of names keeps the order and any repeated entry, both of which the map loses; the
    // map holds the contents. Both are needed for the check below.
    std::vector<std::string> names;
    std::map<std::string, std::string> gotEntries;
    for (const TarEntry &entry : got) {
        names.push_back(entry.name);
        // The header is compared along with the data, so entries that differ only in what the tar
        // header records count as different too.
        gotEntries[entry.name] = entry.header + entry.data;
    }
    std::map<std::string, std::string> wantedEntries;
    for (const TarEntry &entry : wanted)
        wantedEntries[entry.name] = entry.header + entry.data;
    if (names != order || gotEntries != wantedEntries)
        differing.push_back(path + " (entries or their order)");
}

// Reports the input's changes to a session as the development loop's watcher does: from a
// snapshot of what the session asks to hear of, compared after each step. Every folder and file
// is looked at under each of its names, as the kernel's watch of a folder serves every path of it.
class InputReporter
{
public:
    // Must be made after the fixture is written and before the first build: the listing here is
    // the state that later reports are compared with. From then on the session is told to count on
    // reports, so each edit has to be followed by report() before the next build.
    InputReporter(const std::string &input, BuildSession &session)
        : _input(input),
          _session(session),
          _snapshot(input, nullptr, { BuildSession::reportedInputs(), {} })
    {
        _snapshot.list();
        _session.reportInputChanges(true);
    }

    void report()
    {
        // The iterator does not yield the folder it starts from, so the input root is put in by
        // hand; without it, a system folder added or removed directly below the root would have no
        // folder to be noticed in.
        std::set<std::string> folders { _input };
        std::set<std::string> files;
        // Following folder links matters for the sequence where "delta" links to "alpha": an edit
        // of alpha1.json is then looked at under both paths, and the session hears of both.
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(
                 _input, fs::directory_options::follow_directory_symlink)) {
            // This test follows links, so a linked folder counts as a folder, and a linked
            // document goes among the files under the link's own path, even when its target lies
            // outside the input.
            if (entry.is_directory())
                folders.insert(entry.path().string());
            else
                files.insert(entry.path().string());
        }
        for (const WatchEvent &event : _snapshot.rescan(folders, files))
            _session.inputChanged(event.path);
    }

private:
    std::string _input;
    // Held by reference, so the session must outlive the reporter. The test declares the session
    // first, which makes it the last to be destroyed.
    BuildSession &_session;
    FolderSnapshot _snapshot;
};

// The table is built once, on first use. The data function and the test both index into it, so a
// row's number means the same sequence in both. Each row starts from a fresh fixture, so sequences
// do not affect one another.
const std::vector<Sequence> &sequences()
{
    static const std::vector<Sequence> table = {
        { "resource edited in place",
            {
                { "same size",
                    [](const Tree &t) {
                        writeTextFile(t.input + "/alpha/resources/alpha1.json",
                            resource("alpha1", "Item alphA"));
                    } },
                { "new size",
                    [](const Tree &t) {
                        // The longer name also changes the packed file's name. The file packed
                        // under the former name must go, or the comparison lists it as extra.
                        writeTextFile(t.input + "/alpha/resources/alpha1.json",
                            resource("alpha1", "Item alpha1 with a longer name"));
                    } },
            } },
        { "resource saved atomically",
            { { "rename over",
                [](const Tree &t) {
                    // The name changes along with the file, so beta2_item_beta2_core.vyr has to
                    // give way to a document packed under the new name.
                    saveAtomically(
                        t.input + "/beta/resources/beta2.json", resource("beta2", "Renamed Beta"));
                } } } },
        { "resource added and removed",
            {
                { "added",
                    [](const Tree &t) {
                        writeTextFile(
                            t.input + "/gamma/resources/new.json", resource("new", "Fresh"));
                    } },
                { "removed",
                    [](const Tree &t) { fs::remove(t.input + "/gamma/resources/gamma3.json"); } },
                { "input file renamed",
                    [](const Tree &t) {
                        // The content stays as it was, and the packed name comes from the content,
                        // so the packed document keeps its name although its input is now zz.json.
                        fs::rename(t.input + "/gamma/resources/gamma2.json",
                            t.input + "/gamma/resources/zz.json");
                    } },
            } },
        { "resource file name changes",
            { { "new name",
                  [](const Tree &t) {
                      writeTextFile(t.input + "/alpha/resources/alpha2.json",
                          resource("alpha2", "Another Name"));
                  } },
                { "back again",
                    [](const Tree &t) {
                        // The exact text the fixture wrote for number 2, its "updated_at"
                        // included, so the output has to return to an earlier state, not merely
                        // get another new name.
                        writeTextFile(t.input + "/alpha/resources/alpha2.json",
                            resource("alpha2", "Item alpha2",
                                "\"updated_at\": {\"value\": \"2024-01-02\"}"));
                    } } } },
        { "system document",
            {
                { "edited",
                    [](const Tree &t) {
                        // Leaves out the version and the minimum app version as well, so the build
                        // must not carry over the former values.
                        writeTextFile(t.input + "/beta/system.vyr.json",
                            "{\"id\": \"beta\", \"name\": \"Beta Renamed\"}");
                    } },
                { "version changed",
                    [](const Tree &t) {
                        writeTextFile(
                            t.input + "/beta/system.vyr.json", systemDocument("beta", "9.9"));
                    } },
                { "not an object",
                    [](const Tree &t) {
                        // Well-formed JSON, but an array. The session's build has to respond to it
                        // just as the full build does, with the same error text if there is one.
                        writeTextFile(t.input + "/beta/system.vyr.json", "[1]");
                    } },
                { "fixed",
                    [](const Tree &t) {
                        writeTextFile(t.input + "/beta/system.vyr.json", systemDocument("beta"));
                    } },
            } },
        { "system folders",
            {
                { "added",
                    [](const Tree &t) {
                        writeTextFile(t.input + "/delta/system.vyr.json", systemDocument("delta"));
                        writeTextFile(
                            t.input + "/delta/resources/d.json", resource("d", "Delta Thing"));
                    } },
                { "removed", [](const Tree &t) { fs::remove_all(t.input + "/alpha"); } },
                { "renamed",
                    [](const Tree &t) { fs::rename(t.input + "/gamma", t.input + "/gamma2"); } },
                { "renamed back",
                    [](const Tree &t) { fs::rename(t.input + "/gamma2", t.input + "/gamma"); } },
                { "resources folder removed",
                    [](const Tree &t) { fs::remove_all(t.input + "/beta/resources"); } },
                { "resources folder back",
                    [](const Tree &t) {
                        // The folder was removed in the step before, so this brings it back with a
                        // single document; the four that were there earlier must not reappear from
                        // what the session kept.
                        writeTextFile(t.input + "/beta/resources/b.json", resource("b", "Back"));
                    } },
            } },
        { "malformed, then fixed",
            {
                { "resource malformed",
                    [](const Tree &t) {
                        // The text stops in the middle, so it cannot be parsed. The edit of
                        // another system in the same step is work that a failed build may leave
                        // undone.
                        writeTextFile(t.input + "/beta/resources/beta1.json", "{\"stats\": ");
                        writeTextFile(
                            t.input + "/gamma/resources/gamma1.json", resource("gamma1", "Later"));
                    } },
                { "still malformed, another edit",
                    [](const Tree &t) {
                        // A change in the third system while beta still cannot be read. The
                        // unfinished work now spans two builds and two systems.
                        writeTextFile(
                            t.input + "/alpha/resources/alpha3.json", resource("alpha3", "Early"));
                    } },
                { "fixed",
                    [](const Tree &t) {
                        // With the last obstacle gone, this one build must bring in three edits:
                        // this one, gamma1 from two steps ago and alpha3 from the step before.
                        // Only this document is changed now, so the other two must have been
                        // remembered.
                        writeTextFile(
                            t.input + "/beta/resources/beta1.json", resource("beta1", "Fixed"));
                    } },
                { "stats of the wrong kind",
                    [](const Tree &t) {
                        // This parses, but "stats" is a number where the other documents have an
                        // object, so it takes a different path from the truncated text above.
                        writeTextFile(t.input + "/beta/resources/beta1.json", "{\"stats\": 3}");
                    } },
                { "fixed again",
                    [](const Tree &t) {
                        writeTextFile(
                            t.input + "/beta/resources/beta1.json", resource("beta1", "Fixed"));
                    } },
                // The documents listed before the failing one are written first, also those
                // that are current in the session but whose output went.
                { "packed documents deleted, the last listed one malformed",
                    [](const Tree &t) {
                        // The tree to be left untouched by a failed build is recorded after the
                        // step. The packed documents deleted here must therefore still be missing
                        // afterwards: a build that fails may not put back some of them.
                        for (const auto &entry :
                            fs::directory_iterator(t.output + "/beta/resources"))
                            fs::remove(entry.path());
                        // The order a folder lists in is up to the file system, so the last
                        // document is found by listing instead of being assumed from its name.
                        std::string last;
                        for (const auto &entry :
                            fs::directory_iterator(t.input + "/beta/resources"))
                            last = entry.path().string();
                        writeTextFile(last, "{\"stats\": [");
                    } },
            } },
        { "two resources, one file name",
            {
                { "second one added",
                    [](const Tree &t) {
                        // Same id, name and source as alpha1.json, so both pack to
                        // alpha1_item_alpha1_core.vyr. The extra member makes the contents differ,
                        // so the comparison shows which of the two ended up in the file.
                        writeTextFile(t.input + "/alpha/resources/twin.json",
                            resource("alpha1", "Item alpha1", "\"twin\": true"));
                    } },
                { "nothing changed", [](const Tree &) {} },
                { "first one edited",
                    [](const Tree &t) {
                        // The edited document shares its output with twin.json, which did not
                        // change. Packing only what was edited could let the wrong one of the two
                        // win, so the result has to match that of a full build.
                        writeTextFile(t.input + "/alpha/resources/alpha1.json",
                            resource("alpha1", "Item alpha1", "\"edited\": 1"));
                    } },
                { "second one removed",
                    [](const Tree &t) { fs::remove(t.input + "/alpha/resources/twin.json"); } },
            } },
        { "touched without a change",
            { { "touch",
                [](const Tree &t) {
                    ::utime((t.input + "/gamma/resources/gamma0.json").c_str(), nullptr);
                    ::utime((t.input + "/gamma/system.vyr.json").c_str(), nullptr);
                } } } },
        { "outputs changed by someone else",
            {
                { "packed document deleted",
                    [](const Tree &t) {
                        // The inputs stay as they are in this sequence. A session that looked only
                        // at them would find nothing to do and leave the gap.
                        fs::remove(t.output + "/alpha/resources/alpha1_item_alpha1_core.vyr");
                    } },
                { "packed document edited",
                    [](const Tree &t) {
                        writeTextFile(
                            t.output + "/beta/resources/beta2_item_beta2_core.vyr", "junk");
                    } },
                { "catalogue and system document replaced",
                    [](const Tree &t) {
                        // Replaced by renaming, so these paths now lead to other files, and with
                        // content the session did not write.
                        saveAtomically(t.output + "/gamma/resources.json", "{}");
                        saveAtomically(t.output + "/gamma/system.vyr", "{}");
                    } },
                { "archive deleted",
                    [](const Tree &t) { fs::remove(t.output + "/alpha/resources.vyr.gzip"); } },
                { "foreign file added",
                    [](const Tree &t) {
                        // The full build writes into an empty folder and so never has this file.
                        // The session's build must remove it, as its options say that it owns the
                        // output folder.
                        writeTextFile(t.output + "/beta/resources/extra.vyr", "extra");
                    } },
                { "foreign file edited",
                    [](const Tree &t) {
                        writeTextFile(t.output + "/beta/resources/extra.vyr", "other");
                    } },
                { "foreign file removed",
                    [](const Tree &t) { fs::remove(t.output + "/beta/resources/extra.vyr"); } },
                { "foreign folder added",
                    [](const Tree &t) {
                        // A folder the build did not make. Both it and the file inside would be
                        // listed as extra if they stayed.
                        writeTextFile(t.output + "/gamma/resources/sub/x.vyr", "x");
                    } },
                { "file in the foreign folder edited",
                    [](const Tree &t) {
                        writeTextFile(t.output + "/gamma/resources/sub/x.vyr", "y");
                    } },
                { "output cleared",
                    [](const Tree &t) {
                        // Empties the output folder but keeps the folder itself, so everything has
                        // to be written again although no input changed.
                        for (const auto &entry : fs::directory_iterator(t.output))
                            fs::remove_all(entry.path());
                    } },
                { "system output folder replaced",
                    [](const Tree &t) {
                        // The path /alpha exists again at once, but it is another, empty folder,
                        // while the former one lives on under a new name. The build has to fill
                        // the new one and clear away alpha-old.
                        fs::rename(t.output + "/alpha", t.output + "/alpha-old");
                        fs::create_directories(t.output + "/alpha");
                    } },
            } },
        { "files no build reads",
            {
                { "swap file and notes",
                    [](const Tree &t) {
                        // Neither file is a resource document, so the output must stay the same as
                        // that of a full build, whether or not the session is told of them.
                        writeTextFile(t.input + "/alpha/resources/.alpha1.json.swp", "{");
                        writeTextFile(t.input + "/alpha/notes.txt", "changed");
                    } },
                { "draft in a sub-folder of resources",
                    [](const Tree &t) {
                        writeTextFile(
                            t.input + "/alpha/resources/drafts/draft.json", resource("d", "Draft"));
                    } },
            } },
        { "a system folder without its system document",
            {
                { "system document removed",
                    [](const Tree &t) { fs::remove(t.input + "/beta/system.vyr.json"); } },
                { "resource edited meanwhile",
                    [](const Tree &t) {
                        // Edited while the folder has no system document. When that document
                        // returns, the output must hold this text and not what the session knew of
                        // beta1 before.
                        writeTextFile(t.input + "/beta/resources/beta1.json",
                            resource("beta1", "Item beta1 edited"));
                    } },
                { "system document back",
                    [](const Tree &t) {
                        writeTextFile(t.input + "/beta/system.vyr.json", systemDocument("beta"));
                    } },
            } },
        { "one system folder under two names",
            {
                { "second name added",
                    [](const Tree &t) {
                        // From here on each document of alpha can be reached by two paths, and
                        // what the session remembers under one of them has to stay right for the
                        // other.
                        fs::create_directory_symlink(t.input + "/alpha", t.input + "/delta");
                    } },
                { "resource edited in place",
                    [](const Tree &t) {
                        // Written through /alpha only; the output made for /delta has to follow.
                        writeTextFile(t.input + "/alpha/resources/alpha1.json",
                            resource("alpha1", "Item alphB"));
                    } },
                { "system document edited",
                    [](const Tree &t) {
                        writeTextFile(
                            t.input + "/alpha/system.vyr.json", systemDocument("alpha", "2.0"));
                    } },
            } },
        { "what the build warns of",
            {
                { "fallbacks",
                    [](const Tree &t) {
                        writeTextFile(t.input + "/alpha/resources/bare.json", "{\"stats\": {}}");
                    } },
                { "two documents, one file name",
                    [](const Tree &t) {
                        // Packs to the same file name as beta1.json, this time with the aim of
                        // comparing the warnings as well.
                        writeTextFile(
                            t.input + "/beta/resources/twin.json", resource("beta1", "Item beta1"));
                    } },
                { "look-alikes",
                    [](const Tree &t) {
                        // Three near misses: an extension in capitals, a document one folder too
                        // deep, and a system document named system.json instead of
                        // system.vyr.json.
                        writeTextFile(t.input + "/gamma/resources/upper.JSON", "{}");
                        writeTextFile(t.input + "/gamma/resources/drafts/draft.json", "{}");
                        writeTextFile(t.input + "/delta/system.json", "{}");
                    } },
                { "a file put into an output resources folder",
                    [](const Tree &t) {
                        // The full build starts from an empty folder and has no such file to warn
                        // of, so the session's build must end without it and without a warning of
                        // its own. The warnings from the earlier steps still have to be listed.
                        writeTextFile(t.output + "/gamma/resources/left_over.vyr", "old");
                    } },
                { "nothing changed", [](const Tree &) {} },
                { "the file taken out again",
                    [](const Tree &t) {
                        fs::remove(t.output + "/gamma/resources/left_over.vyr");
                    } },
                { "all mended",
                    [](const Tree &t) {
                        // Takes away what the earlier steps put into the input, so no warning may
                        // linger from the builds before.
                        fs::remove(t.input + "/alpha/resources/bare.json");
                        fs::remove(t.input + "/beta/resources/twin.json");
                        fs::remove_all(t.input + "/gamma/resources/drafts");
                        fs::remove(t.input + "/gamma/resources/upper.JSON");
                        fs::remove_all(t.input + "/delta");
                    } },
            } },
        { "a linked resource document",
            {
                { "link added",
                    [](const Tree &t) {
                        // The target lies beside the input folder, not in it, so a look through
                        // the input finds it only by way of the link.
                        writeTextFile(t.input + "/../elsewhere/linked.json",
                            resource("linked", "Linked One"));
                        fs::create_symlink(t.input + "/../elsewhere/linked.json",
                            t.input + "/gamma/resources/linked.json");
                    } },
                { "target edited",
                    [](const Tree &t) {
                        // The link itself and the folder that holds it do not change here. Only by
                        // looking through the link at its target can the edit be noticed.
                        writeTextFile(t.input + "/../elsewhere/linked.json",
                            resource("linked", "Linked Two"));
                    } },
            } },
    };
    return table;
}

} // namespace

class TestSystemBuilderSession : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other tests, so none of them depends on the time zone of
    // the machine.
    void initTestCase() { pinLocalTimeZone(); }

    void editSequencesMatchFullBuilds_data()
    {
        // The column names and types must match the QFETCH lines of the test. Qt Test runs that
        // function once for each row added here.
        QTest::addColumn<int>("sequence");
        QTest::addColumn<bool>("watchOutput");
        QTest::addColumn<bool>("reportInput");
        for (size_t i = 0; i < sequences().size(); ++i) {
            const int sequence = static_cast<int>(i);
            // Each sequence runs twice, as a session has two ways to learn of changes: being told
            // of them, or comparing the identity of files. The second row uses neither output
            // events nor input reports, so an error in one way cannot hide behind the other.
            QTest::addRow("%s, watched, input reported", sequences()[i].name)
                << sequence << true << true;
            QTest::addRow("%s, by identity", sequences()[i].name) << sequence << false << false;
        }
    }

    // After every step, a full build (no session) runs into an empty folder; the build with the
    // session (into the dev output folder, which is the tool's own) must fail alike, and then
    // leave its tree as it was, or leave the same tree as the full build: the same files with the
    // same bytes, and archives with the same entries, in the order their own folder lists.
    void editSequencesMatchFullBuilds()
    {
        QFETCH(int, sequence);
        QFETCH(bool, watchOutput);
        QFETCH(bool, reportInput);
        QTemporaryDir dir;
        const Tree tree { dir.path().toStdString() + "/in", dir.path().toStdString() + "/out" };
        const std::string fullOutput = dir.path().toStdString() + "/full";
        writeFixture(tree.input);
        const FixedClock clock(buildInstant);
        BuildSession session(watchOutput);
        // Made only for rows that report inputs. In the other rows the session is never told of
        // reports and must find changed inputs itself.
        std::optional<InputReporter> reporter;
        if (reportInput)
            reporter.emplace(tree.input, session);
        BuildOptions incremental;
        incremental.clock = &clock;
        incremental.reuse = &session;
        // Lets the session's build remove what others put into the output. The full build does not
        // need it, since its folder is emptied before each run.
        incremental.ownsOutputFolder = true;
        BuildOptions full;
        full.clock = &clock;

        // Fills the session and the output before the first step, so that already the first
        // comparison is about reuse and not about a first build.
        generateAllFiles(tree.input, tree.output, incremental);
        for (const auto &[name, step] : sequences()[static_cast<size_t>(sequence)].steps) {
            step(tree);
            // Between the edit and the build, because the session relies on having heard of every
            // change by the time it builds.
            if (reporter)
                reporter->report();
            fs::remove_all(fullOutput);
            // Taken after the step, since steps may edit the output too: a failed build must leave
            // the tree as the step left it, not as the build before did.
            const auto before = treeContents(tree.output);
            // Filled only when a build returns; after a failed one they stay empty, and the loop
            // moves on before comparing them.
            std::vector<std::string> incrementalWarnings;
            std::vector<std::string> fullWarnings;
            const QString incrementalError = errorOf([&] {
                incrementalWarnings
                    = generateAllFiles(tree.input, tree.output, incremental).warningLines;
            });
            const QString fullError = errorOf([&] {
                fullWarnings = generateAllFiles(tree.input, fullOutput, full).warningLines;
            });
            // Error and warning texts name the folder they are about, and the two builds write to
            // different ones. This turns the first ".../full" in a text into ".../out", so that
            // only real differences remain; a text without the path is returned as it is.
            auto sameOutput = [&](std::string text) {
                const size_t at = text.find(fullOutput);
                if (at != std::string::npos)
                    text.replace(at, fullOutput.size(), tree.output);
                return text;
            };
            // Checked before the texts are compared, because this check can give the name of the
            // step when just one of the builds fails.
            QVERIFY2((incrementalError == noError) == (fullError == noError), name);
            QCOMPARE(incrementalError, QString::fromStdString(sameOutput(fullError.toStdString())));
            // The same warnings, in the same order.
            for (std::string &line : fullWarnings)
                line = sameOutput(line);
            const auto actual = treeContents(tree.output);
            if (incrementalError != noError) {
                QVERIFY2(actual == before, name);
                // Both builds failed alike, so there is no full tree to compare with. The session
                // goes on to the next step still owing this one's work.
                continue;
            }
            QVERIFY2(incrementalWarnings == fullWarnings, name);
            const auto expected = treeContents(fullOutput);
            std::vector<std::string> differing;
            // The first pass finds missing and differing files, the second finds files that only
            // the session's tree has. All are gathered before the check, so one failure lists
            // everything that differs.
            for (const auto &[file, content] : expected) {
                const auto it = actual.find(file);
                if (it == actual.end())
                    differing.push_back(file);
                else if (file.ends_with(".vyr.gzip"))
                    sameArchive(tree.output + "/" + file, it->second, content, differing);
                else if (it->second != content)
                    differing.push_back(file);
            }
            for (const auto &[file, content] : actual) {
                if (!expected.count(file))
                    differing.push_back(file + " (extra)");
            }
            std::string list;
            for (const std::string &file : differing)
                list += "\n  " + file;
            QVERIFY2(differing.empty(), (std::string(name) + ":" + list).c_str());
        }
    }

    // The point of the session: one edited document is the only one read, packed and written,
    // and only its system's catalogue and archive are made again.
    void oneEditRewritesOnlyWhatItTouches()
    {
        QTemporaryDir dir;
        const Tree tree { dir.path().toStdString() + "/in", dir.path().toStdString() + "/out" };
        writeFixture(tree.input);
        const FixedClock clock(buildInstant);
        BuildSession session;
        // Without output events, outputs are checked by identity; the edit-sequence table
        // covers that mode's soundness.
        if (!session.watchesOutput())
            QSKIP("counts reuse with change events, which this build does without");
        // Unreported, inputs written moments ago would be read again at every build: their
        // times cannot yet tell a later edit apart.
        session.reportInputChanges(true);
        BuildOptions options;
        options.clock = &clock;
        options.reuse = &session;
        generateAllFiles(tree.input, tree.output, options);

        // The systems catalogue is made at every build.
        auto identities = [&] {
            // Maps each output file to its identity instead of its content, so a file that was
            // written again with the same bytes still shows up as rewritten.
            std::map<std::string, FileIdentity> result;
            for (const fs::directory_entry &entry : fs::recursive_directory_iterator(tree.output)) {
                if (entry.is_regular_file()
                    && !entry.path().filename().string().starts_with("systems."))
                    result[entry.path().lexically_relative(tree.output).generic_string()]
                        = *identityAt(entry.path().string());
            }
            return result;
        };
        const auto before = identities();
        // With nothing changed, no resource is packed and no file apart from the systems catalogue
        // is replaced.
        QCOMPARE(generateAllFiles(tree.input, tree.output, options).resources, 0);
        QVERIFY(identities() == before);

        // The id and name stay the same, so the packed file keeps its name. The lookup in the
        // earlier identities below needs this, because at() throws for a file that was not there
        // before.
        writeTextFile(
            tree.input + "/beta/resources/beta2.json", resource("beta2", "Item beta2", "\"x\": 1"));
        // There is no watcher in this test, so the edit is reported by hand. Without this line the
        // session would take the document as unchanged.
        session.inputChanged(tree.input + "/beta/resources/beta2.json");
        QCOMPARE(generateAllFiles(tree.input, tree.output, options).resources, 1);
        const auto after = identities();
        std::vector<std::string> rewritten;
        for (const auto &[file, identity] : after) {
            if (before.at(file) != identity)
                rewritten.push_back(file);
        }
        // In the order of the map's keys: '.' sorts before '/', so the three files named
        // "resources." come before the one inside the folder.
        const std::vector<std::string> expected { "beta/resources.json", "beta/resources.vyr",
            "beta/resources.vyr.gzip", "beta/resources/beta2_item_beta2_core.vyr" };
        QCOMPARE(rewritten, expected);

        // Forgetting makes the next build a full one.
        session.forget();
        // Three systems with four resources each, all packed again although no input changed.
        QCOMPARE(generateAllFiles(tree.input, tree.output, options).resources, 12);
    }

    // A session tells a standing warning once, again when its text changes, and once that it is
    // gone; a failed build resolves nothing. The summary counts every warning all the same.
    void standingWarningsAreToldOnce()
    {
        QTemporaryDir dir;
        const Tree tree { dir.path().toStdString() + "/in", dir.path().toStdString() + "/out" };
        writeFixture(tree.input);
        const FixedClock clock(buildInstant);
        BuildSession session;
        // Holds the lines told during the latest build only, as build() clears it first. If a
        // build throws, the lines told before that stay, which the failure case below reads.
        std::vector<std::string> told;
        BuildOptions options;
        options.clock = &clock;
        options.reuse = &session;
        options.onWarning = [&](const std::string &line) { told.push_back(line); };
        // Returns the summary's count, which includes warnings that are not told again; so a build
        // can count 2 while "told" is empty.
        const auto build = [&] {
            told.clear();
            return generateAllFiles(tree.input, tree.output, options).warnings;
        };
        const std::string resources = tree.input + "/alpha/resources";
        const std::string fallsBack = "⚠️ 1 resource in " + resources + " falls back to ";
        const std::string noId = "\"unknown_id\" (no \"id\" in \"stats\"): ";
        const std::string noName
            = "\"unknown_name\" (no \"name\" or \"abbreviation\" in \"stats\"): ";

        writeTextFile(resources + "/bare.json", "{\"resource_id\": \"b\", \"stats\": {}}");
        QCOMPARE(build(), 2);
        // One document, two fallbacks: the line about the id comes before the line about the name.
        QCOMPARE(told,
            (std::vector { fallsBack + noId + "bare.json", fallsBack + noName + "bare.json" }));
        QCOMPARE(build(), 2);
        QVERIFY(told.empty());

        // The id mended: its line is gone, the other stands.
        writeTextFile(resources + "/bare.json", "{\"resource_id\": \"b\", \"stats\": {\"id\": 1}}");
        QCOMPARE(build(), 1);
        // substr(7) cuts the warning sign and the space after it. In UTF-8 the sign takes 6 bytes,
        // two code points of 3 bytes each, and the space is the seventh.
        QCOMPARE(told, std::vector { "✅ Resolved: " + fallsBack.substr(7) + noId + "bare.json" });

        // A failed build (the systems catalogue cannot be written, after every system is done)
        // says only what is new.
        fs::remove(tree.output + "/systems.json");
        // A folder that is not empty now holds the name of the catalogue, so no file can be put in
        // its place. The systems themselves can still be built, which makes the failure come late.
        fs::create_directories(tree.output + "/systems.json/in-the-way");
        writeTextFile(
            resources + "/bare2.json", "{\"resource_id\": \"c\", \"stats\": {\"id\": 1}}");
        QVERIFY(errorOf([&] { build(); }) != noError);
        const std::string twoFallBack
            = "⚠️ 2 resources in " + resources + " fall back to " + noName;
        // Just one line: the text went from one resource to two, and the former text is not
        // reported as resolved.
        QCOMPARE(told.size(), size_t(1));
        // Only the start is compared, so the test does not depend on the order in which the two
        // file names are listed.
        QVERIFY2(told[0].starts_with(twoFallBack), told[0].c_str());

        // Once it builds, the warning stands as the failed build told it: bare.json still falls
        // back, so nothing is resolved.
        fs::remove_all(tree.output + "/systems.json");
        // Two resources fall back, but they share one line, so the count is 1.
        QCOMPARE(build(), 1);
        QVERIFY(told.empty());

        // A text that changes back is told anew, not resolved; the warning is resolved only
        // once it is gone, with the text it had last. (The names given keep the file names.)
        writeTextFile(resources + "/bare2.json",
            "{\"resource_id\": \"c\", \"stats\": {\"id\": 1, \"name\": {\"value\": "
            "\"unknown_name\"}}}");
        QCOMPARE(build(), 1);
        QCOMPARE(told, std::vector { fallsBack + noName + "bare.json" });
        writeTextFile(resources + "/bare.json",
            "{\"resource_id\": \"b\", \"stats\": {\"id\": 1, \"name\": {\"value\": "
            "\"unknown_name\"}}}");
        QCOMPARE(build(), 0);
        QCOMPARE(told, std::vector { "✅ Resolved: " + fallsBack.substr(7) + noName + "bare.json" });
        // Brings both fallbacks back: bare.json lacks id and name, bare2.json only the name. That
        // makes two lines, one for the id and one for the name of both files.
        writeTextFile(resources + "/bare.json", "{\"resource_id\": \"b\", \"stats\": {}}");
        writeTextFile(
            resources + "/bare2.json", "{\"resource_id\": \"c\", \"stats\": {\"id\": 1}}");
        QCOMPARE(build(), 2);
        told.clear();

        // A full build of the same folders tells nothing new either.
        session.forget();
        QCOMPARE(build(), 2);
        QVERIFY(told.empty());
    }

    // A failed build owes what it did not do: the next one after the fix does it.
    void failedBuildLeavesItsWorkOwed()
    {
        QTemporaryDir dir;
        const Tree tree { dir.path().toStdString() + "/in", dir.path().toStdString() + "/out" };
        writeFixture(tree.input);
        const FixedClock clock(buildInstant);
        BuildSession session;
        BuildOptions options;
        options.clock = &clock;
        options.reuse = &session;
        generateAllFiles(tree.input, tree.output, options);

        // A broken document listed after the edited one: nothing is put in place.
        const std::string resources = tree.input + "/alpha/resources";
        writeTextFile(resources + "/alpha2.json", resource("alpha2", "Changed"));
        std::string broken;
        // The broken document must be listed after alpha2.json, so that the edit is handled before
        // the build fails. The listing order depends on the file system, so names are tried one by
        // one, and a name that lists too early is removed before the next try.
        for (int i = 0; broken.empty() && i < 50; ++i) {
            const std::string candidate = resources + "/broken" + std::to_string(i) + ".json";
            writeTextFile(candidate, "{");
            bool afterEdit = false;
            for (const fs::directory_entry &entry : fs::directory_iterator(resources)) {
                if (entry.path() == resources + "/alpha2.json")
                    afterEdit = true;
                if (entry.path() == candidate && afterEdit)
                    broken = candidate;
            }
            if (broken.empty())
                fs::remove(candidate);
        }
        // If none of the 50 names lists after the edit, the test stops here, as the checks below
        // would prove nothing about an edit handled before the failure.
        QVERIFY(!broken.empty());
        QVERIFY(errorOf([&] { generateAllFiles(tree.input, tree.output, options); }) != noError);
        // Neither the packed document nor a catalogue entry may appear: a catalogue that names the
        // new file without the file, or the reverse, would be a half-finished output.
        QVERIFY(!fs::exists(tree.output + "/alpha/resources/alpha2_changed_core.vyr"));
        QVERIFY(readFile(tree.output + "/alpha/resources.json").find("alpha2_changed")
            == std::string::npos);
        // Only the broken document goes; alpha2.json is not touched again. The next build can pick
        // up its edit only if the failed one did not mark it as done.
        fs::remove(broken);
        generateAllFiles(tree.input, tree.output, options);
        const std::string catalogue = readFile(tree.output + "/alpha/resources.json");
        QVERIFY(catalogue.find("resources/alpha2_changed_core.vyr") != std::string::npos);
        // The archive is checked as well, since it is made apart from the catalogue and could be
        // left at its former state on its own.
        const auto entries
            = readTar(readGzipMember(readFile(tree.output + "/alpha/resources.vyr.gzip")).data);
        bool archived = false;
        for (const TarEntry &entry : entries)
            archived = archived || entry.name == "resources/alpha2_changed_core.vyr";
        QVERIFY(archived);
    }
};

QTEST_APPLESS_MAIN(TestSystemBuilderSession)
#include "test_system_builder_session.moc"
