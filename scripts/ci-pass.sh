#!/usr/bin/env bash
# One of the passes that only .ci/run makes, each in its own build folder:
#   scripts/ci-pass.sh portable   the core with the portable POSIX paths (VYR_PORTABLE_POSIX) and
#                                 the tests of the files whose code differs there, those labelled
#                                 `portable` (build/portable)
#   scripts/ci-pass.sh asan       address and undefined-behaviour sanitizers over every test
#                                 (build/asan)
#   scripts/ci-pass.sh tsan       thread sanitizer over the tests of the core and the command
#                                 line, and a short `vyrkeep dev` loop (.ci/dev_loop.py, the test
#                                 dev_loop) under it (build/tsan)
# The sanitizers' options are the test presets' (CMakePresets.json), written there only.
# A pass fails when a test fails or when a sanitizer reported anything that
# tests/sanitizers/*.supp does not cover. The sanitizers write their reports to
# build/PASS/sanitizer-report.PID (also those of the programs the tests start), and this script
# prints them.
set -euo pipefail
cd "$(dirname "$0")/.."

pass=${1:-}
case "$pass" in
  portable | asan | tsan) ;;
  *) echo "usage: scripts/ci-pass.sh portable|asan|tsan" >&2; exit 2 ;;
esac

scripts/install-deps.sh ci
cmake --preset "$pass" >/dev/null
cmake --build --preset "$pass"

reports="build/$pass/sanitizer-report"
rm -f "$reports".*
status=0
ctest --preset "$pass" || status=1

shopt -s nullglob
found=("$reports".*)
if [ ${#found[@]} -gt 0 ]; then
  echo "== $pass: ${#found[@]} sanitizer report file(s)" >&2
  for report in "${found[@]}"; do
    echo "--- $report" >&2
    head -n 80 "$report" >&2
  done
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "== $pass pass: OK"
else
  echo "== $pass pass: FAILED" >&2
fi
exit "$status"
