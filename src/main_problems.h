#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system_builder_findings.h"

// What the window's Problems view lists: the errors and warnings of the last development build
// as they stand now, not as the log told them. A failed build writes nothing, so the warnings of
// the build that is still served go on standing beside its error.
namespace vyr {

// The problems of one development build, shared between the loop and the window unchanged.
using Problems = std::shared_ptr<const std::vector<Finding>>;

// The problems after a build of `inputFolder` that failed with `error`: its error, and the
// warnings among `before` (the problems of the build before, of `before`'s input folder) that
// still apply. A warning about the file that failed, or about a file that `exists` no longer
// finds, is gone; none is kept from another input folder. Sorted by path, line and column.
Problems problemsAfterFailure(const std::string &inputFolder, const std::string &error,
    const std::string &beforeInputFolder, const Problems &before,
    const std::function<bool(const std::string &)> &exists);

} // namespace vyr
