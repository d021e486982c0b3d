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

QString errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Error &error) {
        return QString::fromUtf8(error.what());
    }
    return noError;
}

} // namespace vyr::test
