#!/usr/bin/env bash
# The blocks' diagnostic lines as tamrix-host --trace shows them, against the
# simulators on 127.0.0.1 and the throwaway MariaDB: the server's own error
# for a missing configuration table and a wrong password (which appears in no
# line), nothing at all from steps with nothing wrong, and devices that go
# away in the middle of a run and come back on the same port.
#   diagnostics_test.sh TAMRIX_HOST TAMRIX_SIM PLUGIN_DIR WORKDIR CONN_ENV
set -eu
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 sim=$2 plugins=$3 work=$4 conn=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# Its own spool: rows kept here (refused setups) must not reach another test's tables.
export TAMRIX_STATE_DIR="$work/state"
# shellcheck disable=SC1090
. "$conn"
db=host_diagnostics_test
pids=()
sim=("$sim")
sim_seconds=120
# shellcheck source=scripts/lib/simulators.sh
. "$(dirname "$0")/../../scripts/lib/simulators.sh"
trap cleanup EXIT

sql "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db;" mysql
serial=602574901
start_sim inv inverter.log inverter --serial "$serial" --ac-power 2615 || fail "no inverter simulator"
inv_pid=$sim_pid
start_sim p1 p1.log p1 --period-ms 100 --dsmr 50 --set p170=1.234 || fail "no P1 simulator"
p1_pid=$sim_pid

# diagram PASSWORD: two blocks, the meter with instance number 7.
diagram() {
  cat <<EOF
plugins = "$plugins"
[database]
host = "$MARIADB_HOST"
port = $MARIADB_PORT
user = "$MARIADB_USER"
password = "$1"
name = "$db"

[blocks.roof]
plugin = "Zolder"
period = "200ms"
table = "Roof"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inv, ConnTimeOut = 1000, FreezeTimeOut = 1000, SQL = true }

[blocks.meter]
plugin = "Tesmora"
instance = 7
period = "200ms"
table = "P1"
settings = { address = "127.0.0.1", Port = $p1, ReadTimeOut = 1000, ConnTimeOut = 1000, SQL = true, DSMRCheckBox = true }
EOF
}

# 1. No configuration tables: the server's own words, one line per failed log
# call; the rows wait in the spool for the setup to be fixed.
diagram "$MARIADB_PASSWORD" >house.toml
"$host" run house.toml --steps 2 --log --trace >missing.log 2>&1 || fail "run exit $?: $(cat missing.log)"
for want in "Zolder \[1\]: log: ERROR 1146 (42S02): Table '$db.tamrix_config_col' doesn't exist" \
  "Tesmora \[7\]: log: ERROR 1146 (42S02): Table '$db.tamrix_config_P1' doesn't exist"; do
  [ "$(grep -c "trace: $want; the row is kept in the spool\$" missing.log)" = 2 ] ||
    fail "not twice: $want: $(cat missing.log)"
done
grep -q ' roof step 2 .* · not logged: No SQL dataBase Online$' missing.log || fail "roof status: $(cat missing.log)"
grep -q ' meter step 2 .* · not logged: SQL dataBase Not Online$' missing.log || fail "meter status"

# 2. A wrong password: access denied, and the password in no line anywhere.
sql "CREATE TABLE tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));
     CREATE TABLE tamrix_config_P1 (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));"
wrong="Wr0ng-pw-$$-zq"
diagram "$wrong" >wrong.toml
TAMRIX_DIAGNOSTICS=$work/diagnostics.txt "$host" run wrong.toml --steps 2 --log --trace >wrong.log 2>&1 ||
  fail "run exit $?: $(cat wrong.log)"
for b in "Zolder \[1\]" "Tesmora \[7\]"; do
  [ "$(grep -c "trace: $b: log: ERROR 1045 (28000): Access denied for user '$MARIADB_USER'@" wrong.log)" = 2 ] ||
    fail "no access denied for $b: $(cat wrong.log)"
done
[ "$(grep -c ': log: ERROR 1045' diagnostics.txt)" = 4 ] || fail "the diagnostics file: $(cat diagnostics.txt)"
# Each line of the file starts with its local time in ISO 8601.
[ "$(grep -cvE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2} ' diagnostics.txt)" = 0 ] ||
  fail "a line without its time: $(cat diagnostics.txt)"
grep -q "^$(date +%Y-%m-%d)T" diagnostics.txt || fail "not today's date: $(cat diagnostics.txt)"
for f in wrong.log diagnostics.txt wrong.state.toml missing.log; do
  [ -e "$f" ] || continue
  ! grep -qF -- "$wrong" "$f" || fail "the password in $f"
  ! grep -qF -- "$MARIADB_PASSWORD" "$f" || fail "the server's password in $f"
done

# 3. The setup fixed: the first log call of each plug-in writes the rows kept
# while it was wrong and says so; then nothing is said, and every row is there.
"$host" run house.toml --steps 2 --log --trace >fixed.log 2>&1 || fail "run exit $?: $(cat fixed.log)"
for b in "Zolder \[1\]" "Tesmora \[7\]"; do
  [ "$(grep -c "trace: $b: log: 4 rows replayed from the spool\$" fixed.log)" = 1 ] ||
    fail "no replay for $b: $(cat fixed.log)"
done
[ "$(grep -c 'trace:' fixed.log)" = 2 ] || fail "another diagnostic line: $(cat fixed.log)"
[ "$(sql "SELECT COUNT(*) FROM Roof_$(date +%Y)")" = 6 ] || fail "rows in Roof"

# Nothing wrong: nothing written, and the rows are there.
"$host" run house.toml --steps 2 --log --trace >good.log 2>&1 || fail "run exit $?: $(cat good.log)"
! grep -q 'trace:' good.log || fail "a diagnostic line from a good run: $(cat good.log)"
grep -q ' roof step 2 .*: 2615 W · ' good.log || fail "roof read nothing: $(cat good.log)"
[ "$(sql "SELECT COUNT(*) FROM Roof_$(date +%Y)")" = 8 ] || fail "rows in Roof"

# The meter sends DSMR 5: with the box off its gas is lost, and the run says
# so once, not at every reading.
sed 's/DSMRCheckBox = true/DSMRCheckBox = false/' house.toml >nobox.toml
"$host" run nobox.toml --steps 3 --log --trace >nobox.log 2>&1 || fail "run exit $?: $(cat nobox.log)"
hint="trace: Tesmora \[7\]: hint: the meter sends DSMR 5 telegrams: tick 'DSMR 4/5: gas and CRC' to read its gas and check its CRC\$"
[ "$(grep -c "$hint" nobox.log)" = 1 ] || fail "not one hint: $(cat nobox.log)"
[ "$(grep -c 'trace:' nobox.log)" = 1 ] || fail "another diagnostic line: $(cat nobox.log)"
grep -q ' meter step 3 .*: [0-9]* W from the grid · ' nobox.log || fail "no reading without the box: $(cat nobox.log)"
grep ' meter step 3 ' nobox.log | grep -q ' gas ' && fail "gas without the box: $(cat nobox.log)"
grep -q ' meter step 2 .* · gas [0-9]' good.log || fail "no gas with the box: $(cat good.log)"

# 4. Both devices go away in the middle of a run and come back on the same
# ports with other readings: the blocks show the failure, say why, and read again.
diagram "$MARIADB_PASSWORD" | sed 's/SQL = true/SQL = false/' >live.toml
"$host" run live.toml --for 60s --log --trace >live.log 2>&1 &
run_pid=$!
pids+=($run_pid)
wait_for live.log ' roof step 2 .*: 2615 W · '
wait_for live.log ' meter step 2 .*: 1234 W from the grid'
kill "$inv_pid" "$p1_pid"
wait "$inv_pid" "$p1_pid" 2>/dev/null || true
wait_for live.log "trace: Zolder \[1\]: poll: 127.0.0.1:$inv: Connection refused"
wait_for live.log "trace: Tesmora \[7\]: reading: 127.0.0.1:$p1: connect: Connection refused"
wait_for live.log ' roof step .*: no reading: Connection Failed$'
wait_for live.log ' meter step .*: no reading: Exception Error: Connection refused$'
start_sim back_port inverter2.log --port "$inv" inverter --serial "$serial" --ac-power 1234 ||
  fail "inverter simulator did not come back"
start_sim back_port p12.log --port "$p1" p1 --period-ms 100 --dsmr 50 --set p170=0.5 ||
  fail "P1 simulator did not come back"
wait_for live.log ' roof step .*: 1234 W · '
wait_for live.log ' meter step .*: 500 W from the grid · '
kill -TERM "$run_pid"
wait "$run_pid" || fail "exit $? after SIGTERM: $(cat live.log)"
# In that order: readings, the failure, readings again.
first_fail=$(grep -n ' roof step .*Connection Failed' live.log | head -n 1 | cut -d: -f1)
last_old=$(grep -n ' roof step .*: 2615 W · ' live.log | tail -n 1 | cut -d: -f1)
first_new=$(grep -n ' roof step .*: 1234 W · ' live.log | head -n 1 | cut -d: -f1)
[ "$last_old" -lt "$first_fail" ] && [ "$first_fail" -lt "$first_new" ] ||
  fail "roof out of order ($last_old, $first_fail, $first_new): $(cat live.log)"
echo "diagnostics test passed"
