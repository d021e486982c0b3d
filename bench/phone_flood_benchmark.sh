#!/usr/bin/env bash
# Save -> served time of `vyrkeep dev --app-log` on the 20 x 500 corpus with the fake phone quiet
# and logging 10 000 lines a second, side by side in one run, and the growth of its memory.
# Usage: bench/phone_flood_benchmark.sh [--rounds N] [--trials N] [--rate LINES_PER_SECOND]
#                                       [--large SYSTEMSxRESOURCES]
# Uses the build in ${VYR_BUILD_DIR:-build/release} (`cmake --preset release` first) and Debian's
# adb (installed by scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
build_dir=${VYR_BUILD_DIR:-build/release}
cmake --build "$build_dir" --target vyrkeep >/dev/null
exec python3 bench/phone_flood_benchmark.py --cli "$build_dir/src/vyrkeep" "$@"
