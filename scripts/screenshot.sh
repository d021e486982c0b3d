#!/usr/bin/env bash
# Takes docs/screenshot.png: the real window on a headless X server, with the bundled example
# copied to ~/game-content as its restored input folder, after a press of "Build Now" and one of
# "Start Server" with a phone attached (the tests' fake phone, a Pixel 7 whose app fetches and
# logs, attached to an adb server of the picture's own). The picture is the window's own
# rendering (tests/window_screenshot.cpp), taken once the device line names the app, with the
# Phone log tab shown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh screenshot
cmake --preset dev >/dev/null
cmake --build --preset dev --target vyrkeep vyr_window_screenshot

content="$HOME/game-content"
if [ -e "$content" ]; then
  echo "$content exists; move it away first (the picture shows the example copied there)" >&2
  exit 1
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work" "$content"
}
trap cleanup EXIT
cp -r examples/content "$content"

# Settings and the dev output folder live in a throw-away application-support folder.
export XDG_DATA_HOME=$work/data
support=$XDG_DATA_HOME/vyrkeep-dev-tool
mkdir -p "$support"
printf '{"inputFolder":"%s","outputFolder":null}' "$content" >"$support/.vyr_dev_config.json"

# The phone is the tests' fake phone, attached to Debian's adb (installed by install-deps.sh),
# which the picture's program starts on a port of its own and ends.

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

mkdir -p docs
QT_QPA_PLATFORM=xcb build/dev/tests/vyr_window_screenshot docs/screenshot.png
echo "Wrote docs/screenshot.png"
