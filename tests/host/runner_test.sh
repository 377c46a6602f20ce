#!/usr/bin/env bash
# tamrix-host run with a diagram file, against the simulators on 127.0.0.1 and
# the throwaway MariaDB: several blocks of several plug-ins, two blocks of one
# plug-in sharing its module state, input texts never saved back, user values
# saved and reloaded, and SIGTERM in the middle of a run.
#   runner_test.sh TAMRIX_HOST TAMRIX_SIM PLUGIN_DIR WORKDIR CONN_ENV SOURCE_DIR
set -eu
host=$1 sim=$2 plugins=$3 work=$4 conn=$5 src=$6
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# shellcheck disable=SC1090
. "$conn"
year=$(date +%Y)
db=host_runner_test
pids=()
sim=("$sim")
sim_seconds=120
# shellcheck source=scripts/lib/simulators.sh
. "$src/scripts/lib/simulators.sh"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  stop_sims
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
sql() {
  mariadb --protocol=tcp -h "$MARIADB_HOST" -P "$MARIADB_PORT" -u "$MARIADB_USER" \
    -p"$MARIADB_PASSWORD" -N -B -e "$1" "${2:-$db}"
}

sql "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db;" mysql
sql "CREATE TABLE tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));
     CREATE TABLE tamrix_config_P1 (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));"

serial=602574901
start_sim inv inverter.log inverter --serial "$serial" --ac-power 2615 || fail "no inverter simulator"
start_sim p1 p1.log p1 --period-ms 100 --dsmr 50 || fail "no P1 simulator"

cat >house.toml <<EOF
# Three plug-ins, two blocks of Loods.
plugins = "$plugins"

[database]
host = "$MARIADB_HOST"
port = $MARIADB_PORT
user = "$MARIADB_USER"
password = "$MARIADB_PASSWORD"
name = "$db"

[blocks.roof]
plugin = "Zolder"
period = "200ms"
table = "Roof"
sensor = 1
location = "Roof"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inv, ConnTimeOut = 2000, FreezeTimeOut = 2000, SQL = true }

[blocks.shed1]
plugin = "Loods"
period = "200ms"
table = "Shed"
sensor = 11
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inv, ConnTimeOut = 2000, FreezeTimeOut = 2000, SQL = true }

[blocks.shed2]
plugin = "Loods"
period = "200ms"
table = "Other"
sensor = 12
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inv, ConnTimeOut = 2000, FreezeTimeOut = 2000, SQL = true }

[blocks.meter]
plugin = "Tesmora"
period = "300ms"
table = "P1"
sensor = 3
settings = { address = "127.0.0.1", Port = $p1, ReadTimeOut = 2000, ConnTimeOut = 2000, SQL = true }
EOF
cp house.toml house.toml.orig

# 1. Three plug-ins, four blocks, two runs.
for run in 1 2; do
  "$host" run house.toml --steps 3 --log >"run$run.log" 2>&1 || fail "run $run exit $?: $(cat "run$run.log")"
  for b in roof shed1 shed2 meter; do
    [ "$(grep -c " $b step " "run$run.log")" = 3 ] || fail "run $run: $b did not step 3 times: $(cat "run$run.log")"
  done
  grep -q ' roof step 3 .*\$PAC 2615 W' "run$run.log" || fail "roof read no power: $(cat "run$run.log")"
  grep -q ' meter step 3 .*Error 0,' "run$run.log" || fail "meter failed: $(cat "run$run.log")"
  grep -q 'SimStop called for 4 blocks' "run$run.log" || fail "no SimStop: $(cat "run$run.log")"
done
[ "$(sql "SELECT COUNT(*) FROM Roof_$year")" = 6 ] || fail "Roof_$year rows: $(sql "SELECT COUNT(*) FROM Roof_$year")"
[ "$(sql "SELECT COUNT(*) FROM P1_$year")" = 6 ] || fail "P1_$year rows"

# 2. Two blocks of one plug-in share its module state, as in the host: Loods
# reads its texts once per run for the whole plug-in, so shed2's rows go to
# shed1's table, with shed2's sensor id.
[ "$(sql "SELECT COUNT(*) FROM Shed_$year")" = 12 ] || fail "Shed_$year rows: $(sql "SELECT COUNT(*) FROM Shed_$year")"
sql "SELECT 1 FROM Other_$year" 2>/dev/null && fail "Other_$year exists: Loods was loaded twice"
[ "$(sql "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='$db' AND table_name LIKE 'Other%'" mysql)" = 0 ] ||
  fail "a table for shed2's text"

# 3. Input texts belong to the diagram: nothing grows, nothing is written back.
cmp -s house.toml house.toml.orig || fail "the diagram file was changed"
[ "$(sql "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='$db' AND table_name LIKE '%\\_${year}\\_${year}'" mysql)" = 0 ] ||
  fail "a table name grew: $(sql "SHOW TABLES")"
grep -q "$MARIADB_PASSWORD\|Roof_$year\|Roof" house.state.toml && fail "a text in the state file: $(cat house.state.toml)"

# 4. User values saved and reloaded: a diagram without settings runs on the state.
grep -qx '57 = "2"' house.state.toml || fail "Zolder's settings marker not saved: $(cat house.state.toml)"
grep -qx "32 = \"$inv\"" house.state.toml || fail "the port not saved"
cat >bare.toml <<EOF
plugins = "$plugins"
state = "house.state.toml"
[blocks.roof]
plugin = "Zolder"
period = "100ms"
EOF
"$host" run bare.toml --steps 2 --json >bare.log 2>&1 || fail "bare run: $(cat bare.log)"
grep -q '"block":"roof","plugin":"Zolder","step":2,.*"\$PAC":"2615"' bare.log || fail "state not reloaded: $(cat bare.log)"
grep -q '"\$Id":"602574901"' bare.log || fail "serial not reloaded"

# 5. SIGTERM in the middle of a run: the step in progress ends, SimStop, the
# user values are saved and every poll shown is a row in the table.
sql "DROP TABLE Roof_$year; DROP TABLE P1_$year"
rm -f house.state.toml
"$host" run house.toml --for 60s --json >term.log 2>&1 &
run_pid=$!
pids+=($run_pid)
for _ in $(seq 1 300); do
  [ "$(grep -c '"block":"meter"' term.log || true)" -ge 3 ] && break
  sleep 0.05
done
kill -TERM "$run_pid"
start=$(date +%s)
set +e
wait "$run_pid"
rc=$?
set -e
elapsed=$(($(date +%s) - start))
[ "$rc" = 0 ] || fail "exit $rc after SIGTERM: $(cat term.log)"
[ "$elapsed" -le 10 ] || fail "SIGTERM took ${elapsed}s"
grep -q '"info":"stop requested: SimStop called for 4 blocks"' term.log || fail "no SimStop after SIGTERM: $(cat term.log)"
shown=$(grep -c '"block":"roof"' term.log)
[ "$shown" -ge 3 ] || fail "roof stepped only $shown times"
[ "$(sql "SELECT COUNT(*) FROM Roof_$year")" = "$shown" ] || fail "roof showed $shown polls, table has $(sql "SELECT COUNT(*) FROM Roof_$year")"
shown=$(grep -c '"block":"meter"' term.log)
[ "$(sql "SELECT COUNT(*) FROM P1_$year")" = "$shown" ] || fail "meter showed $shown readings, table has $(sql "SELECT COUNT(*) FROM P1_$year")"
grep -qx '57 = "2"' house.state.toml || fail "user values not saved at SIGTERM: $(cat house.state.toml 2>&1)"

# 6. Mistakes are reported, not passed over.
expect_exit() {
  local want=$1
  shift
  set +e
  "$@" >out.log 2>&1
  local got=$?
  set -e
  [ "$got" = "$want" ] || fail "$* exited $got, not $want: $(cat out.log)"
}
expect_exit 2 "$host" run house.toml --steps abc
expect_exit 2 "$host" run house.toml --for soon
expect_exit 2 "$host" run "$plugins/Zolder.so" --cycles abc
expect_exit 2 "$host" run "$plugins/Zolder.so" --user 32=abc
expect_exit 0 "$host" --help
grep -q '^usage: tamrix-host' out.log || fail "--help printed no usage"
printf '[blocks.x]\nplugin = "Zolder"\nspeed = 3\n' >bad.toml
expect_exit 2 "$host" run bad.toml
grep -q 'bad.toml:3: blocks.x.speed: unknown key' out.log || fail "bad file message: $(cat out.log)"
expect_exit 0 "$host" run "$plugins/Zolder.so" --cycles 1 --period-ms 0
grep -q 'warning: .*enable input 1 "Time" is low' out.log || fail "no enable warning: $(cat out.log)"
echo "runner test passed"
