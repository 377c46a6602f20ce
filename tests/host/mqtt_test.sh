#!/usr/bin/env bash
# tamrix-host publishing to a real Mosquitto broker on a free loopback port,
# against the simulators, with mosquitto_sub watching everything: Home
# Assistant's discovery configs (retained, the units and classes of the energy
# dashboard, readable names, each block's availability), each value as the
# block shows it (retained), online/offline and the last will, nothing for a
# failed reading, a broker that starts after the runner and one that goes away
# and comes back, a password that shows nowhere, TLS with a CA made here;
# check --probe against the broker; devices whose answers change between
# readings: bogus zeros and a sleeping inverter's 0xFFxx temperature held back,
# a new day's E-today, a silent bridge that goes offline and comes back.
#   mqtt_test.sh TAMRIX_HOST TAMRIX_SIM PLUGIN_DIR WORKDIR SOURCE_DIR
set -u
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 sim=$2 plugins=$3 work=$4 src=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
pids=()
sim=("$sim")
sim_seconds=400
# shellcheck source=scripts/lib/simulators.sh
. "$src/scripts/lib/simulators.sh"
trap cleanup EXIT

# free_port: a loopback port no socket uses, in `port`. Below the kernel's
# range for outgoing connections (32768 up), so that none takes it as its own
# end while a broker that starts late is still to come.
free_port() {
  local _
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 12000))
    [ -z "$(ss -tanH "( sport = :$port or dport = :$port )")" ] && return 0
  done
  fail "no free port"
}

# start_broker NAME PORT [CONFIG LINES...]: a broker of our own on 127.0.0.1:PORT,
# the lines added to its listener; its process id in broker_pid.
start_broker() {
  local name=$1 p=$2 _
  shift 2
  {
    echo "listener $p 127.0.0.1"
    echo "persistence false"
    echo "user $(id -un)"
    printf '%s\n' "$@"
  } >"$name.conf"
  timeout 400 mosquitto -c "$name.conf" >>"$name.log" 2>&1 &
  broker_pid=$!
  pids+=("$broker_pid")
  for _ in $(seq 1 100); do
    [ -n "$(ss -ltnH "sport = :$p")" ] && return 0
    kill -0 "$broker_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "broker $name did not start: $(cat "$name.log")"
}

# watch NAME PORT [mosquitto_sub options...]: a subscriber to everything,
# "topic payload" lines in NAME.log; waits until the broker has it.
watch() {
  local name=$1 p=$2
  shift 2
  timeout 400 mosquitto_sub -h 127.0.0.1 -p "$p" -i "sub-$name" -v -t '#' "$@" >"$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    grep -q "as sub-$name" ./*broker*.log 2>/dev/null && return 0
    sleep 0.05
  done
  fail "subscriber $name did not connect: $(cat "$name.log")"
}

# retained PORT FILTER [options...]: the retained messages under FILTER now.
retained() {
  local p=$1 filter=$2
  shift 2
  timeout 20 mosquitto_sub -h 127.0.0.1 -p "$p" -v -t "$filter" --retained-only -W 2 "$@" 2>/dev/null
  return 0
}

# last LOG TOPIC: the last payload seen on TOPIC.
last() { grep "^$2 " "$1" | tail -n 1 | cut -d' ' -f2-; }

serial=602574901
version=$(sed -n 's/^project(tamrix VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
start_sim inv inverter.log inverter --serial "$serial" --ac-power 2615 --temperature 43.1 ||
  fail "no inverter simulator"
start_sim p1 p1.log p1 --period-ms 100 --dsmr 50 || fail "no P1 simulator"

# diagram FILE MQTT-LINES...: the three blocks (the garage's inverter is not
# there, so its every reading fails) and the given [mqtt] table.
diagram() {
  local file=$1
  shift
  {
    echo "plugins = \"$plugins\""
    echo
    echo "[mqtt]"
    printf '%s\n' "$@"
    cat <<EOF

[blocks.roof]
plugin = "Zolder"
period = "200ms"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inv, ConnTimeOut = 2000, FreezeTimeOut = 2000 }

[blocks.garage]
plugin = "Loods"
period = "200ms"
settings = { Inverter = $serial, address = "127.0.0.1", Port = 1, ConnTimeOut = 500, FreezeTimeOut = 500 }

[blocks.meter]
plugin = "Tesmora"
period = "200ms"
settings = { address = "127.0.0.1", Port = $p1, ReadTimeOut = 2000, ConnTimeOut = 2000 }
EOF
  } >"$file"
}

# 1. A plain broker: configs, values, online and offline, nothing for the garage.
free_port
no_database=$port  # nothing listens here
free_port
plain=$port
start_broker plain_broker "$plain" "allow_anonymous true"
watch plain "$plain"
diagram plain.toml "host = \"127.0.0.1\"" "port = $plain"
"$host" check plain.toml >check.log 2>&1 || fail "check: $(cat check.log)"
grep -qF "readings published to mqtt://127.0.0.1:$plain as tamrix/<block>/<value>, Home Assistant discovery under homeassistant/sensor/" check.log ||
  fail "check does not say where readings go: $(cat check.log)"
"$host" run plain.toml --steps 3 --json >plain-run.log 2>&1 || fail "run: $(cat plain-run.log)"
grep -q '"block":"garage".*"step":3.*"Err":5' plain-run.log || fail "the garage did not fail: $(cat plain-run.log)"
wait_for plain.log '^tamrix/status offline$'

# The table of values: block, pin, topic, unit, device class, state class.
table='roof $Tmp temperature °C temperature measurement
roof $Etdy energy_today kWh energy total_increasing
roof $PAC power_ac W power measurement
roof $VAC voltage_ac V voltage measurement
roof $VPV voltage_pv V voltage measurement
roof $IAC current_ac A current measurement
roof $IPV current_pv A current measurement
roof $Etot energy_total kWh energy total_increasing
roof $UpT hours_total h duration total_increasing
roof $S/N serial_number - - -
meter $181 energy_delivered_tariff1 kWh energy total_increasing
meter $182 energy_delivered_tariff2 kWh energy total_increasing
meter $281 energy_returned_tariff1 kWh energy total_increasing
meter $282 energy_returned_tariff2 kWh energy total_increasing
meter $170 power_delivered W power measurement
meter $270 power_returned W power measurement
meter $3270 voltage_l1 V voltage measurement
meter $5270 voltage_l2 V voltage measurement
meter $7270 voltage_l3 V voltage measurement
meter $3170 current_l1 A current measurement
meter $5170 current_l2 A current measurement
meter $7170 current_l3 A current measurement
meter $2170 power_delivered_l1 W power measurement
meter $4170 power_delivered_l2 W power measurement
meter $6170 power_delivered_l3 W power measurement
meter $2270 power_returned_l1 W power measurement
meter $4270 power_returned_l2 W power measurement
meter $6270 power_returned_l3 W power measurement
meter $Gas gas_delivered m³ gas total_increasing
meter $Tar electricity_tariff - - -'
retained "$plain" 'homeassistant/#' >configs.log
while read -r block pin topic unit class state; do
  config=$(last configs.log "homeassistant/sensor/tamrix_$block/$topic/config")
  [ -n "$config" ] || fail "no retained config for $block $topic: $(cat configs.log)"
  for want in "\"unique_id\":\"tamrix_${block}_$topic\"" "\"state_topic\":\"tamrix/$block/$topic\"" \
    "\"availability\":[{\"topic\":\"tamrix/status\"},{\"topic\":\"tamrix/$block/availability\"}],\"availability_mode\":\"all\"" \
    "\"device\":{\"identifiers\":[\"tamrix_$block\"],\"name\":\"$block\",\"manufacturer\":\"tamrix\",\"model\":\"$([ "$block" = roof ] && echo Zolder || echo Tesmora)\",\"sw_version\":\"$version\"}"; do
    grep -qF "$want" <<<"$config" || fail "$block $topic: no $want in $config"
  done
  if [ "$unit" = - ]; then
    grep -q 'unit_of_measurement\|device_class\|state_class' <<<"$config" &&
      fail "$block $topic is a text but has a unit or class: $config"
  else
    grep -qF "\"unit_of_measurement\":\"$unit\",\"device_class\":\"$class\",\"state_class\":\"$state\"" <<<"$config" ||
      fail "$block $topic: not $unit $class $state: $config"
  fi
  # The value as the block's last step shows it ($Gas: this telegram has none).
  shown=$(grep "\"block\":\"$block\"" plain-run.log | tail -n 1 | sed 's/,"units":.*//' |
    sed -n "s#.*\"\\$pin\":\\(\"[^\"]*\"\\|[^,}]*\\).*#\\1#p" | tr -d '"')
  got=$(last plain.log "tamrix/$block/$topic")
  case "$pin" in
  \$Gas)
    [ "$shown" = null ] || fail "the simulator now sends gas: $shown"
    [ -z "$got" ] || fail "gas published without a gas reading: $got"
    ;;
  \$Tar)
    [ "$shown" = 0002 ] && [ "$got" = 2 ] || fail "tariff shown $shown, published '$got'"
    ;;
  *)
    [ -n "$shown" ] && [ "$got" = "$shown" ] || fail "$block $pin shown '$shown', published '$got'"
    ;;
  esac
done <<<"$table"
[ "$(last plain.log tamrix/roof/temperature)" = 43.1 ] || fail "roof temperature not 43.1"
# Names as a person reads them.
for want in 'tamrix_roof/power_ac/config {"name":"Power",' \
  'tamrix_meter/energy_delivered_tariff1/config {"name":"Energy delivered tariff 1",' \
  'tamrix_meter/voltage_l1/config {"name":"Voltage L1",'; do
  grep -qF "$want" configs.log || fail "no $want in $(grep -F "${want%% *}" configs.log)"
done
[ "$(last plain.log tamrix/meter/energy_delivered_tariff1)" = 4.426 ] || fail "meter 1.8.1 not 4.426"
# A config for each of the garage's values, but never a value.
grep -q '^homeassistant/sensor/tamrix_garage/power_ac/config ' configs.log || fail "no garage configs"
grep '^tamrix/garage/' plain.log | grep -qv '^tamrix/garage/availability ' &&
  fail "a failed reading was published: $(grep '^tamrix/garage/' plain.log)"
# Three failed readings make the garage's device unavailable; the others are there.
[ "$(grep '^tamrix/garage/availability ' plain.log)" = "tamrix/garage/availability offline" ] ||
  fail "the garage not offline once: $(grep availability plain.log)"
[ "$(last plain.log tamrix/roof/availability)" = online ] || fail "roof not online"
[ "$(last plain.log tamrix/meter/availability)" = online ] || fail "meter not online"
# The states are retained: a client that connects later sees the last values.
retained "$plain" 'tamrix/#' >states.log
grep -qx 'tamrix/meter/energy_delivered_tariff1 4.426' states.log || fail "states not retained: $(cat states.log)"
grep -qx 'tamrix/roof/power_ac 2615' states.log || fail "roof state not retained: $(cat states.log)"
grep -qx 'tamrix/garage/availability offline' states.log || fail "availability not retained"
# Every reading: three of each good block, each after online, offline last.
[ "$(grep -c '^tamrix/roof/power_ac ' plain.log)" = 3 ] || fail "not three roof readings: $(cat plain.log)"
[ "$(grep -c '^tamrix/meter/power_delivered ' plain.log)" = 3 ] || fail "not three meter readings"
grep -n '^tamrix/' plain.log | grep -v '/config ' | head -n 1 | grep -q 'tamrix/status online$' ||
  fail "a value before online: $(head -n 5 plain.log)"
[ "$(tail -n 1 plain.log)" = "tamrix/status offline" ] || fail "offline not last: $(tail -n 3 plain.log)"
[ "$(retained "$plain" tamrix/status)" = "tamrix/status offline" ] || fail "offline not retained"

# A meter whose database does not answer raises its status, but its reading
# is good: it is published all the same.
cat >cellar.toml <<EOF
plugins = "$plugins"

[mqtt]
host = "127.0.0.1"
port = $plain
topic_prefix = "cellar"

[database]
host = "127.0.0.1"
port = $no_database
user = "u"
password = "p"
name = "d"

[blocks.cellar]
plugin = "Tesmora"
period = "200ms"
table = "P1"
sensor = 3
interval = "1"
settings = { address = "127.0.0.1", Port = $p1, ReadTimeOut = 2000, ConnTimeOut = 2000, SQL = true }
EOF
watch cellar "$plain"
"$host" run cellar.toml --steps 3 --json >cellar-run.log 2>&1 || fail "run: $(cat cellar-run.log)"
grep -q '"step":3.*"Error":[1-9].*SQL dataBase Not Online' cellar-run.log ||
  fail "the cellar's log did not fail: $(cat cellar-run.log)"
wait_for cellar.log '^cellar/status offline$'
[ "$(grep -c '^cellar/cellar/power_delivered ' cellar.log)" = 3 ] ||
  fail "not three cellar readings: $(cat cellar.log)"
echo "configs, values, online/offline passed"

# 2. The last will: killed outright, the broker says offline for it.
watch will "$plain"
"$host" run plain.toml --for 60s --log >will-run.log 2>&1 &
runner=$!
pids+=("$runner")
wait_for will.log '^tamrix/status online$'
wait_for will.log '^tamrix/roof/power_ac '
kill -9 "$runner"
wait "$runner" 2>/dev/null
# The retained offline of the first run came before online; the will comes after.
for _ in $(seq 1 100); do
  [ "$(grep '^tamrix/status ' will.log | tail -n 1)" = "tamrix/status offline" ] && break
  sleep 0.1
done
[ "$(grep '^tamrix/status ' will.log | tail -n 1)" = "tamrix/status offline" ] ||
  fail "no will after SIGKILL: $(grep status will.log)"
[ "$(retained "$plain" tamrix/status)" = "tamrix/status offline" ] || fail "the will not retained"
echo "last will passed"

# 3. A broker that starts after the runner, goes away and comes back.
free_port
late=$port
diagram late.toml "host = \"127.0.0.1\"" "port = $late" 'topic_prefix = "house/solar"'
"$host" run late.toml --for 90s --log --trace >late-run.log 2>&1 &
runner=$!
pids+=("$runner")
wait_for late-run.log "mqtt: connect to 127.0.0.1:$late: refused"
wait_for late-run.log "mqtt: down: refused"
grep -q 'roof step 3 ' late-run.log || wait_for late-run.log 'roof step 3 '
start_broker late_broker "$late" "allow_anonymous true"
watch late "$late"
wait_for late.log '^house/solar/roof/power_ac 2615$'
wait_for late-run.log "mqtt: connected to 127.0.0.1:$late"
grep -q '^house/solar/status online$' late.log || wait_for late.log '^house/solar/status online$'
kill "$broker_pid"
wait "$broker_pid" 2>/dev/null
wait_for late-run.log "mqtt: down: connection lost"
start_broker late_broker "$late" "allow_anonymous true"
watch late2 "$late"
wait_for late2.log '^house/solar/meter/energy_delivered_tariff1 4.426$'
grep -q '^homeassistant/sensor/tamrix_roof/power_ac/config .*"state_topic":"house/solar/roof/power_ac"' late2.log ||
  fail "configs not announced again: $(head -n 3 late2.log)"
[ "$(grep -c 'mqtt: connected to' late-run.log)" = 2 ] || fail "not connected twice: $(grep mqtt late-run.log)"
kill -TERM "$runner"
wait "$runner" || fail "run after SIGTERM: exit $?"
wait_for late2.log '^house/solar/status offline$'
echo "late and returning broker passed"

# 4. A password: the wrong one is refused with its cause, the right one
# publishes, and neither shows anywhere.
free_port
locked=$port
secret="pw-$RANDOM-x7Qz"
mosquitto_passwd -b -c passwd house "$secret" >/dev/null 2>&1 || fail "mosquitto_passwd failed"
chmod 600 passwd
start_broker locked_broker "$locked" "allow_anonymous false" "password_file $work/passwd"
watch locked "$locked" -u house -P "$secret"
diagram locked.toml "host = \"127.0.0.1\"" "port = $locked" 'user = "house"' \
  'password_env = "TAMRIX_MQTT_PASSWORD"'
TAMRIX_MQTT_PASSWORD="wrong-$secret" "$host" run locked.toml --steps 6 --log --trace >wrong-run.log 2>&1 ||
  fail "run with a wrong password: exit $?"
grep -q "mqtt: connect to 127.0.0.1:$locked: bad credentials" wrong-run.log ||
  fail "no bad credentials line: $(grep mqtt wrong-run.log)"
grep -q "mqtt: down: bad credentials" wrong-run.log || fail "no down state: $(grep mqtt wrong-run.log)"
TAMRIX_MQTT_PASSWORD=$secret "$host" check locked.toml >locked-check.log 2>&1 || fail "check: $(cat locked-check.log)"
grep -qF "user house, password from TAMRIX_MQTT_PASSWORD" locked-check.log || fail "check: $(cat locked-check.log)"
TAMRIX_MQTT_PASSWORD=$secret "$host" run locked.toml --steps 3 --json --trace >locked-run.log 2>&1 ||
  fail "run with the password: exit $?"
wait_for locked.log '^tamrix/roof/energy_total '
# check --probe asks the broker too: a wrong password, a wrong port, then right.
statuses=$(grep -c '^tamrix/status ' locked.log)
TAMRIX_MQTT_PASSWORD="wrong-$secret" "$host" check locked.toml --probe >probe-wrong.log 2>&1
rc=$?
[ "$rc" = 1 ] || fail "probe with a wrong password: exit $rc: $(cat probe-wrong.log)"
grep -qE "^fix  mqtt: broker 127\.0\.0\.1:$locked refuses the login \(bad credentials: [^)]+\): check \[mqtt\] user 'house' and the password in TAMRIX_MQTT_PASSWORD$" probe-wrong.log ||
  fail "probe: no bad credentials: $(cat probe-wrong.log)"
diagram nowhere.toml "host = \"127.0.0.1\"" "port = $no_database"
"$host" check nowhere.toml --probe >probe-port.log 2>&1
rc=$?
[ "$rc" = 1 ] || fail "probe of a port where nothing listens: exit $rc"
grep -qxF "fix  mqtt: broker 127.0.0.1:$no_database refuses the connection (refused: nothing listens on the port): is the broker on, and are [mqtt] host and port right?" probe-port.log ||
  fail "probe: no refusal: $(cat probe-port.log)"
TAMRIX_MQTT_PASSWORD=$secret "$host" check locked.toml --probe >probe-right.log 2>&1
grep -qxF "ok   mqtt: broker 127.0.0.1:$locked takes the connection of user 'house'" probe-right.log ||
  fail "probe: the right password not taken: $(cat probe-right.log)"
# The probe says nothing on the broker: no status, no will.
[ "$(grep -c '^tamrix/status ' locked.log)" = "$statuses" ] || fail "the probe published: $(tail -n 3 locked.log)"
for f in wrong-run.log locked-check.log locked-run.log probe-wrong.log probe-right.log; do
  grep -qF "$secret" "$f" && fail "the password is in $f"
done
echo "password passed"

# 5. TLS with a CA of our own; a broker whose certificate another CA signed is refused.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=tamrix test CA" \
  -keyout ca.key -out ca.crt >/dev/null 2>&1 || fail "no CA"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=other CA" \
  -keyout other.key -out other.crt >/dev/null 2>&1 || fail "no other CA"
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr \
  >/dev/null 2>&1 || fail "no server key"
printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
  -extfile san.ext -out server.crt >/dev/null 2>&1 || fail "no server certificate"
free_port
tls=$port
start_broker tls_broker "$tls" "allow_anonymous true" "cafile $work/ca.crt" \
  "certfile $work/server.crt" "keyfile $work/server.key"
watch tls "$tls" --cafile ca.crt
diagram tls.toml "host = \"127.0.0.1\"" "port = $tls" "ca_file = \"$work/ca.crt\""
"$host" check tls.toml >tls-check.log 2>&1 || fail "check: $(cat tls-check.log)"
grep -qF "mqtts://127.0.0.1:$tls" tls-check.log || fail "check: $(cat tls-check.log)"
"$host" run tls.toml --steps 3 --log >tls-run.log 2>&1 || fail "TLS run: $(cat tls-run.log)"
wait_for tls.log '^tamrix/roof/power_ac 2615$'
wait_for tls.log '^tamrix/status offline$'
diagram other.toml "host = \"127.0.0.1\"" "port = $tls" "ca_file = \"$work/other.crt\""
"$host" run other.toml --steps 6 --log --trace >other-run.log 2>&1 || fail "run: exit $?"
grep -q "mqtt: connect to 127.0.0.1:$tls: TLS: certificate verify failed" other-run.log ||
  fail "no TLS failure: $(grep mqtt other-run.log)"
echo "TLS passed"

# 6. Diagram mistakes are FILE:LINE errors.
# (The parser's other cases are in the diagram unit test.)
cases=(
  'port = 1883|host = "127.0.0.1"|colour = "blue"::bad.toml:6: mqtt.colour: unknown key'
  "host = \"h\"|ca_file = \"$work/nothing.crt\"::bad.toml:5: mqtt.ca_file: \"$work/nothing.crt\" cannot be read"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -a lines <<<"${c%%::*}"
  diagram bad.toml "${lines[@]}"
  "$host" check bad.toml >bad.log 2>&1
  rc=$?
  [ "$rc" = 2 ] && grep -qF "${c##*::}" bad.log || fail "'${c%%::*}': exit $rc, $(cat bad.log)"
done
# Two blocks whose names make one topic level get a warning.
diagram clash.toml 'host = "127.0.0.1"'
printf '\n[blocks."roof top"]\nplugin = "Zolder"\n[blocks.roof_top]\nplugin = "Loods"\n' >>clash.toml
"$host" check clash.toml >clash.log 2>&1 || fail "check: $(cat clash.log)"
grep -qF 'roof_top: publishes on the same topics as roof top (tamrix/roof_top/...)' clash.log ||
  fail "no warning for one topic level: $(cat clash.log)"
echo "diagram mistakes passed"

# 7. Devices whose answers change between readings (each simulator started
# again on its port with other values). The runs keep to one local day
# (libfaketime), so that E-today's drop is no new day's.
faketime_lib=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1)
[ -n "$faketime_lib" ] || fail "no libfaketime"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# "${on[@]}" FAKETIME="@DATE" COMMAND...: the command, its own process, under a
# wall clock that starts at DATE.
on=(env LD_PRELOAD="$faketime_lib" FAKETIME_DONT_FAKE_MONOTONIC=1)
# device VAR LOG ARGS...: the simulator on the port in VAR (a free one the first time).
declare -A sim_of
device() {
  local var=$1 log=$2
  shift 2
  if [ -n "${!var:-}" ]; then
    kill "${sim_of[$var]}" 2>/dev/null
    wait "${sim_of[$var]}" 2>/dev/null
    start_sim "$var" "$log" --port "${!var}" "$@" || fail "no simulator $*"
  else
    start_sim "$var" "$log" "$@" || fail "no simulator $*"
  fi
  sim_of[$var]=$sim_pid
}
zinv="" zp1=""
device zinv zinv.log inverter --serial "$serial" --energy-total 12345.6 --energy-today 18.4 \
  --temperature 31.2 --ac-power 500
device zp1 zp1.log p1 --period-ms 100 --dsmr 50
{
  echo "plugins = \"$plugins\""
  printf '\n[mqtt]\nhost = "127.0.0.1"\nport = %s\ntopic_prefix = "zeros"\n' "$plain"
  printf '\n[blocks.roof]\nplugin = "Zolder"\nperiod = "300ms"\n'
  echo "settings = { Inverter = $serial, address = \"127.0.0.1\", Port = $zinv, ConnTimeOut = 2000, FreezeTimeOut = 2000 }"
  printf '\n[blocks.meter]\nplugin = "Tesmora"\nperiod = "300ms"\n'
  echo "settings = { address = \"127.0.0.1\", Port = $zp1, ReadTimeOut = 2000, ConnTimeOut = 2000, DSMRCheckBox = true }"
} >zeros.toml
watch zeros "$plain"
"${on[@]}" FAKETIME="@2026-06-21 12:00:00" "$host" run zeros.toml --steps 2 --log >zeros1.log 2>&1 || fail "run: $(cat zeros1.log)"
wait_for zeros.log '^zeros/status offline$'
for want in "roof/energy_total 12345.6" "roof/energy_today 18.4" "roof/temperature 31.2" \
  "meter/energy_delivered_tariff1 4.426" "meter/gas_delivered 0.107"; do
  grep -qx "zeros/$want" zeros.log || fail "no zeros/$want: $(grep -v config zeros.log)"
done
grep -qF 'energy_delivered_tariff1 = { value = "4.426", day = "2026-06-21" }' zeros.state.toml ||
  fail "the state file keeps no total: $(cat zeros.state.toml)"

# The meter sends tariff 1 and gas at 0, the inverter at dusk 0 for its
# energies and the 0xFFxx temperature of its sleep; a new run, which knows
# the last totals from the state file.
device zinv zinv.log inverter --serial "$serial" --energy-total 0 --energy-today 0 \
  --temperature 6532.6 --ac-power 0
device zp1 zp1.log p1 --period-ms 100 --dsmr 50 --set e181=000000.000 --set gas=00000.000
"${on[@]}" FAKETIME="@2026-06-21 18:00:00" "$host" run zeros.toml --for 60s --log >zeros2.log 2>&1 &
runner=$!
pids+=("$runner")
wait_for zeros2.log ' roof step 4 '
wait_for zeros2.log ' meter step 4 '
notes=(
  "info: meter: energy_delivered_tariff1 0.000 is below 4.426; not published"
  "info: meter: gas_delivered 0.000 is below 0.107; not published"
  "info: roof: energy_total 0 is below 12345.6; not published"
  "info: roof: energy_today 0 is below 18.4; not published"
  "info: roof: temperature 6532.6 is outside -40 to 150 °C; not published"
)
for n in "${notes[@]}"; do
  [ "$(grep -cF "$n" zeros2.log)" = 1 ] || fail "not once: $n: $(grep -F 'not published' zeros2.log)"
done
wait_for zeros.log '^zeros/roof/power_ac 0$' # what may drop is published
grep -E '^zeros/(meter/(energy_delivered_tariff1|gas_delivered)|roof/(energy_total|energy_today)) 0[.0]*$' zeros.log &&
  fail "a bogus zero was published"
grep -q '^zeros/roof/temperature 65' zeros.log && fail "the sleeping temperature was published"
# The real values come back, and are published.
device zinv zinv.log inverter --serial "$serial" --energy-total 12345.7 --energy-today 18.5 \
  --temperature 30.5 --ac-power 450
device zp1 zp1.log p1 --period-ms 100 --dsmr 50 --set e181=000004.427 --set gas=00000.108
wait_for zeros.log '^zeros/roof/energy_total 12345.7$'
wait_for zeros.log '^zeros/roof/temperature 30.5$'
wait_for zeros.log '^zeros/meter/energy_delivered_tariff1 4.427$'
wait_for zeros.log '^zeros/meter/gas_delivered 0.108$'
kill -TERM "$runner"
wait "$runner" || fail "run after SIGTERM: exit $?"
grep -qF 'energy_total = { value = "12345.7", day = "2026-06-21" }' zeros.state.toml ||
  fail "the state file does not keep the last total: $(cat zeros.state.toml)"
# What a client that connects later sees: the last values, the blocks available.
retained "$plain" 'zeros/#' >zeros-retained.log
for want in "zeros/meter/energy_delivered_tariff1 4.427" "zeros/roof/energy_total 12345.7" \
  "zeros/roof/availability online" "zeros/status offline"; do
  grep -qx "$want" zeros-retained.log || fail "not retained: $want: $(cat zeros-retained.log)"
done
echo "bogus zeros and the sleeping inverter passed"

# 8. A new local day: E-today starts again and its drop is published, the
# total's is not.
device zinv zinv.log inverter --serial "$serial" --energy-total 0 --energy-today 0.3 \
  --temperature 20.0 --ac-power 120
"${on[@]}" FAKETIME="@2026-06-22 07:00:00" "$host" run zeros.toml --steps 2 --log >zeros3.log 2>&1 || fail "run: $(cat zeros3.log)"
wait_for zeros.log '^zeros/roof/energy_today 0.3$'
grep -qF "info: roof: energy_total 0 is below 12345.7; not published" zeros3.log ||
  fail "the total dropped on a new day: $(grep -F 'not published' zeros3.log)"
grep -q "energy_today .* not published" zeros3.log && fail "E-today held on a new day"
grep -qF 'energy_today = { value = "0.3", day = "2026-06-22" }' zeros.state.toml ||
  fail "the state file does not keep the new day: $(cat zeros.state.toml)"
echo "new day passed"

# 9. A bridge that goes silent: the meter's availability goes offline (its
# readings fail, the broker hears nothing for three periods) and online again
# at its next good reading; tamrix-host itself stays online.
# more LOG LINE N: waits until LOG holds LINE more than N times.
more() {
  local _
  for _ in $(seq 1 200); do
    [ "$(grep -cx "$2" "$1")" -gt "$3" ] && return 0
    sleep 0.1
  done
  fail "no new '$2' in $1: $(grep availability "$1")"
}
"$host" run zeros.toml --for 60s --log >silent-run.log 2>&1 &
runner=$!
pids+=("$runner")
wait_for silent-run.log ' meter step 2 '
[ "$(last zeros.log zeros/meter/availability)" = online ] || fail "the meter not online at first"
offline=$(grep -cx 'zeros/meter/availability offline' zeros.log)
device zp1 zp1.log p1 --mode silent
more zeros.log 'zeros/meter/availability offline' "$offline"
[ "$(last zeros.log zeros/status)" = online ] || fail "tamrix-host not online"
[ "$(last zeros.log zeros/roof/availability)" = online ] || fail "the roof went offline too"
online=$(grep -cx 'zeros/meter/availability online' zeros.log)
device zp1 zp1.log p1 --period-ms 100 --dsmr 50 --set e181=000004.428
more zeros.log 'zeros/meter/availability online' "$online"
wait_for zeros.log '^zeros/meter/energy_delivered_tariff1 4.428$'
kill -TERM "$runner"
wait "$runner" || fail "run after SIGTERM: exit $?"
echo "silent bridge passed"
echo "mqtt passed"
