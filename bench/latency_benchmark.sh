#!/usr/bin/env bash
# Rebuild latency, burst behaviour, stop time and peak memory of `vyrkeep dev` on a small and a
# large generated corpus, side by side with a full `vyrkeep build` of the same corpus.
# Usage: bench/latency_benchmark.sh [--trials N] [--bursts N] [--large SYSTEMSxRESOURCES] [--port N]
#                                   [--stop-rounds N]
# Uses the release build in ${VYR_BUILD_DIR:-build/release} (`cmake --preset release` first).
set -euo pipefail
cd "$(dirname "$0")/.."
# Brings its own tools (python3).
scripts/install-deps.sh bench
build_dir=${VYR_BUILD_DIR:-build/release}
cmake --build "$build_dir" --target vyrkeep >/dev/null
exec python3 bench/latency_benchmark.py --cli "$build_dir/src/vyrkeep" "$@"
