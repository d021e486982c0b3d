/*
 * Answers the build's questions when nothing is kept from earlier work: lookups give null, false
 * or an empty value, and reports of finished work are dropped. The stamp comparison is common to
 * all implementations and rests on whichever currentOutput() the object supplies.
 */
#include "system_builder_reuse.h"

namespace vyr {

namespace {

class NoReuse final : public BuildReuse
{
public:
    void startBuild(const std::string &, const std::string &, bool) override { }
    void takeInChanges() override { }
    std::vector<std::string> buildSucceeded() override { return {}; }

    std::shared_ptr<const DocumentRecord> reusableDocument(const std::string &) const override
    {
        return nullptr;
    }
    // No file is looked at here: rememberDocument() below ignores the status it is handed.
    FileStatus beforeReadingDocument(const std::string &) const override { return {}; }
    std::shared_ptr<const DocumentRecord> rememberDocument(
        const std::string &, const FileStatus &, DocumentRecord record) override
    {
        // The caller still needs the record for the rest of its build, so it is handed back, with
        // its fields as given; the returned pointer is its only owner.
        return std::make_shared<const DocumentRecord>(std::move(record));
    }

    void beforeListingOutput(const std::string &) override { }
    const OutputRecord *currentOutput(const std::string &) const override { return nullptr; }
    void outputCommitted(const std::string &, std::string, std::shared_ptr<const std::string>,
        const std::string &) override
    { }

    bool systemUnchanged(const std::string &, const std::vector<std::string> &,
        const std::vector<std::string> &) const override
    {
        return false;
    }
    void systemCompleted(
        const std::string &, std::vector<std::string>, const std::vector<std::string> &) override
    { }

    bool archiveCurrent(const std::string &) const override { return false; }
    std::optional<ArchiveRecord> takeArchive(const std::string &) override { return std::nullopt; }
    void forgetArchive(const std::string &) override { }
    void archiveCommitted(const std::string &, ArchiveRecord) override { }
    std::shared_ptr<const ArchiveContents> archivedContents(const std::string &) const override
    {
        return nullptr;
    }
    std::vector<std::string> droppedFileNames(const std::string &) const override { return {}; }

    const std::vector<WarningLine> *systemWarnings(const std::string &) const override
    {
        return nullptr;
    }
    void keepSystemWarnings(const std::string &, std::vector<WarningLine>) override { }
    // With no earlier warnings to compare against, even a repeated line counts as news.
    bool warningIsNews(const WarningLine &) override { return true; }
};

} // namespace

bool BuildReuse::outputHolds(const std::string &path, const std::string &stamp) const
{
    const OutputRecord *record = currentOutput(path);
    // A missing record counts as not holding the stamp, so the null test must come first.
    return record && record->stamp == stamp;
}

BuildReuse &noReuse()
{
    // Made on the first call and shared by all callers, which works because the class has no
    // fields.
    static NoReuse nothing;
    return nothing;
}

} // namespace vyr
