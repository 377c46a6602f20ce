#!/usr/bin/env bash
# tamrix-host.exe with the Tesmora DLL reading a P1 cable as COM7 under wine:
# wine's COM ports are links under the prefix's dosdevices folder, and socat
# plays the cable (a pseudo-terminal behind that link, a real DSMR 5 telegram
# written to it every second). The telegram passes the DLL's CRC check only
# when the Win32 serial API set the line raw (CR LF as sent); the speed it set
# shows on the pseudo-terminal. Unplugging (socat ends) and plugging in again
# gives readings again; a COM port that does not exist is named.
#   serial_wine_test.sh TAMRIX_HOST_EXE PLUGIN_DIR WORKDIR WINE_RUN SOURCE_DIR
set -eu
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 plugins=$2 work=$3 wine_run=$4 src=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
pids=()
trap cleanup EXIT
prefix=$(sed -n 's/^export WINEPREFIX="${TAMRIX_WINE_PREFIX:-\(.*\)}"$/\1/p' "$wine_run")
prefix=${TAMRIX_WINE_PREFIX:-$prefix}
[ -n "$prefix" ] || fail "no wine prefix in $wine_run"
"$wine_run" cmd /c exit >/dev/null 2>&1 || true  # the prefix made, once
com7=$prefix/dosdevices/com7
printf '#!/bin/sh\nwhile true; do cat "%s"; sleep 1; done\n' "$src/tests/fixtures/p1/dsmr50.txt" >feed.sh
chmod +x feed.sh
# plug: socat behind COM7, its id in $plugged.
plug() {
  timeout 120 socat PTY,link="$com7",raw,echo=0 EXEC:"$work/feed.sh" >socat.log 2>&1 &
  plugged=$!
  pids+=("$plugged")
  for _ in $(seq 1 100); do [ -L "$com7" ] && return 0; sleep 0.1; done
  fail "socat made no COM7: $(cat socat.log)"
}

printf 'plugins = "%s"\n[blocks.meter]\nplugin = "Tesmora"\nperiod = "2s"\nserial = "COM8"\n' \
  "$plugins" >missing.toml
"$wine_run" "$host" check missing.toml >missing.txt 2>&1 || fail "check: $(cat missing.txt)"
grep -qF 'warning: meter: serial device COM8 does not exist: is the P1 cable plugged in?' missing.txt ||
  fail "check does not name the missing COM8: $(cat missing.txt)"

# Not "com7.toml": COM7 with any suffix is the port itself to Windows.
printf 'plugins = "%s"\n[blocks.meter]\nplugin = "Tesmora"\nperiod = "2s"\nserial = "COM7"\nsettings.DSMRCheckBox = true\nsettings.ReadTimeOut = 1000\n' \
  "$plugins" >cable.toml
plug
"$wine_run" "$host" run cable.toml --for 100s --log >run.log 2>&1 &
run=$!
pids+=("$run")
wait_for run.log 'info: meter: serial device COM7 open, 115200 8N1, served on 127.0.0.1:'
wait_for run.log 'meter step [0-9]* ([0-9]* ms): [0-9]* W from the grid · T1 4\.426 kWh'
pts=$(readlink "$com7")
stty -F "$pts" | grep -q 'speed 115200 baud' || fail "the line is not at 115200: $(stty -F "$pts")"
kill "$plugged"
wait "$plugged" 2>/dev/null || true
wait_for run.log 'warning: meter: serial device COM7 gone'
plug
wait_for run.log 'info: meter: serial device COM7 is back, 115200 8N1'
wait_source() { sed -n '/is back/,$p' run.log; }
wait_for 'meter step [0-9]* ([0-9]* ms): [0-9]* W from the grid · T1 '
kill -INT "$run"  # wine passes it on as Ctrl-C
wait "$run" || fail "the run ended with exit $?: $(tail -5 run.log)"
echo "COM7 under wine: readings, the line at 115200, unplugged and back"
