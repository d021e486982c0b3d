#!/usr/bin/env bash
# The content build against its floor (zlib level-6 deflate alone, one thread, over the bytes the
# build had to compress, taken from the output it built), for the three cases of the largest
# systems: one edit in a 1 x 20 000 system through a build session with the input's changes
# reported (as the development loop does), a full build of 20 x 500 and one of 1 x 20 000.
#
#   bench/floor_benchmark.sh [BUILD_DIR...]      (default build/release; ROUNDS=5)
#
# CASES picks cases, for instance CASES="edit:c1x20000" (default: all three). The script does not
# pin: for a two-core figure run it under `taskset -c A,B`, on two CPUs that nothing else holds
# (runs of others pinned to the same CPUs make the medians swing).
#
# With several build folders (say the one of main and the one of a branch), each case runs every
# binary in turn, alternating, in the same run: compare the ratios, not the seconds. Each binary
# is `vyr_floor_benchmark` of bench/CMakeLists.txt. The corpora come from generate_corpus.py and
# are made once in ${VYR_BENCH_DIR:-/tmp/vyr-floor}.
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(build/release)
rounds=${ROUNDS:-5}
work=${VYR_BENCH_DIR:-/tmp/vyr-floor}
corpus() { # NAME SYSTEMS RESOURCES
  if [ ! -f "$work/$1/.complete" ]; then
    rm -rf "${work:?}/$1"
    python3 bench/generate_corpus.py "$work/$1" "$2" "$3"
    touch "$work/$1/.complete"
  fi
}
corpus c1x20000 1 20000
corpus c20x500 20 500
echo "cores: $(nproc), load before: $(cut -d' ' -f1-3 /proc/loadavg), rounds: $rounds"
for case in ${CASES:-edit:c1x20000 full:c20x500 full:c1x20000}; do
  mode=${case%%:*} name=${case#*:}
  for dir in "${dirs[@]}"; do
    echo "== $dir: $mode $name"
    "$dir/bench/vyr_floor_benchmark" "$mode" "$work/$name" "$rounds" | grep -v '^round'
    /usr/bin/time -f "peak memory without the floor's buffers: %M KiB" \
      "$dir/bench/vyr_floor_benchmark" "peak-$mode" "$work/$name" 1 2>&1 | grep '^peak memory without'
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
