#pragma once

// How the content build tells its documents among a folder's entries and reads them, shared by
// the build and by `vyrkeep check`, so that both call the same things errors: what fails a build
// fails a check.

#include <string>
#include <vector>

#include "platform.h"
#include "system_builder_reuse.h"

namespace vyr {

// Whether the item at `path` directly in a resources folder is a resource document.
bool isResourceDocument(const std::string &path, EntryKind kind);

// A resource document read as the build reads it: its resource file name, entry and fallbacks,
// its indented text appended to `indented`; nothing packed. Throws the build's errors.
DocumentRecord readResourceDocument(
    const std::string &path, const std::string &text, std::string &indented);

// A system document read as the build reads it: the members of its system entry, its indented
// text in `indented`; nothing packed.
DocumentRecord readSystemDocument(
    const std::string &path, const std::string &text, std::string &indented);
// The error of a system document that is no object, once it has been packed.
void requireSystemObject(const DocumentRecord &document, const std::string &path);

// The resource catalogue's text for the documents at `paths` read into `records`.
std::string resourceCatalogueText(const std::vector<std::shared_ptr<const DocumentRecord>> &records,
    const std::vector<std::string> &paths, const Clock &clock);

} // namespace vyr
