#include "main_problems.h"

namespace vyr {

Problems problemsAfterFailure(const std::string &inputFolder, const std::string &error,
    const std::string &beforeInputFolder, const Problems &before,
    const std::function<bool(const std::string &)> &exists)
{
    auto problems = std::make_shared<std::vector<Finding>>();
    const Finding failure = buildErrorFinding(inputFolder, error);
    problems->push_back(failure);
    if (before && beforeInputFolder == inputFolder) {
        for (const Finding &finding : *before) {
            // The file that failed has a new text whose warnings are unknown until it builds.
            if (finding.severity == Finding::Severity::warning && finding.file != failure.file
                && exists(finding.file))
                problems->push_back(finding);
        }
    }
    sortFindings(*problems);
    return problems;
}

} // namespace vyr
