#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, address and undefined-behaviour sanitizers) in
# build/fuzz and runs each in turn for SECONDS (default 600) on a copy of its seed corpus.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     TARGET: conditional host json json_fast phone_text
#                                             request_path snake_case
#                                             (default all)
# Prints each target's execs and findings; a finding's input is kept in
# build/fuzz/run/TARGET/findings/. Exits 1 when anything was found. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(conditional host json json_fast phone_text request_path snake_case)
fi

scripts/install-deps.sh fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVYR_BUILD_FUZZERS=ON -DVYR_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz --target "${targets[@]/#/fuzz_}"

found=0
summary=()
for target in "${targets[@]}"; do
  run="build/fuzz/run/$target"
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/findings"
  cp fuzz/corpus/"$target"/* "$run/corpus/"
  echo "== fuzz_$target for ${seconds} s"
  set +e
  "build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$run/findings/" "$run/corpus" >"$run/log" 2>&1
  status=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/log")
  findings=$(find "$run/findings" -type f | wc -l)
  line="fuzz_$target: ${execs:-?} execs, ${rate:-?} exec/s, corpus $(find "$run/corpus" -type f | wc -l) files"
  line+=" (seed $(find fuzz/corpus/"$target" -type f | wc -l)), exit $status, findings $findings"
  summary+=("$line")
  echo "$line"
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    found=1
    grep -E -A12 '^(==[0-9]+==ERROR|property failed|SUMMARY)' "$run/log" | head -40 || true
    find "$run/findings" -type f
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$found"
