#include "vyrkeep_commands.h"

namespace vyr::cli {

int runBuildCommand(const QStringList &arguments)
{
    (void)arguments;
    return usageError(QStringLiteral("not available yet"), QString());
}

} // namespace vyr::cli
