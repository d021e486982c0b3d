#pragma once

// What one development build remembers for the next one in the same run, so that a document
// whose input has not changed is neither read nor packed nor written again. A record is trusted
// only while both its input and the output it wrote are exactly as recorded; anything else (a
// change the session cannot explain, a lost watch, an overflow) means "build it again".

#include <memory>
#include <string>
#include <vector>

#include "system_builder_reuse.h"

namespace vyr {

// The records of one output folder within one run. A session belongs to one build at a time
// (the build queue sees to that). The input's changes come from whoever watches the input (the
// folder watcher of the development loop): while they are reported, only the documents they
// name are checked; otherwise, or after changes were lost, every input record is checked by its
// identity. The output the session watches itself: on Linux with inotify, checking only what
// events name; elsewhere, or when in doubt, every output record by its identity.
class BuildSession final : public BuildReuse
{
public:
    // Without `watchOutput`, every output record is checked by its identity at every build, as
    // where the platform offers no change events.
    explicit BuildSession(bool watchOutput = true);
    ~BuildSession() override;
    BuildSession(const BuildSession &) = delete;
    BuildSession &operator=(const BuildSession &) = delete;

    // Whether the output's changes come as events (Linux); without them every output record is
    // checked by its identity.
    bool watchesOutput() const;

    // Forgets everything, so that the next build is a full one.
    void forget();

    // The input files that a build reads, as watch patterns below the input folder ("*" stands
    // for any part of one name): each system document and the documents directly in each
    // resources folder. Changes of these, and of no other file, are what the reports promise.
    static const std::vector<std::string> &reportedInputs();

    // These three may be called from any thread, also while a build runs.
    // Whether every change of the reported inputs is reported from now on. Until it is (and
    // whenever it stops being so), every input record is checked at every build, and inputs
    // changed in the last moments before they were read are read again.
    void reportInputChanges(bool reported);
    // The input file at `path` was added, changed or removed.
    void inputChanged(const std::string &path);
    // Changes of the input may have gone unreported: the next build checks every input record.
    void inputChangesLost();

    void startBuild(
        const std::string &inputFolder, const std::string &outputFolder, bool isDev) override;
    void takeInChanges() override;
    std::vector<std::string> buildSucceeded() override;

    std::shared_ptr<const DocumentRecord> reusableDocument(const std::string &path) const override;
    FileStatus beforeReadingDocument(const std::string &path) const override;
    std::shared_ptr<const DocumentRecord> rememberDocument(
        const std::string &path, const FileStatus &read, DocumentRecord record) override;

    void beforeListingOutput(const std::string &folder) override;
    const OutputRecord *currentOutput(const std::string &path) const override;
    void outputCommitted(const std::string &path, std::string stamp,
        std::shared_ptr<const std::string> bytes, const std::string &temporary) override;

    bool systemUnchanged(const std::string &key, const std::vector<std::string> &listing,
        const std::vector<std::string> &folders) const override;
    void systemCompleted(const std::string &key, std::vector<std::string> listing,
        const std::vector<std::string> &folders) override;

    bool archiveCurrent(const std::string &folder) const override;
    std::optional<ArchiveRecord> takeArchive(const std::string &folder) override;
    void forgetArchive(const std::string &folder) override;
    void archiveCommitted(const std::string &folder, ArchiveRecord record) override;
    std::shared_ptr<const ArchiveContents> archivedContents(
        const std::string &folder) const override;
    std::vector<std::string> droppedFileNames(const std::string &folder) const override;

    const std::vector<WarningLine> *systemWarnings(const std::string &key) const override;
    void keepSystemWarnings(const std::string &key, std::vector<WarningLine> lines) override;
    bool warningIsNews(const WarningLine &line) override;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace vyr
