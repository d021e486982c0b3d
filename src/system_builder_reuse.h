#pragma once

// The one question each step of the content build asks before it does its work ("may I reuse
// this?") and the one thing it says after ("I wrote this"). A one-off build asks an
// implementation that remembers nothing (noReuse()), so every step has a single path; the
// development loop asks a BuildSession.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform_file.h"
#include "system_builder_records.h"

namespace vyr {

// What a build asks before each step ("may I reuse this?") and what it says after ("this is in
// place"), grouped by what it is about: the build, documents, outputs, systems, archives and
// warnings. The calls of one build come in this order, and the implementations rely on it:
//
//   startBuild                            once, before anything else
//   for each system folder, in listing order:
//     archivedContents, droppedFileNames  as the system begins, before it is listed, for an
//                                         archive that starts then
//     systemUnchanged                     once its resources folder is listed; when it holds,
//                                         the resource documents are not asked about below
//     reusableDocument                    for each document; null means: read and pack it
//       beforeReadingDocument             right before the read, on any thread, and then
//       rememberDocument                  on the build's thread, with what it returned
//     currentOutput, outputHolds          before a file is queued for writing
//     beforeListingOutput                 before the output resources folder is listed or its
//                                         archive judged, so that every later change is seen
//     archiveCurrent, then forgetArchive  before the archive is started, and so before anything
//                                         queued for that folder is committed
//     systemWarnings, warningIsNews       as the system's warnings are kept or made
//     takeInChanges                       once the system is done
//   outputCommitted, archiveCommitted     once the whole build is in place, for each file and
//                                         archive in the order the build made them
//   systemCompleted, keepSystemWarnings   only once the whole build has succeeded
//   buildSucceeded                        last, only after success
//
// A build that fails stops where it failed: nothing that follows above is called, so nothing it
// did not finish is taken as done.
class BuildReuse
{
public:
    virtual ~BuildReuse() = default;

    // The build.
    // A build of `inputFolder` into `outputFolder` starts.
    virtual void startBuild(
        const std::string &inputFolder, const std::string &outputFolder, bool isDev)
        = 0;
    // Between systems: takes in the changes that happened meanwhile, so that nothing piles up.
    virtual void takeInChanges() = 0;
    // The build succeeded and everything it wrote is in place: takes in the changes its writes
    // caused. Returns the warnings that the last successful build gave and this one no longer
    // does.
    virtual std::vector<std::string> buildSucceeded() = 0;

    // Input documents.
    // The record of the input document at `path`, while it still holds.
    virtual std::shared_ptr<const DocumentRecord> reusableDocument(
        const std::string &path) const = 0;
    // Called on any thread right before the document at `path` is read; handed back to
    // rememberDocument(), it tells a later change from what was read.
    virtual FileStatus beforeReadingDocument(const std::string &path) const = 0;
    // Records what the build made of the document at `path`.
    virtual std::shared_ptr<const DocumentRecord> rememberDocument(
        const std::string &path, const FileStatus &read, DocumentRecord record)
        = 0;

    // Output files.
    // The build is about to list or read the output `folder`: a change made from now on is seen.
    virtual void beforeListingOutput(const std::string &folder) = 0;
    // The record of the output file at `path`, while the file is still as written.
    virtual const OutputRecord *currentOutput(const std::string &path) const = 0;
    // True when the output at `path` is known to hold what `stamp` names.
    bool outputHolds(const std::string &path, const std::string &stamp) const;
    // `path` is in place (with the rest of the build), written first under `temporary` (when
    // known); `stamp` names what it holds.
    virtual void outputCommitted(const std::string &path, std::string stamp,
        std::shared_ptr<const std::string> bytes, const std::string &temporary)
        = 0;

    // Systems, by the key of their output folder.
    // Whether nothing in `folders` changed since systemCompleted() was told the same key and
    // the same listing: every decision made there then still holds.
    virtual bool systemUnchanged(const std::string &key, const std::vector<std::string> &listing,
        const std::vector<std::string> &folders) const = 0;
    virtual void systemCompleted(const std::string &key, std::vector<std::string> listing,
        const std::vector<std::string> &folders)
        = 0;

    // Archives of output folders.
    // Whether the archive of the output `folder` still holds what the folder holds.
    virtual bool archiveCurrent(const std::string &folder) const = 0;
    // forgetArchive(), handing over what the archive of `folder` was made from while
    // archiveCurrent() held: the folder then holds exactly those files (besides temporaries).
    virtual std::optional<ArchiveRecord> takeArchive(const std::string &folder) = 0;
    // Something is about to be written into `folder`: its archive's record no longer holds.
    virtual void forgetArchive(const std::string &folder) = 0;
    // The archive of `folder` is in place, made from `record`.
    virtual void archiveCommitted(const std::string &folder, ArchiveRecord record) = 0;
    // While archiveCurrent(`folder`) holds: the files of its archive in their order, when known.
    virtual std::shared_ptr<const ArchiveContents> archivedContents(
        const std::string &folder) const = 0;
    // The resource file names that the documents directly in the input folder `folder` had when
    // their records were dropped as this build started (changed or gone since the last build).
    virtual std::vector<std::string> droppedFileNames(const std::string &folder) const = 0;

    // Warnings.
    // The warning lines about a system that its last completed build gave, for the builds that
    // find it unchanged (systemUnchanged() with the same key), or nullptr.
    virtual const std::vector<WarningLine> *systemWarnings(const std::string &key) const = 0;
    virtual void keepSystemWarnings(const std::string &key, std::vector<WarningLine> lines) = 0;
    // Whether the warning `line`, given by this build, is news to the author: a session tells a
    // standing warning once, not at every build, and again when its text changes.
    virtual bool warningIsNews(const WarningLine &line) = 0;
};

// Remembers nothing: every document is read, packed and written.
BuildReuse &noReuse();

} // namespace vyr
