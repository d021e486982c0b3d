#!/usr/bin/env bash
# Installs what is missing, builds the window, the command line and the tests (build/dev) and
# runs every test. The passes that only CI makes (portable POSIX paths, sanitizers) are
# scripts/ci-pass.sh; .ci/run runs this and them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset ci
