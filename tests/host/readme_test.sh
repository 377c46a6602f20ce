#!/usr/bin/env bash
# Runs the tamrix-host commands of README.md as written there (the build folder
# and the example diagram swapped for this build tree's and a copy that points
# at the simulators on 127.0.0.1 and the throwaway MariaDB).
#   readme_test.sh SOURCE_DIR BUILD_DIR WORKDIR CONN_ENV
set -eu
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
src=$1 build=$2 work=$3 conn=$4
rm -rf "$work"
mkdir -p "$work"
# shellcheck disable=SC1090
. "$conn"
sim=("$build/sim/tamrix-sim")
sim_seconds=120
# shellcheck source=scripts/lib/simulators.sh
. "$src/scripts/lib/simulators.sh"
trap stop_sims EXIT
start_sim inv "$work/inv.log" inverter --serial 602574901 --ac-power 1234 || fail "no inverter simulator"
start_sim p1 "$work/p1.log" p1 --period-ms 100 || fail "no P1 simulator"

# The example diagram, with this machine's devices and database.
diagram=$work/my-house.toml
sed -e "s|^plugins = .*|plugins = \"$build/plugins\"|" \
    -e "s|192.168.1.50|127.0.0.1|; s|192.168.1.60|127.0.0.1|" \
    -e "s|^Port = 8899|Port = $inv|; s|^Port = 2000|Port = $p1|" \
    -e "s|^host = .*|host = \"$MARIADB_HOST\"|; s|^port = 3306|port = $MARIADB_PORT|" \
    -e "s|^user = .*|user = \"$MARIADB_USER\"|; s|^password = .*|password = \"$MARIADB_PASSWORD\"|" \
    -e "s|^name = .*|name = \"$MARIADB_DATABASE\"|" \
    -e 's|^period = .*|period = "300ms"|' "$src/docs/my-house.toml" >"$diagram"
chmod 600 "$diagram"  # as the README copies it

# The Home Assistant diagram, publishing to a broker of the test's own on a
# free loopback port that wants the user and password the diagram names.
ha=$work/home-assistant.toml
broker_port=""
for _ in $(seq 1 50); do
  broker_port=$((20000 + RANDOM % 12000))  # below the range of outgoing connections' ports
  [ -z "$(ss -tanH "( sport = :$broker_port or dport = :$broker_port )")" ] && break
done
export TAMRIX_MQTT_PASSWORD="readme-$RANDOM"
mosquitto_passwd -b -c "$work/passwd" house "$TAMRIX_MQTT_PASSWORD" >/dev/null 2>&1 || fail "mosquitto_passwd"
chmod 600 "$work/passwd"
printf 'listener %s 127.0.0.1\npersistence false\nuser %s\nallow_anonymous false\npassword_file %s\n' \
  "$broker_port" "$(id -un)" "$work/passwd" >"$work/broker.conf"
timeout 150 mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
broker_pid=$!
trap 'stop_sims; kill $broker_pid 2>/dev/null; wait $broker_pid 2>/dev/null' EXIT
for _ in $(seq 1 100); do
  [ -n "$(ss -ltnH "sport = :$broker_port")" ] && break
  sleep 0.05
done
[ -n "$(ss -ltnH "sport = :$broker_port")" ] || fail "no broker: $(cat "$work/broker.log")"
sed -e "s|^plugins = .*|plugins = \"$build/plugins\"|" \
    -e "s|192.168.1.10|127.0.0.1|; s|^port = 1883 |port = $broker_port |" \
    -e "s|192.168.1.50|127.0.0.1|; s|192.168.1.60|127.0.0.1|" \
    -e "s|Port = 8899|Port = $inv|; s|Port = 2000|Port = $p1|" \
    -e 's|^period = .*|period = "300ms"|' "$src/docs/home-assistant.toml" >"$ha"
grep -q "port = $broker_port " "$ha" || fail "the Home Assistant diagram has no port = 1883 line"

# Every command line of the README's sh blocks that calls tamrix-host (the
# dialog opens only on a terminal: the tmux test covers configure).
# The README copies the example before it uses it.
awk '/^```sh/{on=1; next} /^```/{on=0} on' "$src/README.md" |
  grep -qxF 'mkdir -p house && install -m 600 docs/my-house.toml house/' || fail "README does not copy the example first"
mapfile -t commands < <(awk '/^```sh/{on=1; next} /^```/{on=0} on' "$src/README.md" |
  grep '^build/linux/host/tamrix-host ' | grep -v ' configure ' | sed 's/  *#.*//')
[ "${#commands[@]}" -ge 5 ] || fail "README has only ${#commands[@]} tamrix-host commands"
cd "$work"
for c in "${commands[@]}"; do
  run=${c//build\/linux/$build}
  run=${run//house\/my-house.toml/$diagram}
  run=${run//docs\/home-assistant.toml/$ha}
  run=${run//--for 10m/--for 2s}
  run=${run//PV_2026/PV_$(date +%Y)}  # the table the runs above logged to
  echo "== $c"
  set +e
  if [[ "$c" == *" run "* && "$c" != *--steps* && "$c" != *--for* ]]; then
    # "until Ctrl-C": Ctrl-C after two seconds.
    timeout --preserve-status -s INT 2 bash -c "$run" >out.log 2>&1
  else
    bash -c "$run" >out.log 2>&1
  fi
  rc=$?
  set -e
  cat out.log | cut -c1-200 | tail -n 4
  [ "$rc" = 0 ] || fail "$c exited $rc"
  # A step may run long on a loaded machine (the first reading of a new table
  # waits for the server to create it): that warning says nothing of the README.
  grep 'warning' out.log | grep -qv 'missed (the step took' && fail "$c warned"
  grep -qF "$TAMRIX_MQTT_PASSWORD" out.log && fail "$c showed the broker's password"
  if [[ "$c" == *home-assistant.toml* ]]; then cat out.log >>ha.log; fi
done
grep -q "readings published to mqtt://127.0.0.1:$broker_port as tamrix/<block>/<value>, user house" ha.log ||
  fail "check did not say where readings go: $(cat ha.log)"
grep -q "mqtt: connected to 127.0.0.1:$broker_port" ha.log || fail "no broker connection: $(cat ha.log)"
# What the runs left retained for Home Assistant.
timeout 20 mosquitto_sub -h 127.0.0.1 -p "$broker_port" -u house -P "$TAMRIX_MQTT_PASSWORD" -v \
  -t 'homeassistant/#' -t 'tamrix/status' --retained-only -W 2 >retained.log 2>&1 || true
grep -q '^homeassistant/sensor/tamrix_meter/energy_delivered_tariff1/config .*"device_class":"energy","state_class":"total_increasing"' retained.log ||
  fail "no meter energy config retained: $(head -n 3 retained.log)"
grep -q '^homeassistant/sensor/tamrix_roof/energy_total/config .*"model":"Zolder"' retained.log ||
  fail "no inverter energy config retained"
grep -q '^tamrix/status offline$' retained.log || fail "status not offline after the runs"
grep -q '"block":"roof".*"\$PAC":1234[,}]' readings.jsonl || fail "readings.jsonl has no reading"
grep -q '"block":"meter".*"Error":0' readings.jsonl || fail "readings.jsonl has no meter reading"
echo "README commands passed"
