#!/usr/bin/env bash
# The demo's body, on a build that is already there (scripts/demo.sh sets up
# and builds first; the test suite calls this directly): simulators, a
# throwaway MariaDB, a diagram of the three plug-ins, tamrix-host run, the rows
# and the charts of the run.
# Everything it starts is stopped again when it ends.
# Usage: scripts/demo_run.sh BUILD_DIR [day | cycles] [RUNNER]
#   day (the default): today from midnight, a whole day in about a minute
#     (TAMRIX_DEMO_DAY_SECONDS, default 60): the blocks and the simulators run
#     under libfaketime's speed factor, a reading every 5 minutes of it, so the
#     charts show the sun's curve and the house's use from the rows written.
#   cycles: that many clock periods of 1 s per block, on the real clock.
#   RUNNER: a program that runs Windows programs (the win32 build's wine-run.sh);
#   with it the .exe programs and the DLLs of BUILD_DIR run under it (cycles only).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
cycles=${2:-day}
runner=${3:-}
if [ "$cycles" = day ] && [ -n "$runner" ]; then
  echo "demo_run.sh: a day runs under libfaketime, not under $runner: give a number of cycles" >&2
  exit 2
fi
exe=
[ -z "$runner" ] || exe=.exe
host=("$build/host/tamrix-host$exe")
sim=("$build/sim/tamrix-sim$exe")
if [ -n "$runner" ]; then
  host=("$runner" "${host[0]}")
  sim=("$runner" "${sim[0]}")
fi

# A day: each process's clock starts where the demo's day is when it starts
# (midnight when the demo began) and runs `speed` times as fast.
period=1s
timeouts="ConnTimeOut = 2000, FreezeTimeOut = 2000"
meter_timeouts="ReadTimeOut = 2000, ConnTimeOut = 2000"
p1_period=1000
limit=(--steps "$cycles")
if [ "$cycles" = day ]; then
  day_seconds=${TAMRIX_DEMO_DAY_SECONDS:-60}
  speed=$((86400 / day_seconds))
  began=$(date +%s%N)
  midnight=$(date -d "$(date +%F)" +%s)
  # faketime's option for a process started now.
  fake_clock() {
    local now
    now=$(date +%s%N)
    echo "@$(date -d "@$((midnight + (now - began) * speed / 1000000000))" '+%F %T') x$speed"
  }
  # The simulators' own limit, in real seconds: the day and some.
  sim_seconds=$((2 * day_seconds + 60))
  # libfaketime preloaded through env, which execs: the process is the
  # simulator itself, so stopping it at the end stops the simulator (the
  # faketime program forks, and its child would outlive the demo).
  faketime_lib=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1)
  [ -n "$faketime_lib" ] || { echo "demo_run.sh: no libfaketime (scripts/setup.sh installs faketime)" >&2; exit 1; }
  faked=(LD_PRELOAD="$faketime_lib")
  # Only the wall clock runs fast (the rows' times, the sun): waits and
  # periods keep the real monotonic clock, so that the blocks' and the log's
  # time-outs stay what they are. A reading every 5 minutes of the day is
  # then a period of 300 s / speed of real time.
  export FAKETIME_DONT_FAKE_MONOTONIC=1
  period="$((300000 / speed))ms"
  p1_period=$((30000 / speed))
fi

state=$(mktemp -d /tmp/tamrix-demo.XXXXXX)
# shellcheck source=scripts/lib/simulators.sh
. scripts/lib/simulators.sh
# shellcheck source=scripts/lib/test.sh
. scripts/lib/test.sh
cleanup_more() {
  bash tests/support/mariadb/stop.sh "$state/db" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT


echo "== starting a throwaway MariaDB"
bash tests/support/mariadb/start.sh "$state/db" >/dev/null
# shellcheck disable=SC1091
. "$state/db/conn.env"
# The day begins once the server is up (its first start prepares its files).
[ "$cycles" != day ] || began=$(date +%s%N)

serial=602574901
# Both follow their clock: a sunny day on the roof, a house below it.
plain_sim=("${sim[@]}")
[ "$cycles" != day ] || sim=(env FAKETIME="$(fake_clock)" "${faked[@]}" "${plain_sim[@]}")
start_sim inverter_port "$state/inverter.log" inverter --serial "$serial" --alive \
  --energy-total 65432.1 --hours 5432.1
[ "$cycles" != day ] || sim=(env FAKETIME="$(fake_clock)" "${faked[@]}" "${plain_sim[@]}")
start_sim p1_port "$state/p1.log" p1 --period-ms "$p1_period" --alive
echo "== inverter logger simulated on 127.0.0.1:$inverter_port, P1 bridge on 127.0.0.1:$p1_port"

# The diagram: every block with its settings by the dialog's names (the request
# frame is computed from the serial number, as the dialog's OK does).
diagram=$state/demo.toml
cat >"$diagram" <<EOF
plugins = "$build/plugins"

[database]
host = "$MARIADB_HOST"
port = $MARIADB_PORT
user = "$MARIADB_USER"
password = "$MARIADB_PASSWORD"
name = "$MARIADB_DATABASE"

[blocks.zolder]
plugin = "Zolder"
period = "$period"
table = "ZolderPV"
sensor = 1
interval = "15"
location = "Zolder roof"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inverter_port, $timeouts, SQL = true }

[blocks.loods]
plugin = "Loods"
period = "$period"
table = "LoodsPV"
sensor = 2
interval = "15"
location = "Loods roof"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inverter_port, $timeouts, SQL = true }

[blocks.meter]
plugin = "Tesmora"
period = "$period"
table = "P1"
sensor = 3
interval = "15"
settings = { address = "127.0.0.1", Port = $p1_port, $meter_timeouts, SQL = true, DSMRCheckBox = true }
EOF
echo "== the diagram (without its password line): $diagram"
grep -v password "$diagram"
if [ "$cycles" = day ]; then
  # Up to 23:55 of the day: every row is today's. The lines of the run go to
  # a file; the first and the last few show what they are.
  limit=(--for "$(((1435 * 60000 - ($(date +%s%N) - began) * speed / 1000000) / speed))ms")
  echo "== tamrix-host run: today from midnight, a reading every 5 minutes, a day in ${day_seconds} s (libfaketime x$speed)"
  env FAKETIME="$(fake_clock)" "${faked[@]}" "${host[@]}" run "$diagram" "${limit[@]}" --log >"$state/run.log"
  head -n 8 "$state/run.log"
  echo "..."
  tail -n 4 "$state/run.log"
else
  echo "== tamrix-host run: $cycles clock periods of every block"
  "${host[@]}" run "$diagram" "${limit[@]}" --log
fi

year=$(date +%Y)
echo "== rows in the database"
for table in "ZolderPV_$year" "LoodsPV_$year" "P1_$year" tamrix_config_col tamrix_config_P1; do
  rows=$(sql "SELECT COUNT(*) FROM $table" "$MARIADB_DATABASE" 2>&1)
  echo "-- $table: $rows rows"
  # The newest few: a day's rows are many.
  mariadb --protocol=tcp -h "$MARIADB_HOST" -P "$MARIADB_PORT" -u "$MARIADB_USER" \
    -p"$MARIADB_PASSWORD" "$MARIADB_DATABASE" -t -e "SELECT * FROM $table ORDER BY 1 DESC LIMIT 4" 2>&1
done

# The chart of the run: today's readings of the roof and of the meter, drawn
# from the tables the blocks wrote (tamrix-host report).
charts=$build/demo-charts
mkdir -p "$charts"
echo "== the charts of the run"
for table in ZolderPV P1; do
  if "${host[@]}" report "$diagram" --table "${table}_$year" --day "$(date +%F)" \
    --out "$charts/$table.svg" >"$state/report.txt"; then
    echo "-- $(cat "$state/report.txt")"
  else
    echo "-- no chart of ${table}_$year"
  fi
done
