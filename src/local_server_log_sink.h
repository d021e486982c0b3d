#pragma once

#include <functional>
#include <string>

namespace vyr {

// Where the preview server sends the lines meant for the author's log (the window's log, the
// terminal of `vyrkeep dev` and `vyrkeep serve`): one line of text per call, from any thread.
using LogSink = std::function<void(const std::string &line)>;

} // namespace vyr
