#!/usr/bin/env bash
# Times `vyrkeep build` on a synthetic corpus against the bound (zlib level-6 deflate alone over
# the same bytes, on one thread), side by side in one run, and reports ratios and peak memory.
#
#   bench/build_benchmark.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR defaults to build/release (`cmake --preset release` and build the targets vyrkeep
# and vyr_deflate_bound). The corpus (20 systems x 500 resources, 2-5 KB each) is made once in
# ${VYR_BENCH_DIR:-/tmp/vyr-bench}. Each round times, in turn: the bound; a build into an empty
# folder pinned to one core; the same on all cores; a rebuild over the previous output on all
# cores. Wall time and CPU time (user + system) are both reported: on a shared machine the CPU
# ratio is the steadier one, and wall time also shows the file system's share.
set -euo pipefail
cd "$(dirname "$0")/.."
# Brings its own tools: python3 (the corpus) and GNU time (peak memory).
scripts/install-deps.sh bench
build_dir=${1:-build/release}
rounds=${2:-5}
work=${VYR_BENCH_DIR:-/tmp/vyr-bench}
vyrkeep="$(pwd)/$build_dir/src/vyrkeep"
bound="$(pwd)/$build_dir/bench/vyr_deflate_bound"

if [ ! -f "$work/corpus/.complete" ]; then
  rm -rf "$work/corpus"
  python3 bench/generate_corpus.py "$work/corpus" 20 500
  touch "$work/corpus/.complete"
fi
out="$work/out"
rm -rf "$out"
"$vyrkeep" build "$work/corpus" "$out" >/dev/null # warm the caches; the bound reads this tree

# Runs a build into $1 (emptied first unless $3 is "keep"), pinned with taskset when $2 is set;
# prints "wall cpu".
timed_build() {
  [ "${3:-}" = keep ] || rm -rf "$1"
  local pin=()
  [ -n "$2" ] && pin=(taskset -c "$2")
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "${pin[@]}" "$vyrkeep" build "$work/corpus" "$1" >/dev/null
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$work/time.txt"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

bound_wall=() bound_cpu=() one_wall=() one_cpu=() all_wall=() all_cpu=() re_wall=() re_cpu=()
for ((i = 0; i < rounds; i++)); do
  read -r w c _ < <(taskset -c 0 "$bound" "$out"); bound_wall+=("$w"); bound_cpu+=("$c")
  read -r w c < <(timed_build "$work/fresh" 0); one_wall+=("$w"); one_cpu+=("$c")
  read -r w c < <(timed_build "$work/fresh" ""); all_wall+=("$w"); all_cpu+=("$c")
  read -r w c < <(timed_build "$out" "" keep); re_wall+=("$w"); re_cpu+=("$c")
done

read -r _ _ members raw compressed < <("$bound" "$out")
bw=$(median "${bound_wall[@]}"); bc=$(median "${bound_cpu[@]}")
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
row() { printf '%-44s %7.2f s %7.2f s   %5s %5s\n' "$1" "$2" "$3" "$(ratio "$2" "$bw")" "$(ratio "$3" "$bc")"; }

rm -rf "$work/fresh"
peak_kb=$( { /usr/bin/time -v "$vyrkeep" build "$work/corpus" "$work/fresh" >/dev/null; } 2>&1 \
  | awk -F': ' '/Maximum resident set size/ {print $2}')
rm -rf "$work/fresh"
peak_one_kb=$( { /usr/bin/time -v taskset -c 0 "$vyrkeep" build "$work/corpus" "$work/fresh" >/dev/null; } 2>&1 \
  | awk -F': ' '/Maximum resident set size/ {print $2}')
mkdir -p "$work/empty-input"
rm -rf "$work/empty-output"
base_kb=$( { /usr/bin/time -v "$vyrkeep" build "$work/empty-input" "$work/empty-output" >/dev/null; } 2>&1 \
  | awk -F': ' '/Maximum resident set size/ {print $2}')
largest=$(find "$out" -name resources.vyr.gzip -printf '%s\n' | sort -n | tail -1)
largest_tar=$(python3 -c "import gzip,sys; print(max(len(gzip.open(p).read()) for p in sys.argv[1:]))" \
  $(find "$out" -name resources.vyr.gzip))

echo "corpus: $(find "$work/corpus" -name '*.json' | wc -l) documents; $members members compressed, $raw bytes in, $compressed bytes out"
echo "cores: $(nproc), load before: $(cut -d' ' -f1-3 /proc/loadavg), rounds: $rounds (medians)"
printf '%-44s %9s %9s   %5s %5s\n' "" "wall" "cpu" "wall/" "cpu/"
printf '%-44s %7.2f s %7.2f s\n' "bound: deflate alone, 1 core" "$bw" "$bc"
row "build into an empty folder, 1 core" "$(median "${one_wall[@]}")" "$(median "${one_cpu[@]}")"
row "build into an empty folder, all cores" "$(median "${all_wall[@]}")" "$(median "${all_cpu[@]}")"
row "rebuild over the last output, all cores" "$(median "${re_wall[@]}")" "$(median "${re_cpu[@]}")"
echo "peak memory: $((peak_kb / 1024)) MiB on all cores, $((peak_one_kb / 1024)) MiB on 1 core; building an empty input takes $((base_kb / 1024)) MiB"
echo "largest archive $((largest / 1024)) KiB (its tar $((largest_tar / 1024)) KiB)"
