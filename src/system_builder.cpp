#include "system_builder.h"

namespace vyr {

BuildSummary generateAllFiles(
    const std::string &inputFolder, const std::string &outputFolder, const BuildOptions &options)
{
    (void)inputFolder;
    (void)outputFolder;
    (void)options;
    throw Error("content build not implemented yet");
}

} // namespace vyr
