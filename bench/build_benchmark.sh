#!/usr/bin/env bash
# Times `vyrkeep build` on a synthetic corpus against the bound (zlib level-6 deflate alone over
# the same bytes, one thread), side by side in one run, and reports the ratios and peak memory.
#
#   bench/build_benchmark.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR defaults to build/release (configure it with `cmake --preset release` and build
# the targets vyrkeep and vyr_deflate_bound). The corpus (20 systems x 500 resources) is made
# once in ${VYR_BENCH_DIR:-/tmp/vyr-bench}.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
rounds=${2:-5}
work=${VYR_BENCH_DIR:-/tmp/vyr-bench}
vyrkeep="$build_dir/src/vyrkeep"
bound="$build_dir/bench/vyr_deflate_bound"

if [ ! -f "$work/corpus/.complete" ]; then
  rm -rf "$work/corpus"
  python3 bench/generate_corpus.py "$work/corpus" 20 500
  touch "$work/corpus/.complete"
fi
out="$work/out"
rm -rf "$out"
"$vyrkeep" build "$work/corpus" "$out" >/dev/null # warm the caches and the output tree

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.4f}')" "$1" "$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

single=() parallel=() bounds=()
for ((i = 0; i < rounds; i++)); do
  start=$(now); taskset -c 0 "$vyrkeep" build "$work/corpus" "$out" >/dev/null; end=$(now)
  single+=("$(elapsed "$start" "$end")")
  bounds+=("$(taskset -c 0 "$bound" "$out" | cut -d' ' -f1)")
  start=$(now); "$vyrkeep" build "$work/corpus" "$out" >/dev/null; end=$(now)
  parallel+=("$(elapsed "$start" "$end")")
done

read -r _ members raw compressed < <("$bound" "$out")
b=$(median "${bounds[@]}"); s=$(median "${single[@]}"); p=$(median "${parallel[@]}")
peak_kb=$( { /usr/bin/time -v "$vyrkeep" build "$work/corpus" "$out" >/dev/null; } 2>&1 \
  | awk -F': ' '/Maximum resident set size/ {print $2}')
largest=$(find "$out" -name resources.vyr.gzip -printf '%s\n' | sort -n | tail -1)
largest_tar=$(python3 -c "import gzip,sys; print(max(len(gzip.open(p).read()) for p in sys.argv[1:]))" \
  $(find "$out" -name resources.vyr.gzip))

echo "corpus: $(find "$work/corpus" -name '*.json' | wc -l) documents, $members compressed members, $raw bytes in, $compressed bytes out"
echo "cores: $(nproc), rounds: $rounds (medians)"
printf 'bound (deflate alone, 1 core): %8.3f s\n' "$b"
printf 'build, 1 core (taskset -c 0):  %8.3f s   ratio %.2f\n' "$s" "$(python3 -c "print($s / $b)")"
printf 'build, all cores:              %8.3f s   ratio %.2f\n' "$p" "$(python3 -c "print($p / $b)")"
echo "peak memory (all cores): $((peak_kb / 1024)) MiB; largest archive $((largest / 1024)) KiB (tar $((largest_tar / 1024)) KiB)"
