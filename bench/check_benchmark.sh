#!/usr/bin/env bash
# Times `vyrkeep check` against a full `vyrkeep build` of the same corpus, the two alternating in
# one run, and prints the medians and their ratio.
#
#   bench/check_benchmark.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR defaults to build/release (`cmake --preset release` and build the target vyrkeep).
# The corpus (20 systems x 500 resources, 2-5 KB each) is the one of build_benchmark.sh, made
# once in ${VYR_BENCH_DIR:-/tmp/vyr-bench}. Each round runs, in turn, a build into an empty
# folder and a check of the same input (the order swapping from round to round), both on every
# core; wall and CPU time (user + system) are reported.
set -euo pipefail
cd "$(dirname "$0")/.."
# Needs python3 (the corpus) and GNU time; `scripts/install-deps.sh bench` installs both.
command -v python3 >/dev/null && [ -x /usr/bin/time ] || {
  echo "needs python3 and GNU time: scripts/install-deps.sh bench" >&2
  exit 2
}
build_dir=${1:-build/release}
rounds=${2:-5}
work=${VYR_BENCH_DIR:-/tmp/vyr-bench}
vyrkeep="$(pwd)/$build_dir/src/vyrkeep"

if [ ! -f "$work/corpus/.complete" ]; then
  rm -rf "$work/corpus"
  python3 bench/generate_corpus.py "$work/corpus" 20 500
  touch "$work/corpus/.complete"
fi
# Warms the caches; a check that finds anything to say would not be comparable.
"$vyrkeep" build "$work/corpus" "$work/fresh" >/dev/null
"$vyrkeep" check --strict "$work/corpus" >/dev/null 2>&1 || {
  echo "the corpus does not check cleanly" >&2
  exit 1
}

# Prints "wall cpu" of the command.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" >/dev/null 2>&1
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$work/time.txt"
}
build() { rm -rf "$work/fresh"; timed "$vyrkeep" build "$work/corpus" "$work/fresh"; }
check() { timed "$vyrkeep" check "$work/corpus"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

build_wall=() build_cpu=() check_wall=() check_cpu=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then
    read -r w c < <(build); build_wall+=("$w"); build_cpu+=("$c")
    read -r w c < <(check); check_wall+=("$w"); check_cpu+=("$c")
  else
    read -r w c < <(check); check_wall+=("$w"); check_cpu+=("$c")
    read -r w c < <(build); build_wall+=("$w"); build_cpu+=("$c")
  fi
  echo "round $((i + 1)): build ${build_wall[-1]} s wall ${build_cpu[-1]} s CPU," \
    "check ${check_wall[-1]} s wall ${check_cpu[-1]} s CPU"
done
rm -rf "$work/fresh"

bw=$(median "${build_wall[@]}"); bc=$(median "${build_cpu[@]}")
cw=$(median "${check_wall[@]}"); cc=$(median "${check_cpu[@]}")
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
printf '%-8s %7s %7s\n' "" wall CPU
printf '%-8s %7.2f %7.2f\n' build "$bw" "$bc"
printf '%-8s %7.2f %7.2f\n' check "$cw" "$cc"
printf '%-8s %7s %7s\n' "check/build" "$(ratio "$cw" "$bw")" "$(ratio "$cc" "$bc")"
