#!/usr/bin/env bash
# tamrix-host check --probe against the simulators on 127.0.0.1 and the
# throwaway MariaDB, with each fault a user meets: one line per finding that
# names what to fix, exit 0 only when all is well; check without --probe
# contacts nothing.
#   probe_test.sh TAMRIX_HOST TAMRIX_SIM PLUGIN_DIR WORKDIR CONN_ENV
set -eu
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 sim=$2 plugins=$3 work=$4 conn=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# shellcheck disable=SC1090
. "$conn"
db=host_probe_test
year=$(date +%Y)
pids=()
sim=("$sim")
sim_seconds=120
# shellcheck source=scripts/lib/simulators.sh
. "$(dirname "$0")/../../scripts/lib/simulators.sh"
trap cleanup EXIT

sql "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db;" mysql
serial=602574901
start_sim inv inverter.log inverter --serial "$serial" || fail "no inverter simulator"
start_sim text text.log inverter --serial "$serial" --mode text-only || fail "no text simulator"
start_sim mute mute.log inverter --serial "$serial" --mode silent || fail "no silent simulator"
start_sim p50 p50.log p1 --period-ms 200 --dsmr 50 || fail "no DSMR 5 bridge"
start_sim p30 p30.log p1 --period-ms 200 --dsmr 30 || fail "no DSMR 3 bridge"
start_sim plf plf.log p1 --period-ms 200 --dsmr 50 --mode lf-only || fail "no LF bridge"
start_sim pmid pmid.log p1 --period-ms 200 --dsmr 50 --mode mid-telegram || fail "no mid-telegram bridge"
start_sim pmute pmute.log p1 --mode silent || fail "no silent bridge"
start_sim pflood pflood.log p1 --mode never-end --trickle-ms 0 || fail "no flooding bridge"
start_sim pcut pcut.log p1 --mode close-before-end || fail "no bridge that closes early"
# A port nothing listens on: one a simulator had and gave back.
start_sim closed closed.log inverter --serial 1 || fail "no simulator"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true

# diagram [VAR=VALUE...]: an inverter ("roof", Loods: its log gives up after
# 3 s) and a meter, both logging; the variables change one thing each.
diagram() {
  local inv_port=$inv inverter=$serial p1_port=$p50 box=true sql=true
  local db_port=$MARIADB_PORT db_password=$MARIADB_PASSWORD db_name=$db
  [ $# -eq 0 ] || local "$@"
  cat <<EOF
plugins = "$plugins"
[database]
host = "$MARIADB_HOST"
port = $db_port
user = "$MARIADB_USER"
password = "$db_password"
name = "$db_name"

[blocks.roof]
plugin = "Loods"
table = "Roof"
settings = { Inverter = $inverter, address = "127.0.0.1", Port = $inv_port, ConnTimeOut = 1000, FreezeTimeOut = 1000, SQL = $sql }

[blocks.meter]
plugin = "Tesmora"
table = "P1"
settings = { address = "127.0.0.1", Port = $p1_port, ReadTimeOut = 1000, ConnTimeOut = 1000, SQL = $sql, DSMRCheckBox = $box }
EOF
}

# probe EXIT [VAR=VALUE...]: check --probe of that diagram, with exit EXIT; output in probe.out.
probe() {
  local want=$1 rc=0
  shift
  diagram "$@" >house.toml
  "$host" check house.toml --probe >probe.out 2>&1 || rc=$?
  [ "$rc" = "$want" ] || fail "exit $rc, not $want, for $*: $(cat probe.out)"
}

# has LINE: probe.out holds exactly this line.
has() {
  grep -qxF -- "$1" probe.out || fail "no line '$1': $(cat probe.out)"
}

db_at="database $MARIADB_HOST:$MARIADB_PORT"
create_col="CREATE TABLE tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));"
create_p1="CREATE TABLE tamrix_config_P1 (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));"

# 1. Without --probe nothing is contacted: a refused device and a missing
# database are no finding, and the exit is 0.
diagram inv_port="$closed" db_name=nosuch_db >house.toml
"$host" check house.toml >check.out 2>&1 || fail "check exit $?: $(cat check.out)"
! grep -qE '^(ok|fix) ' check.out || fail "check without --probe probed: $(cat check.out)"
grep -q 'house.toml: 2 blocks' check.out || fail "check: $(cat check.out)"

# 2. The configuration tables missing: the statement to run, and it works.
probe 1
has "ok   roof: device 127.0.0.1:$inv answers"
has "ok   roof: the logger answers with a data frame"
has "ok   roof: $db_at: logged in as '$MARIADB_USER' to '$db'"
has "fix  roof: the configuration table tamrix_config_col is missing in '$db': run $create_col"
has "fix  meter: the configuration table tamrix_config_P1 is missing in '$db': run $create_p1"
has "ok   roof: the table Roof_$year is not there yet: the first reading creates it"
sql "$(sed -n "s/^fix  roof: .*: run //p" probe.out)"
sql "$(sed -n "s/^fix  meter: .*: run //p" probe.out)"

# 3. All well: exit 0, every line "ok"; after a reading the table is there.
probe 0
has "ok   meter: device 127.0.0.1:$p50 answers"
has "ok   meter: the meter sends DSMR 5 telegrams; 'DSMR 4/5: gas and CRC' is ticked"
has "ok   roof: the configuration table tamrix_config_col is there"
has "ok   meter: the configuration table tamrix_config_P1 is there"
! grep -q '^fix ' probe.out || fail "a fix when all is well: $(cat probe.out)"
[ "$(grep -c '^ok   ' probe.out)" = 10 ] || fail "not 10 findings: $(cat probe.out)"
"$host" run house.toml --steps 1 --log >run.log 2>&1 || fail "run: $(cat run.log)"
probe 0
has "ok   roof: the table Roof_$year is there"
has "ok   meter: the table P1_$year is there"

# 4. Each fault of a device, with its line.
expect() { # EXIT LINE VAR=VALUE...
  local want=$1 line=$2
  shift 2
  probe "$want" "$@"
  has "$line"
}
expect 1 "fix  roof: device 127.0.0.1:$closed refuses the connection (Connection refused): check its address and port (settings address, Port)" \
  inv_port="$closed"
expect 1 "fix  roof: the logger answers with a text frame (\"NO INVERTER DATA\"), not with readings: the inverter sleeps (no sun) or does not reach the logger" \
  inv_port="$text"
expect 1 "fix  roof: the logger closed the connection without a reply: check the logger's serial number (setting Inverter = 602574902: the Wi-Fi kit's, 602..., not the inverter's)" \
  inverter=602574902
expect 1 "fix  roof: no reply from the logger within 1000 ms: check the logger's serial number (setting Inverter = $serial: the Wi-Fi kit's, 602..., not the inverter's)" \
  inv_port="$mute"
expect 1 "fix  meter: the meter sends DSMR 5 telegrams: tick 'DSMR 4/5: gas and CRC' to read its gas and check its CRC" \
  box=false
expect 0 "ok   meter: the meter sends DSMR 2.2/3 telegrams; 'DSMR 4/5: gas and CRC' may stay off" \
  p1_port="$p30" box=false
expect 1 "fix  meter: the meter sends DSMR 5 telegrams, but the bridge ends its lines in LF alone: the CRC check fails every telegram; set the bridge to pass the bytes unchanged, or untick 'DSMR 4/5: gas and CRC'" \
  p1_port="$plf"
# A bridge that starts in the middle of a telegram: the probe reads on to a whole one.
expect 0 "ok   meter: the meter sends DSMR 5 telegrams; 'DSMR 4/5: gas and CRC' is ticked" \
  p1_port="$pmid"
# Each reading that finds no telegram names the limit that stopped it: time, size or the bridge.
expect 1 "fix  meter: the bridge sent nothing for 1000 ms (ReadTimeOut) (0 bytes came): is the bridge connected to the meter's P1 port?" \
  p1_port="$pmute"
expect 1 "fix  meter: no telegram end (\"!\") within 16384 bytes from the bridge: does it pass the meter's bytes unchanged, at the meter's speed?" \
  p1_port="$pflood"
expect 1 "fix  meter: the bridge ended the connection before a whole telegram (562 bytes came): Connection closed gracefully" \
  p1_port="$pcut"
expect 1 "fix  meter: device 127.0.0.1:$closed refuses the connection (Connection refused): check its address and port (settings address, Port)" \
  p1_port="$closed"

# 5. Each fault of the database, with its line; no password in any.
wrong="Wr0ng-pw-$$-zq"
expect 1 "fix  roof: $db_at refuses the login of user '$MARIADB_USER': check [database] user and password (ERROR 1045 (28000): Access denied for user '$MARIADB_USER'@'127.0.0.1' (using password: YES))" \
  db_password="$wrong"
! grep -qF -- "$wrong" probe.out || fail "the password in the output"
expect 1 "fix  roof: $db_at has no database 'nosuch_$$': create it (CREATE DATABASE \`nosuch_$$\`;) or correct [database] name" \
  db_name="nosuch_$$"
expect 1 "fix  roof: database $MARIADB_HOST:$closed: cannot connect to $MARIADB_HOST:$closed: Connection refused: are [database] host and port right?" \
  db_port="$closed"
# A server that takes the connection and never greets: the block's own time-out (Loods 3 s).
expect 1 "fix  roof: database $MARIADB_HOST:$mute does not answer within 3000 ms: is the server on, and are [database] host and port right? (no answer from the server in time, or the connection was closed)" \
  db_port="$mute"
sql "ALTER TABLE tamrix_config_P1 DROP COLUMN mpInterval, ADD note int"
expect 1 "fix  meter: the configuration table tamrix_config_P1 has no column mpInterval: run ALTER TABLE tamrix_config_P1 ADD mpInterval varchar(32);"
sql "$(sed -n "s/^fix  meter: .*: run //p" probe.out)"
expect 0 "ok   roof: SQL is not ticked: no database" sql=false

# 6. A server that folds table names (lower_case_table_names=1, Windows' default)
# lists them in lower case: the tables that are there are found, as the log finds them.
folding=$work/folding
cleanup_more() { bash "$(dirname "$0")/../support/mariadb/stop.sh" "$folding" >/dev/null 2>&1; }
TAMRIX_MARIADB_ARGS=--lower-case-table-names=1 \
  bash "$(dirname "$0")/../support/mariadb/start.sh" "$folding" >/dev/null || fail "no folding server"
# shellcheck disable=SC1091
. "$folding/conn.env"
[ "$(sql "SELECT @@lower_case_table_names" mysql)" = 1 ] || fail "the server does not fold names"
db_at="database $MARIADB_HOST:$MARIADB_PORT"
sql "CREATE DATABASE $db; USE $db; $create_col $create_p1" mysql
diagram >house.toml
"$host" run house.toml --steps 1 --log >run.log 2>&1 || fail "run: $(cat run.log)"
sql "SHOW TABLES" | grep -qx "p1_$year" || fail "no p1_$year: $(sql "SHOW TABLES")"
expect 0 "ok   meter: the configuration table tamrix_config_P1 is there"
has "ok   roof: the configuration table tamrix_config_col is there"
has "ok   meter: the table P1_$year is there"
has "ok   roof: the table Roof_$year is there"
[ "$(sql "SELECT COUNT(*) FROM P1_$year")" = 1 ] || fail "not one row in P1_$year"
echo "probe test passed"
