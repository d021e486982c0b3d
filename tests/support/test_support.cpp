#include "test_support.h"

#include <ctime>

#include <QtGlobal>

namespace vyr::test {

void pinLocalTimeZone()
{
    qputenv("TZ", "XST-5:30");
    tzset();
}

void writeTextFile(const std::string &path, const std::string &content)
{
    writeFileAtomically(path, content);
}

} // namespace vyr::test
