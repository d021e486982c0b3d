#!/usr/bin/env bash
# How fast the preview follows the devices, and what it costs while nothing changes: `vyrkeep
# serve` over the stateful fake adb of the tests, following the devices through adb
# track-devices and, side by side, through the poll that stands in where track-devices is unknown.
# Usage: bench/device_benchmark.sh [--rounds N] [--idle-seconds S]
# Uses the release build in ${VYR_BUILD_DIR:-build/release} (`cmake --preset release` first).
set -euo pipefail
cd "$(dirname "$0")/.."
# Brings its own tools (python3).
scripts/install-deps.sh bench
build_dir=${VYR_BUILD_DIR:-build/release}
cmake --build "$build_dir" --target vyrkeep >/dev/null
exec python3 bench/device_benchmark.py --cli "$build_dir/src/vyrkeep" "$@"
