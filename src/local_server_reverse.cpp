#include "local_server_reverse.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform.h"
#include "platform_process.h"

namespace vyr {

namespace {

std::optional<std::string> environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bool isFolder(const std::string &path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

std::string reverseCommand(const std::string &adbPath)
{
    // Always quoted: even a harmless-looking first word such as "sdk=1/platform-tools/adb" would
    // be read by the shell as a variable assignment.
    return singleQuoteShellWord(adbPath) + " reverse tcp:9090 tcp:9090";
}

} // namespace

std::string findAdbPath()
{
    const std::optional<std::string> home = environmentValue("HOME");
    std::vector<std::optional<std::string>> candidates { environmentValue("ANDROID_SDK_ROOT"),
        environmentValue("ANDROID_HOME") };
    if (home)
        candidates.push_back(joinPath(joinPath(joinPath(*home, "Library"), "Android"), "sdk"));
    for (const std::optional<std::string> &candidate : candidates) {
        if (candidate && isFolder(*candidate))
            return joinPath(joinPath(*candidate, "platform-tools"), "adb");
    }
    return "adb";
}

std::string lexicallyNormalPath(const std::string &path)
{
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

void setupAdbReverse(const LogSink &sink)
{
    const std::string adbPath = findAdbPath();
    printConsoleLine("🔍 Using adb at: " + adbPath);
    const ElevationHost host = currentElevationHost();

    const std::vector<std::string> first = elevatedCommand(reverseCommand(adbPath), host);
    try {
        const ProcessResult result
            = runProcess(first.front(), std::vector<std::string>(first.begin() + 1, first.end()));
        if (result.exitCode == 0) {
            printConsoleLine("🔄 adb reverse tcp:9090 → tcp:9090 set up");
            return;
        }
        if (sink)
            sink("⚠️ adb reverse failed: " + result.standardError);
    } catch (const Error &error) {
        if (sink)
            sink(std::string("⚠️ adb reverse failed: ") + error.what());
    }

    const std::vector<std::string> second
        = elevatedCommand(reverseCommand(lexicallyNormalPath(adbPath)), host);
    shellRunner().run(joinShellWords(second));
    printConsoleLine("🔄 adb reverse attempted with elevation");
}

void teardownAdbReverse(int port)
{
    try {
        const std::string command = singleQuoteShellWord("adb") + " "
            + singleQuoteShellWord("reverse") + " " + singleQuoteShellWord("--remove") + " "
            + singleQuoteShellWord("tcp:" + std::to_string(port));
        const ProcessResult result = runProcess("/bin/sh", { "-c", command });
        if (result.exitCode == 0)
            printConsoleLine("🛑 adb reverse tcp:" + std::to_string(port) + " removed");
    } catch (...) {
        // Removal is best effort: a missing shell or adb changes nothing for the caller.
    }
}

} // namespace vyr
