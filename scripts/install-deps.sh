#!/usr/bin/env bash
# Installs the Debian 12 packages of the named groups that are not there yet.
#   scripts/install-deps.sh              build and test (what scripts/test.sh and scripts/run.sh need)
#   scripts/install-deps.sh screenshot   plus a headless X server and the image tools
#   scripts/install-deps.sh bench        plus the load generator, the reference server and timers
#   scripts/install-deps.sh fuzz         plus clang 14 and its libFuzzer and sanitizer runtimes
#   scripts/install-deps.sh ci           plus what the passes of .ci/run add (python3 for the
#                                        corpus and the development loop)
# Idempotent: packages already present are skipped, and `apt-get update` runs only when
# something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build clang-format pkg-config lld
  # libraries
  qt6-base-dev qt6-base-dev-tools libqt6svg6 qt6-svg-dev qt6-qpa-plugins
  zlib1g-dev nlohmann-json3-dev libsimdjson-dev libicu-dev libboost1.81-dev
  # the allocator of the command line and the window
  libmimalloc-dev
  # fonts, so the log's emoji markers render
  fonts-noto-color-emoji fonts-dejavu-core
  # the tests validate the documents' JSON Schemas with a real validator
  python3 python3-jsonschema
  # tests: a real caching HTTP client (its ETag store) against the preview server
  curl
  # tests: the real adb server, attaching the tests' fake phone over TCP
  adb
)
for group in "$@"; do
  case "$group" in
    # a headless X server, xwd, a window finder and xwd -> PNG
    screenshot) packages+=(xvfb xauth x11-apps xdotool netpbm) ;;
    # wrk drives the server benchmark against nginx and Python's http.server; GNU time reports
    # peak memory. Installing nginx on Debian also starts it on port 80: the benchmark starts
    # its own instance, so stop that one if it is unwanted. oneTBB is what the build's ordered
    # packing is compared with (bench/ordered_pipeline.cpp).
    bench) packages+=(wrk nginx-light python3 time libtbb-dev) ;;
    # scripts/fuzz.sh: clang with -fsanitize=fuzzer,address,undefined
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    # scripts/ci-pass.sh: the sanitizer runtimes come with build-essential's g++
    ci) packages+=(python3) ;;
    *) echo "unknown group: $group (screenshot, bench, fuzz, ci)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
