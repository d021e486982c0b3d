#pragma once

// The desktop window over the home page controller.
namespace vyr { } // namespace vyr
