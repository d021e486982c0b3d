#!/usr/bin/env bash
# A full build against the limit of the machine at hand, on 2 cores and on all cores, for the two
# large corpora (20 systems x 500 documents, 1 x 20 000), side by side in one run.
#
#   bench/limit_benchmark.sh [BUILD_DIR...]      (default build/release; ROUNDS=5)
#
# For c cores the limit is L(c) = max((B + W) / c, A), where (vyr_limit_floor, bench/limit_floor.cpp)
#   B  CPU seconds of zlib level-6 raw deflate alone over every payload the build compresses
#      (each packed document's text, each archive's tar),
#   A  the longest single deflate (the biggest tar), which no number of cores shortens,
#   W  CPU seconds of a file-writing floor: the input files read once, as many files as the build
#      writes, of the same sizes in the same folders, each written under a temporary name and
#      renamed, on c threads or one, whichever costs less.
# Each round builds each corpus with `vyrkeep build` into an empty folder, pinned to two cores
# (`taskset -c 0,1`) and on all cores, and measures B, A and W right after each build, under the
# same pinning (W on 2 threads, and on as many as there are cores). The ratio wall / L is taken
# per round and the median is printed, so that the load of a shared machine cancels out as far as
# it can. With several build folders (say main's and a branch's), every round runs each in turn,
# alternating. Each BUILD_DIR needs the targets vyrkeep and vyr_limit_floor (`cmake --preset
# release`).
# The corpora come from generate_corpus.py and are made once in ${VYR_BENCH_DIR:-/tmp/vyr-limit}.
# TWO_CPUS (default 0,1) names the two CPUs of the two-core rounds: on a shared machine, where
# someone else may be pinned to CPUs 0 and 1, two others (and a VYR_BENCH_DIR of one's own).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(build/release)
rounds=${ROUNDS:-5}
work=${VYR_BENCH_DIR:-/tmp/vyr-limit}
cores=$(nproc)
two_cpus=${TWO_CPUS:-0,1}
mkdir -p "$work"

corpus() { # NAME SYSTEMS RESOURCES
  if [ ! -f "$work/$1/.complete" ]; then
    rm -rf "${work:?}/$1"
    python3 bench/generate_corpus.py "$work/$1" "$2" "$3"
    touch "$work/$1/.complete"
  fi
}
corpus c20x500 20 500
corpus c1x20000 1 20000

# One round of one corpus on CPUS (a taskset list) with C cores: the build into an empty folder,
# then the floor over what it built. Prints "wall cpu peakKiB B A W".
round() { # BUILD_DIR NAME CPUS C
  local vyrkeep="$1/src/vyrkeep" floor="$1/bench/vyr_limit_floor"
  shift
  local out="$work/out-$1" pin=(taskset -c "$2")
  rm -rf "$out"
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S %M" -o "$work/time.txt" "${pin[@]}" \
    "$vyrkeep" build "$work/$1" "$out" >/dev/null
  local end=$EPOCHREALTIME
  local floor_line
  floor_line=$("${pin[@]}" "$floor" "$work/$1" "$out" "$work/scratch" "$3")
  read -r b a w _ <<<"$floor_line"
  awk -v wall="$(awk -v s="$start" -v e="$end" 'BEGIN {print e - s}')" -v b="$b" -v a="$a" \
    -v w="$w" '{printf "%.4f %.3f %s %s %s %s\n", wall, $1 + $2, $3, b, a, w}' "$work/time.txt"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

all_cpus="0-$((cores - 1))"
echo "cores: $cores (two-core rounds on CPUs $two_cpus), load before: $(cut -d' ' -f1-3 /proc/loadavg), rounds: $rounds (medians)"
declare -A results
for ((i = 0; i < rounds; i++)); do
  for name in c20x500 c1x20000; do
    for c in 2 "$cores"; do
      cpus=$([ "$c" = 2 ] && echo "$two_cpus" || echo "$all_cpus")
      for dir in "${dirs[@]}"; do
        results[$dir:$name:$c]+="$(round "$dir" "$name" "$cpus" "$c")"$'\n'
      done
    done
  done
done
rm -rf "$work"/out-* "$work/scratch"

printf '%-10s %5s %7s %7s %7s %7s %8s %8s %7s %8s  %s\n' \
  corpus cores B A W 'L(c)' 'wall' 'cpu' 'wall/L' 'peak' build
for name in c20x500 c1x20000; do
  for c in 2 "$cores"; do
    for dir in "${dirs[@]}"; do
      # Per round: L = max((B + W) / c, A) and wall / L.
      table=$(awk -v c="$c" 'NF { l = ($4 + $6) / c; if ($5 > l) l = $5;
        printf "%s %s %s %s %s %s %s %s\n", $1, $2, $3, $4, $5, $6, l, $1 / l }' <<<"${results[$dir:$name:$c]}")
      col() { median $(awk -v k="$1" '{print $k}' <<<"$table"); }
      printf '%-10s %5s %6.3fs %6.3fs %6.3fs %6.3fs %7.3fs %7.3fs %7.2f %5d MiB  %s\n' \
        "$name" "$c" "$(col 4)" "$(col 5)" "$(col 6)" "$(col 7)" "$(col 1)" "$(col 2)" "$(col 8)" \
        "$(($(col 3) / 1024))" "$dir"
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
