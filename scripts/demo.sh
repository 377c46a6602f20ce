#!/usr/bin/env bash
# The main job: the three plug-ins run under tamrix-host, polling simulated
# devices on 127.0.0.1 and logging every reading to a throwaway MariaDB.
# Everything it starts is stopped again when it ends.
# Usage: scripts/demo.sh [cycles]     (default 3 clock periods of 1 s per block)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cycles=${1:-3}

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target tamrix-host tamrix-sim Zolder Loods Tesmora >/dev/null
build=$root/build/linux
host=$build/host/tamrix-host
sim=$build/sim/tamrix-sim

state=$(mktemp -d /tmp/tamrix-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bash tests/support/mariadb/stop.sh "$state/db" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT

# Starts a simulator in the background and prints the port it listens on.
start_sim() {
  local log=$1
  shift
  "$sim" "$@" --port 0 --seconds 600 >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do
    if grep -q 'listening on' "$log"; then
      sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1
      return 0
    fi
    sleep 0.05
  done
  echo "demo: simulator did not start: $*" >&2
  cat "$log" >&2
  return 1
}

echo "== starting a throwaway MariaDB"
bash tests/support/mariadb/start.sh "$state/db" >/dev/null
# shellcheck disable=SC1091
. "$state/db/conn.env"

serial=602574901
inverter_port=$(start_sim "$state/inverter.log" inverter --serial "$serial" \
  --temperature 43.1 --pv-voltage 187.3 --pv-current 8.1 --ac-voltage 239.6 \
  --ac-current 10.8 --ac-power 2615 --energy-today 7.4 --energy-total 65432.1 --hours 5432.1)
p1_port=$(start_sim "$state/p1.log" p1 --period-ms 1000 --file tests/fixtures/p1/dsmr42.txt)
echo "== inverter logger simulated on 127.0.0.1:$inverter_port, P1 bridge on 127.0.0.1:$p1_port"

# The request frame the setup dialog stores for this serial number (elements 35 to 50).
s0=$((serial & 255)) s1=$(((serial >> 8) & 255)) s2=$(((serial >> 16) & 255)) s3=$(((serial >> 24) & 255))
check=$(((115 + 2 * (s0 + s1 + s2 + s3)) % 256))
frame=(104 2 64 48 $s0 $s1 $s2 $s3 $s0 $s1 $s2 $s3 1 0 $check 22)
frame_args=()
for i in "${!frame[@]}"; do frame_args+=(--user "$((35 + i))=${frame[$i]}"); done

sql_texts=(--text "4=$MARIADB_DATABASE" --text "5=$MARIADB_PORT" --text "6=$MARIADB_HOST"
           --text "7=$MARIADB_PASSWORD" --text "8=$MARIADB_USER")

for block in Zolder Loods; do
  echo "== $block polling the inverter, logging to table ${block}PV_<year>"
  "$host" run "$build/plugins/$block.so" --cycles "$cycles" --period-ms 1000 --input 1=5 \
    --user 28=127 --user 29=0 --user 30=0 --user 31=1 --user "32=$inverter_port" \
    --user "34=$serial" "${frame_args[@]}" --user 53=1 --user 54=2000 --user 55=2000 \
    --text 2=1 --text "3=${block}PV" "${sql_texts[@]}" --text 9=15 --text "10=$block roof"
done

echo "== Tesmora reading the P1 bridge, logging to table P1_<year>"
"$host" run "$build/plugins/Tesmora.so" --cycles "$cycles" --period-ms 1000 \
  --user 42=127 --user 44=0 --user 46=0 --user 48=1 --user "50=$p1_port" --user 51=1 \
  --user 39=2000 --user 40=2000 \
  --text 1=3 --text 2=P1 --text "3=$MARIADB_DATABASE" --text "4=$MARIADB_PORT" \
  --text "5=$MARIADB_HOST" --text "6=$MARIADB_PASSWORD" --text "7=$MARIADB_USER" --text 8=15

year=$(date +%Y)
echo "== rows in the database"
for table in "ZolderPV_$year" "LoodsPV_$year" "P1_$year" tamrix_config_col tamrix_config_P1; do
  echo "-- $table"
  mariadb --protocol=tcp -h "$MARIADB_HOST" -P "$MARIADB_PORT" -u "$MARIADB_USER" \
    -p"$MARIADB_PASSWORD" "$MARIADB_DATABASE" -t -e "SELECT * FROM $table" 2>&1
done
