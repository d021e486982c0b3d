#pragma once

#include <optional>
#include <string>
#include <vector>

// Which document of the input folder an output file was made from, so that a path the phone's
// app names in its log ("star_drift/resources/gear_e_v_a_suit.vyr", or the URL of it) opens the
// document the author edits. Reads the documents as the build does; no widgets.
namespace vyr {

// One output path found in a line of text, and where it stands there (in bytes).
struct OutputPathInText
{
    size_t start = 0;
    size_t length = 0;
    // Relative to the output folder: "SYSTEM/system.vyr" or "SYSTEM/resources/NAME.vyr".
    std::string path;
};

// Every output path in `text`, also inside a URL of the preview ("http://localhost:9090/…").
std::vector<OutputPathInText> findOutputPaths(const std::string &text);

// The input document the build made `outputPath` from: SYSTEM/system.vyr.json for a packed
// system document; for a resource, the document of SYSTEM/resources whose resource file name is
// NAME (the last one in the folder's order, as the build overwrites). None when there is none.
std::optional<std::string> sourceDocumentOf(
    const std::string &inputFolder, const std::string &outputPath);

} // namespace vyr
