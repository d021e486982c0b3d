#!/usr/bin/env bash
# Times two builds of the tool side by side in one run, alternating round by round, so that a
# shared machine's load falls on both alike: full `vyrkeep build`s of the 20 x 500 corpus (into
# an empty folder on one core and on all cores, and over the previous output), and one edit in
# the 1 x 20 000 system with the in-process incremental benchmark. Prints medians and the ratio
# of the second build to the first.
#
#   bench/side_by_side_build.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [ROUNDS]
#
# Each BUILD_DIR is a release build (`cmake --preset release`, targets vyrkeep and
# vyr_incremental_build), for example one of an older commit in a copy of the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
before=$1 after=$2 rounds=${3:-5}
work=${VYR_BENCH_DIR:-/tmp/vyr-bench}
if [ ! -f "$work/corpus/.complete" ]; then
  rm -rf "$work/corpus"
  python3 bench/generate_corpus.py "$work/corpus" 20 500
  touch "$work/corpus/.complete"
fi

# Prints "wall cpu" of one build of $1 into $2 (emptied first unless $4 is "keep"), pinned to
# CPU $3 when it is set.
timed_build() {
  [ "${4:-}" = keep ] || rm -rf "$2"
  local pin=()
  [ -n "$3" ] && pin=(taskset -c "$3")
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "${pin[@]}" "$1/src/vyrkeep" build "$work/corpus" "$2" >/dev/null
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$work/time.txt"
}
# The incremental benchmark's median for one edit in the 1 x 20 000 system.
one_edit() {
  "$1/bench/vyr_incremental_build" 1 20000 1 9 | awk '/incremental build median/ {print $4}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A results
for ((i = 0; i < rounds; i++)); do
  for side in before after; do
    dir=${!side}
    read -r w c < <(timed_build "$dir" "$work/fresh-$side" 0); results[$side,one_wall]+=" $w"; results[$side,one_cpu]+=" $c"
    read -r w c < <(timed_build "$dir" "$work/fresh-$side" ""); results[$side,all_wall]+=" $w"; results[$side,all_cpu]+=" $c"
    read -r w c < <(timed_build "$dir" "$work/fresh-$side" "" keep); results[$side,re_wall]+=" $w"; results[$side,re_cpu]+=" $c"
    results[$side,edit]+=" $(one_edit "$dir")"
  done
done
rm -rf "$work"/fresh-before "$work"/fresh-after

echo "cores: $(nproc), load after: $(cut -d' ' -f1-3 /proc/loadavg), rounds: $rounds (medians)"
printf '%-46s %10s %10s %7s\n' "" before after "after/before"
for key in one_wall one_cpu all_wall all_cpu re_wall re_cpu edit; do
  # shellcheck disable=SC2086
  b=$(median ${results[before,$key]}) a=$(median ${results[after,$key]})
  case $key in
    one_*) label="build into an empty folder, 1 core";;
    all_*) label="build into an empty folder, all cores";;
    re_*) label="rebuild over the last output, all cores";;
    edit) label="one edit in 1 x 20000 (ms, in process)";;
  esac
  case $key in *_wall) label="$label, wall s";; *_cpu) label="$label, CPU s";; esac
  printf '%-46s %10s %10s %7s\n' "$label" "$b" "$a" "$(python3 -c "print(f'{$a / $b:.3f}')")"
done
