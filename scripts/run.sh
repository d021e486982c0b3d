#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target vyrkeep-dev-tool vyrkeep
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display to open the window on. Without one, build the example with" >&2
  echo "  build/dev/src/vyrkeep build examples/content build/example_output" >&2
  exit 1
fi
exec build/dev/src/vyrkeep-dev-tool
