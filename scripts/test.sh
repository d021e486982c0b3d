#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then once more with the
# portable POSIX paths compiled in place of the Linux-only calls.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset ci
cmake --workflow --preset ci-portable
