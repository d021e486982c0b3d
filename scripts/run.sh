#!/usr/bin/env bash
# Installs what is missing, builds the tool and builds the bundled example with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target vyrkeep
output="${1:-$PWD/build/example_output}"
build/dev/src/vyrkeep build examples/content "$output"
echo "Output written to $output"
