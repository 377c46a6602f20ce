#!/usr/bin/env bash
# A meter on a P1 cable: pty_meter plays it (a pseudo-terminal behind a link,
# as /dev/serial/by-id/ links a USB adapter), tamrix-host runs the Tesmora
# block on it through its own bridge. check names a missing device and one
# the user may not open; check --probe reads a telegram and names its DSMR
# version and mode; a run whose device is missing at the start, then plugged
# in, unplugged and plugged in again, reads whenever the device is there,
# and the bridge's address and port go into no state file. tamrix-host bridge
# serves the device to any reader.
#   serial_test.sh TAMRIX_HOST PTY_METER PLUGIN_DIR WORKDIR
set -eu
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 meter=$2 plugins=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
chmod 755 "$work"
cd "$work"
pids=()
trap cleanup EXIT
link=$work/p1

# diagram FILE [LINE...]: a meter block on the cable, the extra lines added.
diagram() {
  local file=$1
  shift
  {
    printf 'plugins = "%s"\n[blocks.meter]\nplugin = "Tesmora"\nperiod = "2s"\n' "$plugins"
    printf 'serial = "%s"\n' "$link"
    printf '%s\n' "$@"
  } >"$file"
}
# plug LOG [ARGS...]: the cable plugged in, writing telegrams; its id in $plugged.
plug() {
  local log=$1
  shift
  "$meter" "$link" "$@" >"$log" 2>&1 &
  plugged=$!
  pids+=("$plugged")
  wait_for "$log" '^/dev/pts/'
}

# check, the device missing: a warning that names it, exit 0.
diagram box.toml 'settings.DSMRCheckBox = true'
"$host" check box.toml >missing.txt 2>&1 || fail "check with a missing device: $(cat missing.txt)"
grep -qF "warning: meter: serial device $link does not exist: is the P1 cable plugged in?" missing.txt ||
  fail "check does not name the missing device: $(cat missing.txt)"

# Mistakes in the diagram: FILE:LINE: KEY: why, exit 2.
refused() {
  local file=$1 want=$2 code=0
  "$host" check "$file" >refused.txt 2>&1 || code=$?
  [ $code -eq 2 ] || fail "$file: exit $code, not 2: $(cat refused.txt)"
  grep -qF -- "$want" refused.txt || fail "$file: no '$want' in: $(cat refused.txt)"
}
diagram both.toml 'settings.Port = 2000'
refused both.toml "both.toml:6: blocks.meter.settings.Port: the block reads serial = \"$link\"; give serial or the settings address and Port, not both"
diagram mode.toml 'serial_mode = "9600 8E1 fast"'
refused mode.toml 'mode.toml:6: blocks.meter.serial_mode: expected "auto", "115200 8N1" (DSMR 4 and 5) or "9600 7E1" (DSMR 2.2 and 3)'
printf 'plugins = "%s"\n[blocks.roof]\nplugin = "Zolder"\nserial = "%s"\n' "$plugins" "$link" >roof.toml
refused roof.toml "roof.toml:4: blocks.roof.serial: Zolder reads no P1 telegrams; serial is for a meter block"

# check --probe: one telegram from the device, its version and the mode.
plug probe50.log --version 50 --period-ms 300 --for-ms 60000
"$host" check box.toml --probe >probe50.txt 2>&1 || fail "check --probe, DSMR 5: $(cat probe50.txt)"
grep -qF "ok   meter: serial device $link: a DSMR 5 telegram in 115200 8N1" probe50.txt ||
  fail "check --probe names no DSMR 5 telegram in 115200 8N1: $(cat probe50.txt)"
kill "$plugged"
wait "$plugged" || true
plug probe22.log --version 22 --period-ms 300 --for-ms 60000
diagram off.toml
"$host" check off.toml --probe >probe22.txt 2>&1 || fail "check --probe, DSMR 2.2: $(cat probe22.txt)"
grep -qF "ok   meter: serial device $link: a DSMR 2.2/3 telegram in 9600 7E1" probe22.txt ||
  fail "check --probe names no DSMR 2.2/3 telegram in 9600 7E1: $(cat probe22.txt)"
grep -qF "'DSMR 4/5: gas and CRC' may stay off" probe22.txt || fail "no word on the box: $(cat probe22.txt)"

# A device the user may not open (as root: the device in group dialout, check
# as nobody): what to do.
if [ "$(id -u)" = 0 ] && getent group dialout >/dev/null && command -v setpriv >/dev/null; then
  pts=$(head -1 probe22.log)
  chgrp dialout "$pts" && chmod 660 "$pts"
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/ "$host" check off.toml >denied.txt 2>&1 ||
    fail "check as nobody: $(cat denied.txt)"
  grep -qF "warning: meter: serial device $link cannot be opened (Permission denied): add the user to the dialout group" denied.txt ||
    fail "check as nobody does not say what to do: $(cat denied.txt)"
else
  echo "not root: the test of a device the user may not open is left out"
fi
kill "$plugged"
wait "$plugged" || true

# A run: the device missing at the start, then there, gone, and back.
diagram run.toml 'settings.DSMRCheckBox = true' 'settings.ReadTimeOut = 1000'
"$host" run run.toml --for 90s --log >run.log 2>&1 &
run=$!
pids+=("$run")
wait_for run.log "warning: meter: serial device $link does not exist"
# A step without a device: the usual status for a bridge that sends nothing.
wait_for run.log 'meter step 1 .*: no reading: Connection Error: Read timed out$'
plug first.log --version 50 --period-ms 300 --for-ms 60000
wait_for run.log "info: meter: serial device $link open, 115200 8N1, served on 127.0.0.1:"
wait_for run.log 'meter step [0-9]* ([0-9]* ms): [0-9]* W from the grid · T1 4\.[0-9]* kWh'
kill "$plugged"
wait "$plugged" || true
wait_for run.log "warning: meter: serial device $link gone (hang-up): opening it again every 3 s"
plug second.log --version 50 --period-ms 300 --for-ms 60000
wait_for run.log "info: meter: serial device $link is back, 115200 8N1"
# A good reading after the device came back.
wait_source() { sed -n '/is back/,$p' run.log; }
wait_for 'meter step [0-9]* ([0-9]* ms): [0-9]* W from the grid · T1 '
kill -TERM "$run"
wait "$run" || fail "the run ended with exit $?: $(cat run.log)"
grep -q '^4[2468] = \|^50 = ' run.state.toml && fail "the bridge's address or port is in the state file: $(cat run.state.toml)"

# tamrix-host bridge alone: two readers at once get the same telegrams.
"$host" bridge "$link" --port 0 >port0.txt 2>&1 && fail "bridge --port 0 taken"
grep -qF -- "--port 0: expected a port number from 1 to 65535" port0.txt || fail "bridge --port 0: $(cat port0.txt)"
port=$((20000 + $$ % 20000))
"$host" bridge "$link" --port "$port" --mode "115200 8N1" >bridge.log 2>&1 &
bridge=$!
pids+=("$bridge")
wait_for bridge.log "info: serial device $link open, 115200 8N1, served on 127.0.0.1:$port"
exec 3<>"/dev/tcp/127.0.0.1/$port" 4<>"/dev/tcp/127.0.0.1/$port"
a=$(timeout 10 head -c 2000 <&3 | tr -d '\0')
b=$(timeout 10 head -c 2000 <&4 | tr -d '\0')
exec 3<&- 4<&-
[ "${a:0:1}" = / ] || fail "the first reader's bytes do not start a telegram: ${a:0:40}"
grep -q '1-0:1.8.1(00000[0-9].[0-9]*\*kWh)' <<<"$a" || fail "no telegram for the first reader: $a"
grep -q '1-0:1.8.1(00000[0-9].[0-9]*\*kWh)' <<<"$b" || fail "no telegram for the second reader: $b"
kill -TERM "$bridge"
wait "$bridge" || fail "bridge ended with exit $?"
grep -q "stop requested: bridge closed" bridge.log || fail "bridge: $(cat bridge.log)"
echo "serial: check, check --probe, a run across unplugging and the bridge alone work"
