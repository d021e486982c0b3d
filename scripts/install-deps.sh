#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test, benchmark and run.
# Idempotent: packages already present are skipped, and `apt-get update` runs only when
# something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build clang-format pkg-config
  # libraries
  qt6-base-dev qt6-base-dev-tools libqt6svg6 qt6-svg-dev qt6-qpa-plugins
  zlib1g-dev nlohmann-json3-dev libicu-dev libboost1.81-dev
  # fonts, so the log's emoji markers render
  fonts-noto-color-emoji fonts-dejavu-core
  # tests and the screenshot: a headless X server, xwd, a pointer driver and xwd -> PNG
  xvfb xauth x11-apps xdotool netpbm
  # benchmarks
  wrk nginx-light python3 time
)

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
