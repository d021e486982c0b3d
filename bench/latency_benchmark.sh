#!/usr/bin/env bash
# Rebuild latency of `vyrkeep dev` on a small and a large generated corpus; needs port 9090 free.
# Usage: bench/latency_benchmark.sh [--trials N] [--large SYSTEMSxRESOURCES]
set -euo pipefail
cd "$(dirname "$0")/.."
# Brings its own tools (python3).
scripts/install-deps.sh bench
cmake --build --preset dev --target vyrkeep >/dev/null
exec python3 bench/latency_benchmark.py "$@"
