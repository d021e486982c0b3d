#!/bin/sh
# A fake adb that keeps state in the folder $FAKE_ADB_DIR, for the tests (test_fake_adb.cpp) and
# bench/device_benchmark.py: "devices" holds SERIAL<TAB>STATE<TAB>MODEL lines, "reversals" holds
# "SERIAL tcp:9090 tcp:PORT" lines, "calls" gets "PID ARGUMENTS" for each run. The stream of
# track-devices looks at the device file every 20 ms and only runs a program when its
# modification time says that it changed; it ends once its mark in "streams" is removed (an adb
# server restart). With a file "no-track-devices", track-devices is an unknown command.
LC_ALL=C
export LC_ALL
dir=$FAKE_ADB_DIR
echo "$$ $*" >> "$dir/calls"
serial=
if [ "$1" = -s ]; then
  serial=$2
  shift 2
fi
state_of() {
  awk -F '\t' -v s="$1" '$1 == s { print $2; exit }' "$dir/devices"
}
# The device that a command means: the one named with -s, else the only one attached.
pick() {
  if [ -z "$serial" ]; then
    count=$(awk 'END { print NR }' "$dir/devices")
    if [ "$count" -eq 0 ]; then echo "error: no devices/emulators found" >&2; exit 1; fi
    if [ "$count" -gt 1 ]; then echo "error: more than one device/emulator" >&2; exit 1; fi
    serial=$(cut -f 1 "$dir/devices")
  fi
  state=$(state_of "$serial")
  if [ -z "$state" ]; then echo "error: device '$serial' not found" >&2; exit 1; fi
  if [ "$state" != device ]; then echo "error: device $state" >&2; exit 1; fi
}
# Reversals file without the line of $serial and $1, into $dir/reversals.$$
without() {
  awk -v s="$serial" -v l="$1" '!($1 == s && $2 == l)' "$dir/reversals" > "$dir/reversals.$$"
}
case "$1" in
devices)
  echo "List of devices attached"
  if [ "$2" = -l ]; then
    awk -F '\t' '{ line = sprintf("%-22s %s", $1, $2)
      if ($2 == "device" && $3 != "") line = line " usb:1-1 product:x model:" $3 " device:x"
      print line " transport_id:" NR }' "$dir/devices"
  else
    awk -F '\t' '{ print $1 "\t" $2 }' "$dir/devices"
  fi
  echo
  ;;
track-devices)
  if [ -e "$dir/no-track-devices" ]; then echo "adb: unknown command track-devices" >&2; exit 1; fi
  mark="$dir/streams/$$"
  : > "$mark"
  last=none
  while [ -e "$mark" ]; do
    # Marked before the read: a change written after it is newer than the mark.
    touch -c "$mark"
    list=$(awk -F '\t' '{ print $1 "\t" $2 }' "$dir/devices")
    if [ "$list" != "$last" ]; then
      body=
      [ -n "$list" ] && body="$list
"
      printf '%04x%s' "${#body}" "$body" || exit 1
      last=$list
    fi
    while [ -e "$mark" ] && ! [ "$dir/devices" -nt "$mark" ]; do sleep 0.02; done
  done
  echo "error: protocol fault (couldn't read status): Connection reset by peer" >&2
  exit 1
  ;;
reverse)
  pick
  case "$2" in
  --list)
    awk -v s="$serial" '$1 == s { print "host-19 " $2 " " $3 }' "$dir/reversals"
    ;;
  --remove)
    if ! awk -v s="$serial" -v l="$3" '$1 == s && $2 == l { found = 1 } END { exit !found }' \
        "$dir/reversals"; then
      echo "error: listener '$3' not found" >&2
      exit 1
    fi
    without "$3"
    mv "$dir/reversals.$$" "$dir/reversals"
    ;;
  *)
    if grep -qx "$serial" "$dir/failing" 2>/dev/null; then echo "error: closed" >&2; exit 1; fi
    without "$2"
    echo "$serial $2 $3" >> "$dir/reversals.$$"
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
