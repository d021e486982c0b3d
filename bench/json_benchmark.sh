#!/usr/bin/env bash
# The build's re-indenter against nlohmann's parse and indented writer, over every document of
# the 20 x 500 corpus, on one thread, for one or several builds side by side in one run.
#
#   bench/json_benchmark.sh [BUILD_DIR...]      (default build/release; RUNS=5, ROUNDS=5)
#
# Each BUILD_DIR needs the target vyr_json_benchmark (`cmake --preset release`). Every run starts
# each binary in turn, alternating; each binary times ROUNDS rounds of both readers and prints
# their medians. Compare ratios, not seconds: the baseline (nlohmann parse + the indented writer)
# is the same code in every build, so new.ratio / base.ratio is how much faster the re-indenter
# became. The corpus comes from generate_corpus.py, made once in ${VYR_BENCH_DIR:-/tmp/vyr-limit}.
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(build/release)
runs=${RUNS:-5}
rounds=${ROUNDS:-5}
work=${VYR_BENCH_DIR:-/tmp/vyr-limit}
if [ ! -f "$work/c20x500/.complete" ]; then
  rm -rf "${work:?}/c20x500"
  python3 bench/generate_corpus.py "$work/c20x500" 20 500
  touch "$work/c20x500/.complete"
fi
echo "cores: $(nproc), load before: $(cut -d' ' -f1-3 /proc/loadavg), runs: $runs x $rounds rounds, pinned to CPU 0"
declare -A lines
for ((i = 0; i < runs; i++)); do
  for dir in "${dirs[@]}"; do
    lines[$dir]+="$(taskset -c 0 "$dir/bench/vyr_json_benchmark" "$work/c20x500" "$rounds")"$'\n'
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
printf '%-40s %9s %9s %14s %9s\n' build 'tree' 'reindent' 'tree/reindent' declined
for dir in "${dirs[@]}"; do
  col() { median $(awk -v k="$1" 'NF {print $k}' <<<"${lines[$dir]}"); }
  printf '%-40s %8.4fs %8.4fs %14.2f %9s\n' "$dir" "$(col 2)" "$(col 4)" "$(col 6)" \
    "$(col 10) of $(col 8)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
