#!/usr/bin/env bash
# What revalidation saves a client after a one-document edit of the 20 x 500 corpus (downloading
# everything again against revalidating everything), and the server's throughput with 64 idle
# build event clients against none.
# Usage: bench/revalidation_benchmark.sh [--rounds N] [--systems N] [--resources N] [--wrk-seconds N]
# Uses the build in ${VYR_BUILD_DIR:-build/release} (`cmake --preset release` first).
set -euo pipefail
cd "$(dirname "$0")/.."
# Brings its own tools (wrk, python3); curl comes with the test packages.
scripts/install-deps.sh bench
build_dir=${VYR_BUILD_DIR:-build/release}
cmake --build "$build_dir" --target vyrkeep >/dev/null
exec python3 bench/revalidation_benchmark.py --cli "$build_dir/src/vyrkeep" "$@"
