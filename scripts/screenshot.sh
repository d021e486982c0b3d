#!/usr/bin/env bash
# Takes docs/screenshot.png: the real window on a headless X server, with the bundled example as
# its restored input folder, after a press of "Build Now".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh screenshot
cmake --preset dev >/dev/null
cmake --build --preset dev --target vyrkeep vyrkeep-dev-tool

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Settings and the dev output folder live in a throw-away application-support folder.
export XDG_DATA_HOME=$work/data
support=$XDG_DATA_HOME/vyrkeep-dev-tool
mkdir -p "$support"
build/dev/src/vyrkeep build examples/content "$support/dev_output" >/dev/null
printf '{"inputFolder":"%s","outputFolder":null}' "$root/examples/content" \
  >"$support/.vyr_dev_config.json"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

QT_QPA_PLATFORM=xcb build/dev/src/vyrkeep-dev-tool >"$work/app.log" 2>&1 &
pids+=($!)
window=""
for _ in $(seq 100); do
  window=$(xdotool search --name '^Vyrkeep Dev Tool' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the window did not appear" >&2; cat "$work/app.log" >&2; exit 1; }
sleep 1

# "Build Now" is the first button of the third row of the fixed layout.
touch "$work/pressed"
xdotool mousemove --window "$window" 56 182 click 1
for _ in $(seq 200); do
  [ "$support/dev_output/systems.json" -nt "$work/pressed" ] && break
  sleep 0.1
done
[ "$support/dev_output/systems.json" -nt "$work/pressed" ] \
  || { echo "no build after Build Now" >&2; cat "$work/app.log" >&2; exit 1; }
sleep 1

mkdir -p docs
xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmtopng >docs/screenshot.png
echo "Wrote docs/screenshot.png"
