#!/bin/sh
# A fake adb that keeps state in the folder $FAKE_ADB_DIR, for the tests (test_fake_adb.cpp) and
# bench/device_benchmark.py, and that behaves as adb 29 does where the tool depends on it:
# - "devices" holds SERIAL<TAB>STATE<TAB>MODEL lines, and optionally a fourth column, the time
#   (ms since the epoch) until which a device just plugged in is listed "offline", as adb lists
#   every new device for a few tens of milliseconds;
# - "reversals" holds "SERIAL<TAB>tcp:9090<TAB>tcp:PORT" lines (a Wi-Fi serial holds blanks); `reverse --list` prints "OWNER tcp:9090
#   tcp:PORT" lines (OWNER "UsbFfs", "(reverse)" or "host-N") and one blank line;
# - errors of `reverse` begin with "adb: error: ", those of `reverse --list` with "error: "; an
#   unauthorized device gives adb's four-line text;
# - the stream of track-devices reads the device file every 20 ms, without starting a program,
#   and runs one only when its text changed (or a device's offline time runs out); like
#   adb 29 it does not announce a change from "offline" to "unauthorized"; with a file
#   "repeat-lists" it repeats the last list every 50 ms (a device failing to reconnect) and
#   counts each repeat in "repeated"; it ends, with status 0 and no text, once its mark in
#   "streams" is removed (`adb kill-server`);
# - with a file "no-reverse-list", `reverse --list` prints nothing and succeeds (an adb that
#   lacks it);
# - "calls" gets "PID ARGUMENTS" for each run. With a file "no-track-devices", track-devices is
#   an unknown command.
LC_ALL=C
export LC_ALL
dir=$FAKE_ADB_DIR
echo "$$ $*" >> "$dir/calls"
serial=
if [ "$1" = -s ]; then
  serial=$2
  shift 2
fi
now_ms() {
  date +%s%3N
}
# SERIAL<TAB>STATE<TAB>MODEL as adb sees the devices at $1 (ms).
current() {
  awk -F '\t' -v now="$1" 'BEGIN { OFS = "\t" }
    { state = $2; if ($4 != "" && $4 + 0 > now + 0) state = "offline"; print $1, state, $3 }' \
    "$dir/devices"
}
fail() {
  printf '%s%s\n' "$prefix" "$1" >&2
  exit 1
}
# The device that a command means: the one named with -s, else the only one attached.
pick() {
  list=$(current "$(now_ms)")
  if [ -z "$serial" ]; then
    count=$(printf '%s' "$list" | awk 'END { print NR }')
    if [ "$count" -eq 0 ]; then fail "error: no devices/emulators found"; fi
    if [ "$count" -gt 1 ]; then fail "error: more than one device/emulator"; fi
    serial=$(printf '%s\n' "$list" | cut -f 1)
  fi
  state=$(printf '%s\n' "$list" | awk -F '\t' -v s="$serial" '$1 == s { print $2; exit }')
  case "$state" in
  device) ;;
  "") fail "error: device '$serial' not found" ;;
  unauthorized) fail "error: device unauthorized.
This adb server's \$ADB_VENDOR_KEYS is not set
Try 'adb kill-server' if that seems wrong.
Otherwise check for a confirmation dialog on your device." ;;
  no\ *) fail "error: insufficient permissions for device: user in plugdev group; are your udev rules wrong?
See [http://developer.android.com/tools/device.html] for more information" ;;
  *) fail "error: device $state" ;;
  esac
}
owner() {
  case "$serial" in
  emulator-*) echo host-19 ;;
  *:*) echo "(reverse)" ;;
  *) echo UsbFfs ;;
  esac
}
# Reversals file without the line of $serial and $1, into $dir/reversals.$$
without() {
  awk -F '\t' -v s="$serial" -v l="$1" '!($1 == s && $2 == l)' "$dir/reversals" > "$dir/reversals.$$"
}
# The device file's text into $text, with the shell's own read: the stream does this every 20 ms.
# The text, not the file's modification time, tells a change: two writes within one tick of the
# file system's clock, or a clock set back, leave the time unchanged or older.
read_devices() {
  text=
  while IFS= read -r line || [ -n "$line" ]; do
    text="$text$line
"
  done < "$dir/devices"
}
# One block of the stream: four hex digits of length, then the list.
send() {
  body=
  [ -n "$1" ] && body="$1
"
  printf '%04x%s' "${#body}" "$body" || exit 1
}
# Whether adb 29's stream leaves the change from list $1 to list $2 unannounced: the only
# changes are devices that went from offline to unauthorized.
unannounced() {
  OLD=$1 NEW=$2 awk 'BEGIN {
    n = split(ENVIRON["NEW"], new, "\n"); o = split(ENVIRON["OLD"], old, "\n")
    if (n != o) exit 1
    quiet = 0
    for (i = 1; i <= n; i++) {
      if (new[i] == old[i]) continue
      split(old[i], a, "\t"); split(new[i], b, "\t")
      if (a[1] != b[1] || a[2] != "offline" || b[2] != "unauthorized") exit 1
      quiet = 1
    }
    exit !quiet }'
}
prefix="adb: "
case "$1" in
devices)
  echo "List of devices attached"
  if [ "$2" = -l ]; then
    current "$(now_ms)" | awk -F '\t' '{ line = sprintf("%-22s %s", $1, $2)
      if ($2 == "device" && $3 != "") line = line " usb:1-1 product:x model:" $3 " device:x"
      else if ($2 != "offline") line = line " usb:1-1"
      print line " transport_id:" NR }'
  else
    current "$(now_ms)" | cut -f 1,2
  fi
  echo
  ;;
track-devices)
  if [ -e "$dir/no-track-devices" ]; then echo "adb: unknown command track-devices" >&2; exit 1; fi
  mark="$dir/streams/$$"
  : > "$mark"
  last=none
  while [ -e "$mark" ]; do
    # Read before the list: a change written after this read differs from it.
    read_devices
    seen=$text
    now=$(now_ms)
    list=$(current "$now" | cut -f 1,2)
    if [ "$list" != "$last" ] && [ "$last" != none ] && unannounced "$last" "$list"; then
      :
    elif [ "$list" != "$last" ]; then
      send "$list"
      last=$list
    elif [ -e "$dir/repeat-lists" ]; then
      send "$list"
      echo repeated >> "$dir/repeated"
    fi
    if [ -e "$dir/repeat-lists" ]; then
      sleep 0.05
      continue
    fi
    if awk -F '\t' -v now="$now" '$4 != "" && $4 + 0 > now + 0 { found = 1 } END { exit !found }' \
        "$dir/devices"; then
      sleep 0.02
      continue
    fi
    while [ -e "$mark" ] && ! [ -e "$dir/repeat-lists" ]; do
      read_devices
      [ "$text" != "$seen" ] && break
      sleep 0.02
    done
  done
  exit 0
  ;;
kill-server)
  : > "$dir/reversals"
  rm -f "$dir"/streams/*
  ;;
reverse)
  case "$2" in
  --list)
    prefix=
    pick
    [ -e "$dir/no-reverse-list" ] && exit 0
    awk -F '\t' -v s="$serial" -v o="$(owner)" '$1 == s { print o " " $2 " " $3 }' "$dir/reversals"
    echo
    ;;
  --remove)
    pick
    if ! awk -F '\t' -v s="$serial" -v l="$3" '$1 == s && $2 == l { found = 1 } END { exit !found }' \
        "$dir/reversals"; then
      fail "error: listener '$3' not found"
    fi
    without "$3"
    mv "$dir/reversals.$$" "$dir/reversals"
    ;;
  *)
    pick
    if grep -qx "$serial" "$dir/failing" 2>/dev/null; then fail "error: closed"; fi
    without "$2"
    printf '%s\t%s\t%s\n' "$serial" "$2" "$3" >> "$dir/reversals.$$"
    mv "$dir/reversals.$$" "$dir/reversals"
    ;;
  esac
  ;;
*)
  echo "adb: unknown command $1" >&2
  exit 1
  ;;
esac
exit 0
