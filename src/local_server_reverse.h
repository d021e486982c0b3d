#pragma once

#include <string>

#include "local_server.h"

// The port reversal that lets an Android device attached through adb reach the preview server
// on its own port 9090. Setting it up needs administrator rights (a password prompt), so it is
// tried once directly and once more through the shell runner; removing it is best effort.
namespace vyr {

// The first existing SDK folder among ANDROID_SDK_ROOT, ANDROID_HOME and
// HOME/Library/Android/sdk, followed by platform-tools/adb; else the bare name "adb".
std::string findAdbPath();

// Repeated separators collapsed, "." dropped, ".." resolved, no trailing separator.
std::string lexicallyNormalPath(const std::string &path);

// Throws Error when the second attempt fails; the first attempt's failure reaches `sink`.
void setupAdbReverse(const LogSink &sink);

// Never throws.
void teardownAdbReverse(int port);

} // namespace vyr
