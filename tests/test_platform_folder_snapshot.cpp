// The watcher's listing and diffing on a real folder, step by step: no thread, no timer, no wait.
#include <filesystem>
#include <functional>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "platform_folder_snapshot.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;

namespace {

// What a build reads below its input folder.
const std::vector<std::string> buildInputs { "*/system.vyr.json", "*/resources/*.json" };

// A change made to the tree below the root; `outside` is a folder beside it.
using Change = std::function<void(const std::string &root, const std::string &outside)>;

// Records what the snapshot tells its listener, one line a call, paths relative to the root.
class WatchLog final : public vyr::FolderSnapshot::Listener
{
public:
    // The root has to be the same string that the snapshot is given, because relative() cuts it
    // off by length.
    explicit WatchLog(std::string root) : _root(std::move(root)) { }

    QStringList calls;

    void folderEntered(const std::string &folder) override
    {
        calls << u"enter folder "_s + relative(folder);
    }
    void filesEntered(const std::string &, const std::vector<std::string> &files) override
    {
        // One call becomes one line, with the names in the order received, so a test sees both the
        // grouping and the order. An empty batch leaves no line, and the tests therefore do not
        // depend on whether such calls are made.
        QStringList names;
        for (const std::string &file : files)
            names << relative(file);
        if (!names.isEmpty())
            calls << u"enter files "_s + names.join(u' ');
    }
    void pathLeft(const std::string &path) override { calls << u"leave "_s + relative(path); }

private:
    QString relative(const std::string &path) const
    {
        // The root has no relative name and shows as ".". For other paths the + 1 drops the slash
        // as well: with root "/t/input", "/t/input/alpha" becomes "alpha". The path must lie below
        // the root, as nothing here checks it.
        if (path == _root)
            return u"."_s;
        return QString::fromStdString(path.substr(_root.size() + 1));
    }

    std::string _root;
};

} // namespace

// Lets a std::function be a column type for addColumn and QFETCH. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace and before the first use in a test
// table.
Q_DECLARE_METATYPE(Change)

// The snapshot of a small tree, changed on disk and looked at again as the watcher would after a
// notification. Events are "kind relative/path", in the order the snapshot returns them.
class TestPlatformFolderSnapshot : public QObject
{
    Q_OBJECT

private:
    // Owns the folder on disk that _root and _outside point into. Replacing it in init() deletes
    // the previous test's folder, so the two paths have to be set again each time.
    std::unique_ptr<QTemporaryDir> _temp;
    std::string _root;
    std::string _outside;

    std::string at(const std::string &relative) const
    {
        // Joining "." would give a path ending in "/.", a different string from the root path that
        // the snapshot was built with.
        return relative == "." ? _root : vyr::joinPath(_root, relative);
    }
    std::set<std::string> paths(const QStringList &relatives) const
    {
        std::set<std::string> result;
        for (const QString &relative : relatives)
            result.insert(at(relative.toStdString()));
        return result;
    }
    // Keeps the order of the events, so the comparisons check the sequence as well as the content.
    QStringList shown(const std::vector<vyr::WatchEvent> &events) const
    {
        QStringList lines;
        for (const vyr::WatchEvent &event : events) {
            // A path outside the root shows in full, and so fails the comparison.
            const std::string path = event.path.starts_with(_root + '/')
                ? event.path.substr(_root.size() + 1)
                : event.path;
            lines << QString::fromUtf8(vyr::watchEventKindName(event.kind)) + u' '
                    + QString::fromStdString(path);
        }
        return lines;
    }

    static void write(const std::string &path, const std::string &content = "{}")
    {
        // init() counts on this creating missing parent folders, as do the many rows that write
        // straight into a new folder.
        vyr::test::writeTextFile(path, content);
    }
    // Keeps the file's inode, unlike an atomic save.
    static void overwriteInPlace(const std::string &path, const std::string &content)
    {
        // "r+" opens an existing file without truncating or creating it. Only the leading bytes
        // are replaced, so content shorter than the old one would leave its tail. The tests write
        // "[1, 2]" over "{}", which takes the size from 2 to 6 and makes the change visible even
        // if the time stamp is too coarse to show it.
        FILE *file = std::fopen(path.c_str(), "r+");
        QVERIFY(file);
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so every row
    // may wreck the tree as it likes.
    void init()
    {
        _temp = std::make_unique<QTemporaryDir>();
        // The root sits one level down so that the outside folder can lie beside it, on the same
        // file system. Moving things between the two by rename depends on that.
        _root = vyr::joinPath(_temp->path().toStdString(), "input");
        _outside = vyr::joinPath(_temp->path().toStdString(), "outside");
        fs::create_directories(_outside);
        // These four files are the starting tree that the expected lists refer to. The root folder
        // itself comes into being with the first of them.
        write(at("alpha/system.vyr.json"));
        write(at("alpha/resources/one.json"));
        write(at("alpha/resources/two.json"));
        write(at("beta.json"));
    }

    void firstListing_data()
    {
        QTest::addColumn<Change>("setup");
        QTest::addColumn<QStringList>("expected");
        // A folder's files appear where the folder's own name sorts: "resources" comes before
        // "system.vyr.json", so alpha's subfolder is reported before the file next to it.
        const QStringList plain { u"add alpha/resources/one.json"_s,
            u"add alpha/resources/two.json"_s, u"add alpha/system.vyr.json"_s, u"add beta.json"_s };
        // An empty Change means no preparation. The test has to check for it, since calling an
        // empty std::function throws.
        QTest::newRow("name by name, depth first") << Change() << plain;
        // Each folder is listed once, whichever way it is reached.
        QTest::newRow("link back to the root") << Change(
            [](const std::string &root, const std::string &) {
                // The link leads to the root, which is already listed, so it adds no second set of
                // names and the walk comes to an end.
                fs::create_directory_symlink(root, root + "/alpha/loop");
            }) << plain;
        QTest::newRow("links followed, other kinds left out")
            << Change([](const std::string &root, const std::string &outside) {
                   // The linked folder's file is reported under its name inside the root,
                   // linked/s.json, and the linked file under the link's name. The dangling link
                   // and the fifo produce no event.
                   write(outside + "/shared/s.json");
                   fs::create_directory_symlink(outside + "/shared", root + "/linked");
                   fs::create_symlink(root + "/beta.json", root + "/also.json");
                   fs::create_symlink(root + "/missing.json", root + "/dangling.json");
                   QVERIFY(::mkfifo((root + "/pipe").c_str(), 0600) == 0);
               })
            << QStringList { u"add alpha/resources/one.json"_s, u"add alpha/resources/two.json"_s,
                   u"add alpha/system.vyr.json"_s, u"add also.json"_s, u"add beta.json"_s,
                   u"add linked/s.json"_s };
    }

    void firstListing()
    {
        QFETCH(Change, setup);
        QFETCH(QStringList, expected);
        if (setup)
            setup(_root, _outside);
        // Created after the setup has run, so the listing meets the prepared tree and not a later
        // change to it.
        vyr::FolderSnapshot snapshot(_root);
        QCOMPARE(shown(snapshot.list()), expected);
        // Listed once, everything is known: looking again finds nothing new.
        QCOMPARE(shown(snapshot.rescan(paths({ u"."_s, u"alpha"_s, u"alpha/resources"_s }))),
            QStringList());
    }

    void listErrors_data()
    {
        // The cause is the last part of the message. "not a folder" is the snapshot's own wording,
        // while the other two are the system's.
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("cause");
        QTest::newRow("missing") << u"missing"_s << u"No such file or directory"_s;
        QTest::newRow("a file") << u"beta.json"_s << u"not a folder"_s;
        QTest::newRow("unreadable") << u"locked"_s << u"Permission denied"_s;
    }

    void listErrors()
    {
        QFETCH(QString, root);
        QFETCH(QString, cause);
        const std::string path = at(root.toStdString());
        // The folder is made here and not in init(), because it is needed by one row and would
        // disturb the listings of the other tests.
        if (root == u"locked"_s) {
            // Permission bits do not stop the superuser, so the expected failure would not occur.
            if (::geteuid() == 0)
                QSKIP("the superuser lists any folder");
            fs::create_directory(path);
            fs::permissions(path, fs::perms::none);
        }
        // Constructing the snapshot stays outside errorOf: a bad root must be reported by list()
        // and not by the constructor.
        vyr::FolderSnapshot snapshot(path);
        QCOMPARE(vyr::test::errorOf([&] { snapshot.list(); }),
            QString::fromStdString("cannot watch " + path + ": ") + cause);
    }

    void rescan_data()
    {
        // change alters the disk, while folders and files stand for what a notification would
        // name. They are kept apart because a notice may name less than what changed, or more.
        QTest::addColumn<Change>("change");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("add file") << Change([](const std::string &root, const std::string &) {
            write(root + "/alpha/resources/three.json");
        }) << QStringList { u"alpha/resources"_s }
                                  << QStringList()
                                  << QStringList { u"add alpha/resources/three.json"_s };
        // Both notices lead to the same new file. The folder's listing adds it, and the file's own
        // notice must not turn that into a further modify.
        QTest::newRow("file noticed with its folder: reported once")
            << Change([](const std::string &root, const std::string &) {
                   write(root + "/alpha/resources/three.json");
               })
            << QStringList { u"alpha/resources"_s }
            << QStringList { u"alpha/resources/three.json"_s }
            << QStringList { u"add alpha/resources/three.json"_s };
        // The folder is not named here, so the file's notice has to be enough by itself.
        QTest::newRow("modify in place, file noticed")
            << Change([](const std::string &root, const std::string &) {
                   overwriteInPlace(root + "/alpha/resources/one.json", "[1, 2]");
               })
            << QStringList() << QStringList { u"alpha/resources/one.json"_s }
            << QStringList { u"modify alpha/resources/one.json"_s };
        // The reverse case: the set of names in the folder is the same as before, so the listing
        // has to compare the files themselves to find this change.
        QTest::newRow("modify in place, folder noticed")
            << Change([](const std::string &root, const std::string &) {
                   overwriteInPlace(root + "/alpha/resources/one.json", "[1, 2]");
               })
            << QStringList { u"alpha/resources"_s } << QStringList()
            << QStringList { u"modify alpha/resources/one.json"_s };
        // The new file holds the same two bytes as the old one but is another file under the same
        // name. That counts as one modify, not as a remove with an add, even though folder and
        // file are both noticed.
        QTest::newRow("atomic save is one modify")
            << Change([](const std::string &root, const std::string &) {
                   vyr::writeFileAtomically(root + "/alpha/resources/one.json", "{}");
               })
            << QStringList { u"alpha/resources"_s } << QStringList { u"alpha/resources/one.json"_s }
            << QStringList { u"modify alpha/resources/one.json"_s };
        QTest::newRow("remove file") << Change([](const std::string &root, const std::string &) {
            fs::remove(root + "/alpha/resources/two.json");
        }) << QStringList { u"alpha/resources"_s }
                                     << QStringList()
                                     << QStringList { u"remove alpha/resources/two.json"_s };
        // A file's own notice cannot tell a removal from a rename; its folder's listing does.
        QTest::newRow("removed file noticed alone")
            << Change([](const std::string &root, const std::string &) {
                   fs::remove(root + "/alpha/resources/two.json");
               })
            << QStringList() << QStringList { u"alpha/resources/two.json"_s } << QStringList();
        // A rename has no event kind of its own here: the old name goes and the new one comes,
        // with the remove first.
        QTest::newRow("rename file") << Change([](const std::string &root, const std::string &) {
            fs::rename(root + "/alpha/resources/one.json", root + "/alpha/resources/uno.json");
        }) << QStringList { u"alpha/resources"_s }
                                     << QStringList()
                                     << QStringList { u"remove alpha/resources/one.json"_s,
                                            u"add alpha/resources/uno.json"_s };
        // Only the root is noticed, so gamma has to be walked in full at once. Its empty
        // subfolders give no events because events are about files.
        QTest::newRow("new folder: one add per file")
            << Change([](const std::string &root, const std::string &) {
                   write(root + "/gamma/system.vyr.json");
                   write(root + "/gamma/resources/r.json");
                   fs::create_directories(root + "/gamma/empty/deeper");
               })
            << QStringList { u"."_s } << QStringList()
            << QStringList { u"add gamma/resources/r.json"_s, u"add gamma/system.vyr.json"_s };
        // A deletion is noticed at several levels, and two of the folders named no longer exist.
        // Each file must still be reported once, and a missing folder must not raise an error.
        QTest::newRow("removed folder: one remove per file")
            << Change([](const std::string &root, const std::string &) {
                   fs::remove_all(root + "/alpha");
               })
            << QStringList { u"."_s, u"alpha"_s, u"alpha/resources"_s } << QStringList()
            << QStringList { u"remove alpha/resources/one.json"_s,
                   u"remove alpha/resources/two.json"_s, u"remove alpha/system.vyr.json"_s };
        // The removes can only come from what the snapshot remembered, since alpha is gone from
        // the disk. They come ahead of the adds for omega.
        QTest::newRow("rename folder")
            << Change([](const std::string &root, const std::string &) {
                   fs::rename(root + "/alpha", root + "/omega");
               })
            << QStringList { u"."_s } << QStringList()
            << QStringList { u"remove alpha/resources/one.json"_s,
                   u"remove alpha/resources/two.json"_s, u"remove alpha/system.vyr.json"_s,
                   u"add omega/resources/one.json"_s, u"add omega/resources/two.json"_s,
                   u"add omega/system.vyr.json"_s };
        // The name alpha/resources is there before and after, and only its parent is noticed.
        // Comparing names alone would miss the swap: the snapshot has to see that a different
        // folder now stands there.
        QTest::newRow("folder moved over a folder")
            << Change([](const std::string &root, const std::string &outside) {
                   fs::rename(root + "/alpha/resources", outside + "/old");
                   write(outside + "/new/x.json");
                   fs::rename(outside + "/new", root + "/alpha/resources");
               })
            << QStringList { u"alpha"_s } << QStringList()
            << QStringList { u"remove alpha/resources/one.json"_s,
                   u"remove alpha/resources/two.json"_s, u"add alpha/resources/x.json"_s };
        // The path stays but changes kind. The file has to be removed first, and what lies inside
        // the new folder is then added below the same path.
        QTest::newRow("file replaced by folder")
            << Change([](const std::string &root, const std::string &) {
                   fs::remove(root + "/beta.json");
                   write(root + "/beta.json/inner.json");
               })
            << QStringList { u"."_s } << QStringList { u"beta.json"_s }
            << QStringList { u"remove beta.json"_s, u"add beta.json/inner.json"_s };
        // The opposite change: the folder's files go, and the path itself becomes a file that is
        // reported like any other.
        QTest::newRow("folder replaced by file")
            << Change([](const std::string &root, const std::string &) {
                   fs::remove_all(root + "/alpha/resources");
                   write(root + "/alpha/resources");
               })
            << QStringList { u"alpha"_s, u"alpha/resources"_s } << QStringList()
            << QStringList { u"remove alpha/resources/one.json"_s,
                   u"remove alpha/resources/two.json"_s, u"add alpha/resources"_s };
        QTest::newRow("link back up the tree adds nothing")
            << Change([](const std::string &root, const std::string &) {
                   fs::create_directory_symlink(root, root + "/alpha/loop");
               })
            << QStringList { u"alpha"_s } << QStringList() << QStringList();
        // The event carries the path through the link, below the root, and not the place where the
        // file really lies.
        QTest::newRow("link to a folder outside")
            << Change([](const std::string &root, const std::string &outside) {
                   write(outside + "/shared/s.json");
                   fs::create_directory_symlink(outside + "/shared", root + "/alpha/linked");
               })
            << QStringList { u"alpha"_s } << QStringList()
            << QStringList { u"add alpha/linked/s.json"_s };
        QTest::newRow("nothing changed") << Change([](const std::string &, const std::string &) {})
                                         << QStringList { u"."_s, u"alpha"_s, u"alpha/resources"_s }
                                         << QStringList() << QStringList();
        // The notice itself says the file was written, even where size and time show nothing.
        QTest::newRow("file noticed without a visible change")
            << Change([](const std::string &, const std::string &) {}) << QStringList()
            << QStringList { u"beta.json"_s } << QStringList { u"modify beta.json"_s };
        // The folder late exists on disk, but its parent was not noticed, so the snapshot does not
        // know it yet. Unknown paths are passed over without an event or an error.
        QTest::newRow("unknown folders and files")
            << Change([](const std::string &root, const std::string &) {
                   write(root + "/late/l.json");
               })
            << QStringList { u"late"_s, u"nowhere"_s }
            << QStringList { u"late/l.json"_s, u"nowhere/n.json"_s } << QStringList();
    }

    void rescan()
    {
        QFETCH(Change, change);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, files);
        QFETCH(QStringList, expected);
        // The first listing is the baseline and its events are discarded. It has to come before
        // the change, or the change would be part of it.
        vyr::FolderSnapshot snapshot(_root);
        snapshot.list();
        change(_root, _outside);
        // The second look below leaves the files out, because a noticed file is reported as
        // modified even when nothing shows, as the beta.json row expects. Passing them again would
        // give events again.
        QCOMPARE(shown(snapshot.rescan(paths(folders), paths(files))), expected);
        // What was reported is now known: the same look finds nothing further.
        QCOMPARE(shown(snapshot.rescan(paths(folders), {})), QStringList());
    }

    void forget_data()
    {
        // Forgetting a folder reports a remove for every known file below it, in the order of the
        // first listing, and none for the folder itself.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("file") << u"alpha/resources/one.json"_s
                              << QStringList { u"remove alpha/resources/one.json"_s };
        QTest::newRow("folder") << u"alpha"_s
                                << QStringList { u"remove alpha/resources/one.json"_s,
                                       u"remove alpha/resources/two.json"_s,
                                       u"remove alpha/system.vyr.json"_s };
        QTest::newRow("root") << u"."_s
                              << QStringList { u"remove alpha/resources/one.json"_s,
                                     u"remove alpha/resources/two.json"_s,
                                     u"remove alpha/system.vyr.json"_s, u"remove beta.json"_s };
        // A path that was never listed gives no events, so a caller need not check beforehand.
        QTest::newRow("unknown") << u"alpha/none.json"_s << QStringList();
    }

    // Forgetting changes nothing on disk: the next look at the parent finds the path again.
    void forget()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, expected);
        vyr::FolderSnapshot snapshot(_root);
        snapshot.list();
        QCOMPARE(shown(snapshot.forget(at(path.toStdString()))), expected);
        // The second call finds the path unknown, so repeating it does no harm.
        QCOMPARE(shown(snapshot.forget(at(path.toStdString()))), QStringList());
        // The root has no parent whose listing could bring it back, so once forgotten it stays
        // unknown and a look at it finds nothing.
        if (path == u"."_s) {
            QCOMPARE(shown(snapshot.rescan(paths({ u"."_s }))), QStringList());
            return;
        }
        // What comes back must be exactly what was forgotten, so the expected adds are the removes
        // with the first word exchanged.
        QStringList added = expected;
        added.replaceInStrings(u"remove "_s, u"add "_s);
        QCOMPARE(
            shown(snapshot.rescan(paths({ u"."_s, u"alpha"_s, u"alpha/resources"_s }))), added);
    }

    void rootUnchanged()
    {
        vyr::FolderSnapshot snapshot(_root);
        snapshot.list();
        QVERIFY(snapshot.rootUnchanged());
        // Moves the root out of its place, so nothing is left at the path to compare with.
        fs::rename(_root, _outside + "/moved");
        QVERIFY(!snapshot.rootUnchanged());
        // A new folder of the same name is another folder.
        fs::create_directory(_root);
        // The original folder still exists under its other name, so the system cannot have given
        // its identity to the new one. The comparison is therefore sure to see two different
        // folders.
        QVERIFY(!snapshot.rootUnchanged());
        fs::remove(_root);
        fs::rename(_outside + "/moved", _root);
        // The original is back in its place, so the answer turns true again: the state is read
        // afresh on each call and not remembered from the failures before.
        QVERIFY(snapshot.rootUnchanged());
    }

    // The listener hears of every folder before it is listed and of every path that goes, so
    // that a notifier holds exactly one watch per folder and file of the tree.
    void listenerFollowsTheTree()
    {
        // Declared before the snapshot, which is given a pointer to it, so the log is destroyed
        // after the snapshot.
        WatchLog log(_root);
        vyr::FolderSnapshot snapshot(_root, &log);
        snapshot.list();
        // Folders are announced on the way down and files on the way back up: alpha/resources
        // reports its files before alpha does, and the root's own beta.json comes last.
        QCOMPARE(log.calls,
            (QStringList { u"enter folder ."_s, u"enter folder alpha"_s,
                u"enter folder alpha/resources"_s,
                u"enter files alpha/resources/one.json alpha/resources/two.json"_s,
                u"enter files alpha/system.vyr.json"_s, u"enter files beta.json"_s }));

        log.calls.clear();
        // An atomic save replaced the file the platform watched.
        vyr::writeFileAtomically(at("alpha/resources/one.json"), "[]");
        // The path is the same but the file behind it is new, so the listener hears a leave and an
        // enter. A watch bound to the old file would otherwise stay on something that no longer
        // has this name.
        snapshot.rescan({}, paths({ u"alpha/resources/one.json"_s }));
        QCOMPARE(log.calls,
            (QStringList {
                u"leave alpha/resources/one.json"_s, u"enter files alpha/resources/one.json"_s }));

        log.calls.clear();
        fs::rename(at("alpha"), at("omega"));
        snapshot.rescan(paths({ u"."_s }));
        // Contents leave before the folder that holds them, down to alpha itself, and everything
        // old has left before anything new is entered. A notifier can thus release its watches
        // before it takes new ones.
        QCOMPARE(log.calls,
            (QStringList { u"leave alpha/resources/one.json"_s, u"leave alpha/resources/two.json"_s,
                u"leave alpha/resources"_s, u"leave alpha/system.vyr.json"_s, u"leave alpha"_s,
                u"enter folder omega"_s, u"enter folder omega/resources"_s,
                u"enter files omega/resources/one.json omega/resources/two.json"_s,
                u"enter files omega/system.vyr.json"_s }));
    }

    // With a scope, only the files that a build reads count, and only the folders on the way to
    // them are listed: one row a tree, with the events of the first listing and the folders
    // entered. A name reached twice through links counts under both names.
    void scopedListing_data()
    {
        QTest::addColumn<Change>("setup");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("entered");
        // beta.json is missing from this list although it lies in the tree: both patterns ask for
        // a folder first, so a file directly in the root matches neither.
        const QStringList plain { u"add alpha/resources/one.json"_s,
            u"add alpha/resources/two.json"_s, u"add alpha/system.vyr.json"_s };
        const QStringList plainFolders { u"."_s, u"alpha"_s, u"alpha/resources"_s };
        QTest::newRow("the build's files") << Change() << plain << plainFolders;
        QTest::newRow("files no build reads") << Change(
            [](const std::string &root, const std::string &) {
                // Each file here misses the patterns for its own reason: the wrong name, an ending
                // after .json, capitals in the ending, one level too deep, or resources as a file
                // name and not a folder. The drafts and nested folders must not even be entered,
                // as a * stands for one path component.
                write(root + "/alpha/README.txt");
                write(root + "/alpha/resources/.one.json.swp");
                write(root + "/alpha/resources/loud.JSON");
                write(root + "/alpha/resources/drafts/draft.json");
                write(root + "/alpha/nested/system.vyr.json");
                write(root + "/alpha/resources.json");
            }) << plain << plainFolders;
        QTest::newRow("links out, to / and back up the tree") << Change(
            [](const std::string &root, const std::string &outside) {
                // No pattern goes on below a folder inside resources, so the links there are not
                // followed. Without that rule the link to / would list the whole machine.
                write(outside + "/deep/a/b/c.json");
                fs::create_directory_symlink(outside, root + "/alpha/resources/out");
                fs::create_directory_symlink("/", root + "/alpha/resources/slash");
                fs::create_directory_symlink(root, root + "/alpha/loop");
            }) << plain << plainFolders;
        QTest::newRow("one folder under two names")
            << Change([](const std::string &root, const std::string &) {
                   // Here twin and alpha are the same folder, and both sets of names are expected,
                   // unlike in a listing without a scope. The loop link is entered because it
                   // matches the leading *, but the root holds neither a system.vyr.json nor a
                   // resources folder, so it yields nothing. The link called up lies too deep to
                   // be entered.
                   fs::create_directory_symlink(root + "/alpha", root + "/twin");
                   fs::create_directory_symlink(root + "/alpha", root + "/alpha/resources/up");
                   fs::create_directory_symlink(root, root + "/loop");
               })
            << QStringList { u"add alpha/resources/one.json"_s, u"add alpha/resources/two.json"_s,
                   u"add alpha/system.vyr.json"_s, u"add twin/resources/one.json"_s,
                   u"add twin/resources/two.json"_s, u"add twin/system.vyr.json"_s }
            << QStringList { u"."_s, u"alpha"_s, u"alpha/resources"_s, u"loop"_s, u"twin"_s,
                   u"twin/resources"_s };
        QTest::newRow("hidden documents count")
            << Change([](const std::string &root, const std::string &) {
                   // The * also matches a name that starts with a dot, and it may match nothing at
                   // all: ".json" fits "*.json" with an empty star.
                   write(root + "/.hidden/system.vyr.json");
                   write(root + "/alpha/resources/.json");
               })
            << QStringList { u"add .hidden/system.vyr.json"_s, u"add alpha/resources/.json"_s,
                   u"add alpha/resources/one.json"_s, u"add alpha/resources/two.json"_s,
                   u"add alpha/system.vyr.json"_s }
            << QStringList { u"."_s, u".hidden"_s, u"alpha"_s, u"alpha/resources"_s };
    }

    void scopedListing()
    {
        QFETCH(Change, setup);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, entered);
        if (setup)
            setup(_root, _outside);
        WatchLog log(_root);
        // The braces hold the patterns to include and then the folders to ignore, which are none
        // here.
        vyr::FolderSnapshot snapshot(_root, &log, { buildInputs, {} });
        QCOMPARE(shown(snapshot.list()), expected);
        // The log also holds lines about files, so the folder lines are picked out and stripped to
        // bare paths. They are sorted because the rows give them alphabetically and the walk does
        // not promise that order to this test.
        QStringList folders = log.calls.filter(QRegularExpression(u"^enter folder "_s));
        folders.replaceInStrings(u"enter folder "_s, QString());
        folders.sort();
        QCOMPARE(folders, entered);
        // Looking again at exactly the folders entered must find nothing, for a folder known under
        // two names as well.
        QCOMPARE(shown(snapshot.rescan(paths(entered))), QStringList());
    }

    void scopedRescan_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("expected");
        // All three parents are noticed, so the files are certainly seen, and it is the scope that
        // keeps them out of the events.
        QTest::newRow("swap file, notes and a draft")
            << Change([](const std::string &root, const std::string &) {
                   write(root + "/alpha/resources/.one.json.swp");
                   write(root + "/alpha/notes.txt");
                   write(root + "/alpha/resources/drafts/d.json");
               })
            << QStringList { u"."_s, u"alpha"_s, u"alpha/resources"_s } << QStringList();
        QTest::newRow("a new system folder")
            << Change([](const std::string &root, const std::string &) {
                   write(root + "/gamma/system.vyr.json");
                   write(root + "/gamma/resources/r.json");
                   write(root + "/gamma/resources/r.txt");
               })
            << QStringList { u"."_s }
            << QStringList { u"add gamma/resources/r.json"_s, u"add gamma/system.vyr.json"_s };
        // The name still fits *.json, but it now belongs to a folder. The document is removed, and
        // inner.json lies too deep to be added, unlike in the test without a scope.
        QTest::newRow("document replaced by a folder")
            << Change([](const std::string &root, const std::string &) {
                   fs::remove(root + "/alpha/resources/one.json");
                   write(root + "/alpha/resources/one.json/inner.json");
               })
            << QStringList { u"alpha/resources"_s }
            << QStringList { u"remove alpha/resources/one.json"_s };
        // The link takes the name of the old folder but leads to a different one. Its
        // system.vyr.json is therefore a remove followed by an add, not a modify, although the
        // path is the same.
        QTest::newRow("system folder pointed elsewhere")
            << Change([](const std::string &root, const std::string &outside) {
                   write(outside + "/other/system.vyr.json");
                   fs::rename(root + "/alpha", outside + "/alpha");
                   fs::create_directory_symlink(outside + "/other", root + "/alpha");
               })
            << QStringList { u"."_s }
            << QStringList { u"remove alpha/resources/one.json"_s,
                   u"remove alpha/resources/two.json"_s, u"remove alpha/system.vyr.json"_s,
                   u"add alpha/system.vyr.json"_s };
    }

    void scopedRescan()
    {
        QFETCH(Change, change);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, expected);
        // A null listener is allowed: this test compares events and has no use for the calls.
        vyr::FolderSnapshot snapshot(_root, nullptr, { buildInputs, {} });
        snapshot.list();
        change(_root, _outside);
        QCOMPARE(shown(snapshot.rescan(paths(folders))), expected);
        // The folders can be passed again unchanged, as no files are named here that would count
        // as modified by the notice alone.
        QCOMPARE(shown(snapshot.rescan(paths(folders))), QStringList());
    }

    // A folder listed under two names changes under both, whichever one the platform names.
    void aliasedFolderChangesUnderEveryName()
    {
        // The link has to exist before the first listing, so that the snapshot learns both names
        // from the start.
        fs::create_directory_symlink(at("alpha"), at("twin"));
        vyr::FolderSnapshot snapshot(_root, nullptr, { buildInputs, {} });
        snapshot.list();
        overwriteInPlace(at("alpha/resources/one.json"), "[1, 2]");
        // The notice names the file through twin, and the event for alpha has to come as well.
        // Both paths lead to the same file on disk.
        QCOMPARE(shown(snapshot.rescan({}, paths({ u"twin/resources/one.json"_s }))),
            (QStringList {
                u"modify alpha/resources/one.json"_s, u"modify twin/resources/one.json"_s }));
        write(at("alpha/resources/three.json"));
        // The same the other way round, for a folder's notice: it names alpha/resources, and the
        // new file is added below twin too.
        QCOMPARE(shown(snapshot.rescan(paths({ u"alpha/resources"_s }))),
            (QStringList {
                u"add alpha/resources/three.json"_s, u"add twin/resources/three.json"_s }));
    }

    // Nothing at or below an ignored folder is listed, whichever link leads there; each path
    // that leads there is told, and a link pointed away from it counts again.
    void ignoredFolders()
    {
        // Lies outside the root, so it can be reached through links alone. The links below lead to
        // the folder itself, to folders inside it and to a file inside it.
        const std::string ignored = _outside + "/dev_output";
        write(ignored + "/beta/system.vyr.json");
        write(ignored + "/alpha/resources.json");
        write(ignored + "/catalogue.json");
        fs::create_directory_symlink(ignored + "/beta", at("beta"));
        // This link does not show up among the told paths: its name does not fit *.json, so the
        // scope passes over it before the question of ignoring arises.
        fs::create_directory_symlink(ignored, at("alpha/resources/output"));
        fs::create_symlink(ignored + "/catalogue.json", at("alpha/resources/catalogue.json"));
        write(at("gamma/system.vyr.json"));
        fs::create_directory_symlink(ignored + "/alpha", at("gamma/resources"));

        // Overrides one callback and leaves the others at the base class's behaviour, so nothing
        // but ignored paths is collected.
        struct Told final : vyr::FolderSnapshot::Listener
        {
            QStringList paths;
            void ignoredReached(const std::string &path) override
            {
                paths << QString::fromStdString(path);
            }
        } told;
        vyr::FolderSnapshot snapshot(_root, &told, { buildInputs, { ignored } });
        QCOMPARE(shown(snapshot.list()),
            (QStringList { u"add alpha/resources/one.json"_s, u"add alpha/resources/two.json"_s,
                u"add alpha/system.vyr.json"_s, u"add gamma/system.vyr.json"_s }));
        // Sorted because the order in which the links are met is not what this test is about.
        told.paths.sort();
        QCOMPARE(told.paths,
            (QStringList { QString::fromStdString(at("alpha/resources/catalogue.json")),
                QString::fromStdString(at("beta")),
                QString::fromStdString(at("gamma/resources")) }));

        // Removes the link and not the folder it leads to. The new target has the same last name
        // but lies beside the ignored folder, so its document now counts.
        fs::remove(at("beta"));
        write(_outside + "/beta/system.vyr.json");
        fs::create_directory_symlink(_outside + "/beta", at("beta"));
        QCOMPARE(shown(snapshot.rescan(paths({ u"."_s }))),
            QStringList { u"add beta/system.vyr.json"_s });

        // An ignored root lists nothing at all.
        vyr::FolderSnapshot inside(ignored, nullptr, { buildInputs, { ignored } });
        // Being ignored is not an error: the list is empty and nothing is thrown, unlike for a
        // root that cannot be read.
        QCOMPARE(shown(inside.list()), QStringList());
    }

    // A listing stops between folders once asked to; what it found so far stays.
    void listingStopsOnRequest()
    {
        struct Stopper final : vyr::FolderSnapshot::Listener
        {
            int folders = 0;
            void folderEntered(const std::string &) override { ++folders; }
            // Turns true as soon as the root has been entered, so the request is pending before
            // any subfolder is reached.
            bool stopRequested() const override { return folders >= 1; }
        } stopper;
        vyr::FolderSnapshot snapshot(_root, &stopper);
        // The root's own file is still reported because the folder already begun is finished. Its
        // subfolder alpha is never entered, which the count of one confirms.
        QCOMPARE(shown(snapshot.list()), QStringList { u"add beta.json"_s });
        QCOMPARE(stopper.folders, 1);
    }
};

// These tests need no display either. The generated .moc file is included after the class, since
// it refers to its full definition.
QTEST_GUILESS_MAIN(TestPlatformFolderSnapshot)
#include "test_platform_folder_snapshot.moc"
