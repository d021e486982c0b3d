#include "test_support.h"

namespace vyr::test {

void writeTextFile(const std::string &path, const std::string &content)
{
    writeFileAtomically(path, content);
}

} // namespace vyr::test
