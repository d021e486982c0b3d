#include "system_builder_reuse.h"

#include <algorithm>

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
    FileStatus beforeReadingDocument(const std::string &) const override { return {}; }
    std::shared_ptr<const DocumentRecord> rememberDocument(
        const std::string &, const FileStatus &, DocumentRecord record) override
    {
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

    const std::vector<WarningLine> *systemWarnings(const std::string &) const override
    {
        return nullptr;
    }
    void keepSystemWarnings(const std::string &, std::vector<WarningLine>) override { }
    bool warningIsNews(const WarningLine &) override { return true; }
};

} // namespace

bool BuildReuse::outputHolds(const std::string &path, const std::string &stamp) const
{
    const OutputRecord *record = currentOutput(path);
    return record && record->stamp == stamp;
}

BuildReuse &noReuse()
{
    static NoReuse nothing;
    return nothing;
}

ArchiveRecord::ArchiveRecord(std::vector<File> listed) : _files(std::move(listed))
{
    // An archive's listing comes sorted: checking costs less than sorting again.
    const auto byPath = [](const File &a, const File &b) { return a.first < b.first; };
    if (!std::is_sorted(_files.begin(), _files.end(), byPath))
        std::sort(_files.begin(), _files.end(), byPath);
}

const ArchiveRecord::File *ArchiveRecord::find(std::string_view path) const
{
    const auto it = std::lower_bound(_files.begin(), _files.end(), path,
        [](const File &file, std::string_view wanted) { return file.first < wanted; });
    return it != _files.end() && it->first == path ? &*it : nullptr;
}

} // namespace vyr
