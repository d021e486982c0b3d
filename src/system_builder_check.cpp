/*
 * Runs a content build's reading and checking steps and gathers what goes wrong as findings, so
 * one bad document does not hide the next. checkInput walks the items of the input folder; each
 * one that turns out to be a system has its own document read first and then its resource
 * documents, on several threads. Messages end up in a shared report, which take() sorts and hands
 * over, so take() belongs after checkInput. With an output folder given, leftovers there are
 * compared with what the input still produces.
 */
#include "system_builder_check.h"

#include <exception>
#include <memory>
#include <unordered_set>

#include "system_builder.h"
#include "system_builder_documents.h"
#include "system_builder_layout.h"
#include "system_builder_own_files.h"
#include "system_builder_pipeline.h"
#include "system_builder_warnings.h"

namespace vyr {

namespace {

class Checker
{
public:
    // A `threads` of zero or less means usableCoreCount().
    Checker(
        const std::string &inputFolder, const std::optional<std::string> &outputFolder, int threads)
        : _input(inputFolder),
          _output(outputFolder),
          _threads(threads > 0 ? threads : usableCoreCount())
    { }

    void checkInput(const std::string &inputFolder)
    {
        // Folders that are not separate are one finding; the output folder is then dropped, so the
        // rest runs as if none had been given and nothing is compared with it.
        if (_output) {
            try {
                requireSeparateFolders(inputFolder, *_output);
            } catch (const Error &error) {
                _report.findings.push_back(errorFinding(_input, *_output, error.what()));
                _output.reset();
            }
        }
        std::vector<InputFolderItem> items;
        try {
            items = listInputFolder(inputFolder);
        } catch (const Error &error) {
            // Without a listing nothing is known about the systems, so the finding about a missing
            // system folder is not added on top.
            _report.findings.push_back(errorFinding(_input, inputFolder, error.what()));
            return;
        }
        // Names go in whether or not the system's documents are sound: a system with a broken
        // document is not taken for one that is gone.
        std::unordered_set<std::string> systems;
        for (const InputFolderItem &item : items) {
            if (item.isSystem)
                systems.insert(item.name);
            checkSystemFolder(item);
        }
        // The output folders of systems that are gone: a build removes the tool's files there.
        if (_output) {
            for (const std::string &name : listedSystemFolders(*_output)) {
                if (systems.count(name))
                    continue;
                std::vector<std::string> kept;
                for (const std::string &path : ownFilesOfGoneSystem(joinPath(*_output, name), kept))
                    warn({ path, "its system folder is gone from the input: a build removes it" });
            }
        }
        // Reported only here because the list grows while the items are walked.
        for (const ContentWarning &lookAlike : _lookAlikes)
            warn(lookAlike);
        if (_report.systems == 0) {
            const ContentWarning none = noSystemFolder(inputFolder);
            _report.findings.push_back(errorFinding(_input, none.path, none.text));
        }
    }

    CheckReport take()
    {
        // The report is moved out, so this can be called only once per checker.
        sortFindings(_report.findings);
        return std::move(_report);
    }

private:
    // Takes a stored exception because resource failures are caught inside runInOrder's jobs and
    // reported after it returns. Rethrowing is the way to get at the message; something not
    // derived from std::exception passes on to the caller.
    void error(const std::string &path, const std::exception_ptr &failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            _report.findings.push_back(errorFinding(_input, path, error.what()));
        }
    }

    void warn(const ContentWarning &warning)
    {
        _report.findings.push_back(warningFinding(_input, warning));
    }

    void checkSystemFolder(const InputFolderItem &item)
    {
        SystemFolder system;
        if (!listSystemFolder(item, system, _lookAlikes))
            return;
        // Counted before the document is read: a system whose document fails still counts, and the
        // input is not reported as having no systems.
        ++_report.systems;
        const std::string &documentPath = system.document;
        try {
            std::string indented;
            const DocumentRecord document
                = readSystemDocument(documentPath, readFile(documentPath), indented);
            // Notes come before the object check, which throws: a document that is no object still
            // gets its warnings. A failure here does not keep the resources from being checked.
            for (const ContentWarning &note : documentNotes(documentPath, document))
                warn(note);
            requireSystemObject(document, documentPath);
        } catch (...) {
            error(documentPath, std::current_exception());
        }
        if (system.resourcesFolder.empty())
            return;
        if (system.resourcesError) {
            error(system.resourcesFolder, system.resourcesError);
            return;
        }
        checkResources(system.resourcesFolder, item.name, system.resourceDocuments);
    }

    void checkResources(const std::string &resourcesFolder, const std::string &systemName,
        const std::vector<std::string> &documents)
    {
        _report.resources += static_cast<int>(documents.size());
        // One slot per document, and each job writes only slot i, so the jobs need no lock and the
        // results follow the order of `documents`, not the order of finishing.
        std::vector<std::shared_ptr<const DocumentRecord>> records(documents.size());
        std::vector<std::exception_ptr> failures(documents.size());
        const int threads = documents.size() > 1 ? _threads : 1;
        runInOrder(
            documents.size(), threads, static_cast<size_t>(threads) * 4,
            [&](size_t i) {
                // Caught within the job so that the other documents are still read. A failed
                // document leaves its record null and its failure set.
                try {
                    std::string indented;
                    records[i] = std::make_shared<const DocumentRecord>(
                        namingSubject("cannot pack", documents[i], [&] {
                            return readResourceDocument(
                                documents[i], readFile(documents[i]), indented);
                        }));
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            },
            [](size_t) {});
        // These two stay parallel and hold only what was read: of a, b and c with b failing, they
        // hold the records and the paths of a and c.
        std::vector<std::shared_ptr<const DocumentRecord>> read;
        std::vector<std::string> readPaths;
        for (size_t i = 0; i < documents.size(); ++i) {
            if (failures[i]) {
                error(documents[i], failures[i]);
                continue;
            }
            read.push_back(records[i]);
            readPaths.push_back(documents[i]);
        }
        // The catalogue's entries are written too: an entry can be too deep to write.
        try {
            // The text itself is dropped; the call is made for the errors it throws.
            resourceCatalogueText(read, readPaths, systemClock());
        } catch (const Error &failure) {
            const std::string message = failure.what();
            // The finding goes to the document whose path the message contains, the last one if
            // several match, or to the resources folder if none does.
            std::string path = resourcesFolder;
            for (const std::string &each : readPaths) {
                if (message.find(each) != std::string::npos)
                    path = each;
            }
            _report.findings.push_back(errorFinding(_input, path, message));
        }

        SystemResources system;
        system.resourcesFolder = resourcesFolder;
        // Borrowed from the caller, whose list outlives this call. The records moved in beside it
        // keep a null for each failed document, so both still share their indexes.
        system.documents = &documents;
        system.records = std::move(records);
        // Comes after the records are moved in, since the leftovers are judged by the names those
        // records produce.
        if (_output) {
            system.outputResources = joinPath(*_output, systemName) + "/resources";
            OutputResourcesLeftovers left
                = leftoversIn(system.outputResources, producedNames(system.records));
            system.stale = std::move(left.stale);
            system.foreign = std::move(left.foreign);
        }
        for (const ContentWarning &each : systemFindings(system))
            warn(each);
    }

    std::string _input;
    std::optional<std::string> _output;
    int _threads;
    CheckReport _report;
    std::vector<ContentWarning> _lookAlikes;
};

} // namespace

int CheckReport::errors() const
{
    int count = 0;
    for (const Finding &finding : findings)
        count += finding.severity == Finding::Severity::error ? 1 : 0;
    return count;
}

// Whatever is not an error: 5 findings with 2 errors give 3.
int CheckReport::warnings() const
{
    return static_cast<int>(findings.size()) - errors();
}

CheckReport checkAllFiles(
    const std::string &inputFolder, const std::optional<std::string> &outputFolder, int threads)
{
    Checker checker(inputFolder, outputFolder, threads);
    checker.checkInput(inputFolder);
    return checker.take();
}

} // namespace vyr
