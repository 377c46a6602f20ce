#!/usr/bin/env bash
# tamrix-host run on a terminal (a tmux pane): the live view shows each
# block's outputs with their units and its status as the host user sees it,
# also Zolder's status, which its low-clock step overwrites with "--".
#   live_view_test.sh TAMRIX_HOST TAMRIX_SIM PLUGIN_DIR WORKDIR
set -u
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 sim=$2 plugins=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
sock="tamrix-live-$$"
tm() { tmux -L "$sock" -f /dev/null "$@"; }
pids=()
cleanup_more() { tm kill-server 2>/dev/null; }
trap cleanup EXIT
fail_detail() { tm capture-pane -p -t t 2>/dev/null; }

"$sim" inverter --serial 602574901 --ac-power 2615 --temperature 43.1 --port 0 --seconds 60 \
  >inverter.log 2>&1 &
pids+=($!)
port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' inverter.log | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "simulator did not start"

cat >house.toml <<TOML
plugins = "$plugins"

[blocks.roof]
plugin = "Zolder"
instance = 1
period = "300ms"
enable = true

[blocks.roof.settings]
Inverter = 602574901
address = "127.0.0.1"
Port = $port
ConnTimeOut = 1000
FreezeTimeOut = 1000

[blocks.garage]
plugin = "Loods"
instance = 2
period = "300ms"
enable = true

[blocks.garage.settings]
Inverter = 602574901
address = "127.0.0.1"
Port = 1
ConnTimeOut = 500
FreezeTimeOut = 500
TOML

tm new-session -d -x 140 -y 40 -s t "env TERM=screen '$host' run house.toml; echo EXIT=\$?; sleep 30"
# wait_for TEXT: waits until the pane shows it.
wait_source() { tm capture-pane -p -t t; }
wait_grep=-F
wait_for "roof"
wait_for "garage"
wait_for "43.1"          # the roof's temperature
wait_for "2615"          # its AC power
wait_for "*** Connection Failed ***"  # the garage's status: nothing listens on port 1
tm send-keys -t t C-c
wait_for "EXIT=0"
echo "live view passed"
