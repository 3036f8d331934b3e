#!/usr/bin/env bash
# Drives the provider's configuration dialog under a virtual X server through
# `qrvn provider config ID`: the serial layout, the switch to Ethernet, an address that is
# refused with a message while the dialog stays open, the corrected values confirmed with OK
# and found in the registry, then a second dialog left with Cancel that changes nothing.
# With QRVN_DIALOG_SHOTS set to a folder, a PNG of both layouts is saved there.
set -euo pipefail
qrvn=$1
module=$2
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool xwd python3; do
  if ! command -v "$tool" >/dev/null; then echo "skipped: $tool is not installed"; exit 77; fi
done

tmp=$(mktemp -d)
xvfb_pid=""
dialog_pid=""
cleanup() {
  [ -n "$dialog_pid" ] && kill "$dialog_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$tmp/out" ] && cat "$tmp/out"; exit 1; }

# Polls a condition for at most about ten seconds.
wait_for() {
  local i
  for i in $(seq 200); do
    if eval "$1"; then return 0; fi
    sleep 0.05
  done
  fail "timed out waiting for: $1"
}

# A provider installed without a display and without a PBX (COM1 names no device), with
# a serial port and speed set from the command line.
export QRVN_ROOT=$tmp/root
mkdir -p "$QRVN_ROOT"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qrvn\\Ports]\r\n"COM1"="%s/no-port"\r\n' \
  "$tmp" >"$QRVN_ROOT/registry.reg"
env -u DISPLAY "$qrvn" provider add "$module" >"$tmp/out" 2>&1 || fail "qrvn provider add"
grep -q "^Provider 1 added" "$tmp/out" || fail "no provider 1"
DISPLAY=:99 "$qrvn" provider config 1 --set COMPORTNO=3 --set COMSPEED=19200 >"$tmp/out" 2>&1 ||
  fail "--set opened a window or failed"
registry() { tr -d '\r' <"$QRVN_ROOT/registry.reg"; }
value() { registry | grep -i "^\"$1\"=" | head -n1 | cut -d= -f2-; }

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
wait_for '[ -s "$tmp/display" ]'
export DISPLAY=":$(head -n1 "$tmp/display")"

caption="Tervolin QR-VN TSP"
open_dialog() {
  "$qrvn" provider config 1 >"$tmp/out" 2>&1 &
  dialog_pid=$!
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name "^$caption\$" | head -n1) || true
  [ -n "$wid" ] || fail "the dialog did not appear"
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  [ "$WIDTH" = 470 ] && [ "$HEIGHT" = 400 ] || fail "dialog is ${WIDTH}x${HEIGHT}, not 470x400"
  win_x=$X
  win_y=$Y
}
closed() {
  timeout 20 tail --pid="$dialog_pid" -f /dev/null || fail "qrvn provider config did not end"
  local code=0
  wait "$dialog_pid" || code=$?
  dialog_pid=""
  [ "$code" = 0 ] || fail "qrvn provider config ended with exit code $code"
}
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; }
# Replaces the text of the edit at x, y.
type_into() {
  click "$1" "$2"
  xdotool key --window "$wid" ctrl+a BackSpace
  xdotool type --window "$wid" --delay 20 "$3"
}
windows() { xdotool search --onlyvisible --name "^$caption\$" 2>/dev/null | wc -l; }
shot() {
  [ -n "${QRVN_DIALOG_SHOTS:-}" ] || return 0
  sleep 0.3  # let the last click's redraw reach the server
  xwd -root -silent -display "$DISPLAY" >"$tmp/screen.xwd"
  python3 "$here/ui_dialog_shot.py" "$tmp/screen.xwd" "$QRVN_DIALOG_SHOTS/$1.png" \
    "$win_x" "$win_y" 470 400
}
serial() { click 22 22; }
ethernet() { click 107 22; }
validate() { click 266 22; }
logging() { click 266 46; }
ok() { click 320 375; }
cancel() { click 410 375; }

# First dialog: serial shown as stored, switched to Ethernet; a wrong address is refused
# with a message and the dialog stays; the corrected values are confirmed.
open_dialog
shot config-dialog-serial
ethernet
type_into 170 54 "192.168.1.300"
type_into 140 84 "5000"
ok
wait_for '[ "$(windows)" -ge 2 ]'
alert=$(xdotool search --onlyvisible --name "^$caption\$" | grep -vx "$wid" | head -n1)
xdotool mousemove --window "$alert" 20 20 key Return
wait_for '[ "$(windows)" -eq 1 ]'
kill -0 "$dialog_pid" 2>/dev/null || fail "the dialog closed on a wrong address"
[ "$(value COMTYPE)" = dword:00000001 ] || fail "the refused values were written"
type_into 170 54 "192.168.1.20"
validate  # enables "Logging Mode"
logging
shot config-dialog-ethernet
ok
closed
grep -q "COMTYPE=2" "$tmp/out" || fail "qrvn did not report the Ethernet link"
[ "$(value COMTYPE)" = dword:00000002 ] || fail "COMTYPE is $(value COMTYPE)"
[ "$(value IPADDRESS)" = '"192.168.1.20"' ] || fail "IPADDRESS is $(value IPADDRESS)"
[ "$(value IPPORTNO)" = '"5000"' ] || fail "IPPORTNO is $(value IPPORTNO)"
[ "$(value DEBUG)" = dword:00000001 ] || fail "DEBUG is $(value DEBUG)"
# What the dialog showed without a change goes back as it was.
[ "$(value COMPORTNO)" = dword:00000003 ] || fail "COMPORTNO is $(value COMPORTNO)"
[ "$(value COMSPEED)" = dword:00004b00 ] || fail "COMSPEED is $(value COMSPEED)"
[ "$(value PBXTYPE)" = dword:00000001 ] || fail "PBXTYPE is $(value PBXTYPE)"

# Second dialog: opened on Ethernet, switched back to serial and cancelled: nothing changes.
before=$(registry)
open_dialog
serial
cancel
closed
grep -q "cancelled" "$tmp/out" || fail "qrvn did not report the cancel"
[ "$(registry)" = "$before" ] || fail "Cancel changed the registry"
echo "ok"
