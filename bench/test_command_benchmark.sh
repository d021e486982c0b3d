#!/usr/bin/env bash
# Times the README's test command (scripts/test.sh) at two commits side by side: a fresh clone of
# each, built and tested from nothing at the same time, then both again after touching one core
# file. Prints wall and CPU time (user + system) of each run and the ratios NEW / BASE.
#
#   bench/test_command_benchmark.sh BASE [NEW]
#
# NEW defaults to HEAD. The clones go to ${VYR_BENCH_DIR:-/tmp/vyr-bench}/test-command. Each run is
# held to two cores of its own (taskset), as on a two-core machine, when the machine has at least
# four; on a smaller one the two share what there is, and only the ratios mean anything. The
# packages must be installed already (scripts/install-deps.sh), so that neither run pays for them.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x /usr/bin/time ] || {
  echo "needs GNU time: scripts/install-deps.sh bench" >&2
  exit 2
}
[ $# -ge 1 ] || {
  echo "usage: bench/test_command_benchmark.sh BASE [NEW]" >&2
  exit 2
}
base=$(git rev-parse --verify "$1^{commit}")
new=$(git rev-parse --verify "${2:-HEAD}^{commit}")
work=${VYR_BENCH_DIR:-/tmp/vyr-bench}/test-command
touched=src/system_builder_pack.cpp

rm -rf "$work"
mkdir -p "$work"
git clone -q --no-checkout . "$work/base"
git clone -q --no-checkout . "$work/new"
git -C "$work/base" checkout -q "$base"
git -C "$work/new" checkout -q "$new"

pin_base=() pin_new=()
if [ "$(nproc)" -ge 4 ] && command -v taskset >/dev/null; then
  pin_base=(taskset -c 0,1)
  pin_new=(taskset -c 2,3)
fi

# Runs the test command in clone $1 (pinned by the rest), fresh then touched; writes
# "fresh_wall fresh_cpu rerun_wall rerun_cpu" to $1/times.
measure() {
  local clone=$1
  shift
  local line
  for run in fresh rerun; do
    [ "$run" = rerun ] && touch "$clone/$touched"
    if ! /usr/bin/time -f "%e %U %S" -o "$clone/time.$run" "$@" "$clone/scripts/test.sh" \
      >"$clone/log.$run" 2>&1; then
      echo "the test command failed in $clone (see $clone/log.$run)" >&2
      return 1
    fi
    line+=$(awk '{printf "%s %.1f ", $1, $2 + $3}' "$clone/time.$run")
  done
  echo "$line" >"$clone/times"
}

measure "$work/base" "${pin_base[@]}" &
base_job=$!
measure "$work/new" "${pin_new[@]}" &
new_job=$!
status=0
wait "$base_job" || status=1
wait "$new_job" || status=1
[ "$status" -eq 0 ] || exit 1

read -r bfw bfc brw brc <"$work/base/times"
read -r nfw nfc nrw nrc <"$work/new/times"
row() { awk -v n="$1" -v b="$2" -v w="$3" 'BEGIN {printf "%-28s %9.1f s %9.1f s %9.3f\n", n, b, w, w / b}'; }
printf '%-28s %11s %11s %9s\n' "" "base" "new" "new/base"
row "fresh: wall" "$bfw" "$nfw"
row "fresh: CPU (user + system)" "$bfc" "$nfc"
row "touched: wall" "$brw" "$nrw"
row "touched: CPU" "$brc" "$nrc"
echo "touched: again after touching $touched"
echo "base $base, new $new; logs in $work/{base,new}/log.{fresh,rerun}"
