#!/usr/bin/env bash
# The demo's body, on a build that is already there (scripts/demo.sh sets up
# and builds first; the test suite calls this directly): simulators, a
# throwaway MariaDB, a diagram of the three plug-ins, tamrix-host run, the rows
# and the charts of the run.
# Everything it starts is stopped again when it ends.
# Usage: scripts/demo_run.sh BUILD_DIR [cycles] [RUNNER]
#   RUNNER: a program that runs Windows programs (the win32 build's wine-run.sh);
#   with it the .exe programs and the DLLs of BUILD_DIR run under it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
cycles=${2:-3}
runner=${3:-}
exe=
[ -z "$runner" ] || exe=.exe
host=("$build/host/tamrix-host$exe")
sim=("$build/sim/tamrix-sim$exe")
if [ -n "$runner" ]; then
  host=("$runner" "${host[0]}")
  sim=("$runner" "${sim[0]}")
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

serial=602574901
# Both follow this computer's clock: a sunny day on the roof, a house below it.
start_sim inverter_port "$state/inverter.log" inverter --serial "$serial" --alive \
  --energy-total 65432.1 --hours 5432.1
start_sim p1_port "$state/p1.log" p1 --period-ms 1000 --alive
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
period = "1s"
table = "ZolderPV"
sensor = 1
interval = "15"
location = "Zolder roof"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inverter_port, ConnTimeOut = 2000, FreezeTimeOut = 2000, SQL = true }

[blocks.loods]
plugin = "Loods"
period = "1s"
table = "LoodsPV"
sensor = 2
interval = "15"
location = "Loods roof"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inverter_port, ConnTimeOut = 2000, FreezeTimeOut = 2000, SQL = true }

[blocks.meter]
plugin = "Tesmora"
period = "1s"
table = "P1"
sensor = 3
interval = "15"
settings = { address = "127.0.0.1", Port = $p1_port, ReadTimeOut = 2000, ConnTimeOut = 2000, SQL = true }
EOF
echo "== the diagram (without its password line): $diagram"
grep -v password "$diagram"
echo "== tamrix-host run: $cycles clock periods of every block"
"${host[@]}" run "$diagram" --steps "$cycles" --log

year=$(date +%Y)
echo "== rows in the database"
for table in "ZolderPV_$year" "LoodsPV_$year" "P1_$year" tamrix_config_col tamrix_config_P1; do
  rows=$(sql "SELECT COUNT(*) FROM $table" "$MARIADB_DATABASE" 2>&1)
  echo "-- $table: $rows rows"
  mariadb --protocol=tcp -h "$MARIADB_HOST" -P "$MARIADB_PORT" -u "$MARIADB_USER" \
    -p"$MARIADB_PASSWORD" "$MARIADB_DATABASE" -t -e "SELECT * FROM $table" 2>&1
done

# The chart of the run: today's readings of the roof and of the meter, drawn
# from the tables the blocks wrote (tamrix-host report).
charts=$build/demo-charts
mkdir -p "$charts"
echo "== the charts of the run"
for table in ZolderPV P1; do
  if "${host[@]}" report "$diagram" --table "${table}_$year" --day "$(date +%F)" \
    --out "$charts/$table.svg" >/dev/null; then
    echo "-- $charts/$table.svg"
  else
    echo "-- no chart of ${table}_$year"
  fi
done
