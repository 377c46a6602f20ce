#!/usr/bin/env bash
# tamrix-host run with a diagram file, against the simulators on 127.0.0.1 and
# the throwaway MariaDB: several blocks of several plug-ins, two blocks of one
# plug-in sharing its module state, input texts never saved back, user values
# saved and reloaded, SIGTERM and SIGHUP in the middle of a run, one run per
# diagram, a late block keeping its beat, hostile files and numbers, and the
# trace file nobody else can plant or read.
#   runner_test.sh TAMRIX_HOST TAMRIX_SIM PLUGIN_DIR WORKDIR CONN_ENV SOURCE_DIR TRACE_PROBE
set -eu
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 sim=$2 plugins=$3 work=$4 conn=$5 src=$6 probe=$7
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
trap cleanup EXIT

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
  grep -q ' roof step 3 .*: 2615 W · ' "run$run.log" || fail "roof read no power: $(cat "run$run.log")"
  grep -q ' meter step 3 ([0-9]* ms): [0-9]* W \(from\|to\) the grid' "run$run.log" || fail "meter failed: $(cat "run$run.log")"
  grep -q 'SimStop called for 4 blocks' "run$run.log" || fail "no SimStop: $(cat "run$run.log")"
done
# Lines a person reads: one per block at the start, what it reads and where
# its rows go; a reading in a short line with names and units.
grep -q "info: roof: Zolder, device 127.0.0.1:$inv, every 200 ms, database $MARIADB_USER@$MARIADB_HOST:$MARIADB_PORT/$db table Roof_$year\$" run1.log ||
  fail "no start line of roof: $(cat run1.log)"
grep -q "info: meter: Tesmora, device 127.0.0.1:$p1, every 300 ms, database .* table P1_$year\$" run1.log ||
  fail "no start line of the meter: $(cat run1.log)"
grep -q ' meter step 3 ([0-9]* ms): [0-9]* W from the grid · T1 [0-9.]* kWh · T2 [0-9.]* kWh' run1.log ||
  fail "the meter's line: $(cat run1.log)"
long=$(grep ' step ' run1.log | awk 'length($0) > 160' || true)
[ -z "$long" ] || fail "reading lines longer than 160 characters: $long"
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
grep -q '"block":"roof","plugin":"Zolder","step":2,.*"\$PAC":2615[,}]' bare.log || fail "state not reloaded: $(cat bare.log)"
grep -q '"\$Id":"602574901"' bare.log || fail "serial not reloaded"

# 5. SIGTERM in the middle of a run: the step in progress ends, SimStop, the
# user values are saved and every poll shown is a row in the table.
sql "DROP TABLE Roof_$year; DROP TABLE P1_$year"
rm -f house.state.toml
"$host" run house.toml --for 60s --json >term.log 2>&1 &
run_pid=$!
pids+=($run_pid)
for _ in $(seq 1 300); do
  [ "$(grep -c '"block":"meter","plugin"' term.log || true)" -ge 3 ] && break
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
shown=$(grep -c '"block":"meter","plugin"' term.log)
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

# 7. One run per diagram: a second run and a configure are refused at once,
# naming the holder; SIGHUP ends the holder as SIGTERM does, and frees it.
cat >one.toml <<EOF
plugins = "$plugins"
[blocks.roof]
plugin = "Zolder"
period = "200ms"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inv, ConnTimeOut = 2000, FreezeTimeOut = 2000 }
EOF
"$host" run one.toml --for 60s --log >hup.log 2>&1 &
run_pid=$!
pids+=($run_pid)
for _ in $(seq 1 200); do
  grep -q ' roof step 2 ' hup.log && break
  sleep 0.05
done
grep -q ' roof step 2 ' hup.log || fail "the first run did not step: $(cat hup.log)"
[ "$(cat one.state.toml.lock)" = "$run_pid" ] || fail "lock file: '$(cat one.state.toml.lock)', not $run_pid"
start=$(date +%s)
expect_exit 1 "$host" run one.toml --steps 1 --log
[ $(($(date +%s) - start)) -le 5 ] || fail "the second run was not refused at once"
grep -q "one.toml: the diagram is in use by process $run_pid (tamrix-host);" out.log ||
  fail "second run: $(cat out.log)"
grep -q ' step ' out.log && fail "the second run stepped: $(cat out.log)"
expect_exit 1 "$host" configure one.toml
grep -q "in use by process $run_pid (tamrix-host);" out.log || fail "configure: $(cat out.log)"
kill -HUP "$run_pid"
set +e
wait "$run_pid"
rc=$?
set -e
[ "$rc" = 0 ] || fail "exit $rc after SIGHUP: $(cat hup.log)"
grep -q 'info: stop requested: SimStop called for 1 block' hup.log || fail "no SimStop after SIGHUP: $(cat hup.log)"
grep -qx "32 = \"$inv\"" one.state.toml || fail "user values not saved at SIGHUP: $(cat one.state.toml 2>&1)"
[ ! -s one.state.toml.lock ] || fail "the lock file still names $(cat one.state.toml.lock)"
expect_exit 0 "$host" run one.toml --steps 1 --log
grep -q ' roof step 1 ' out.log || fail "no run after the holder ended: $(cat out.log)"

# 8. A late block keeps its beat. "slow" reads a logger that answers after
# 1.25 s; "fast" (500 ms period) was due meanwhile. It steps once, late, with
# a warning, and then on its own grid: never twice in a row to catch up, so
# no two of its readings come closer than a fifth of its period.
start_sim late late.log inverter --serial "$serial" --mode late --delay-ms 1250 || fail "no late simulator"
cat >late.toml <<EOF
plugins = "$plugins"
[blocks.slow]
plugin = "Zolder"
period = "1h"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $late, ConnTimeOut = 2000, FreezeTimeOut = 3000 }
[blocks.fast]
plugin = "Loods"
period = "500ms"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inv, ConnTimeOut = 2000, FreezeTimeOut = 2000 }
EOF
set +e
"$host" run late.toml --for 3200ms --log 2>&1 | while IFS= read -r line; do
  printf '%s %s\n' "$EPOCHREALTIME" "$line"
done >late.out
rc=${PIPESTATUS[0]}
set -e
[ "$rc" = 0 ] || fail "late run exit $rc: $(cat late.out)"
grep -q " slow step 1 ([0-9]* ms): [0-9]* W · " late.out || fail "the slow block read nothing: $(cat late.out)"
grep -q 'warning: fast: 2 periods missed (the step took 0\.[0-9] s, began 1\.[0-9] s late)' late.out ||
  fail "no missed-periods warning: $(cat late.out)"
steps=$(grep -c ' fast step ' late.out)
[ "$steps" -ge 3 ] || fail "fast stepped $steps times: $(cat late.out)"
grep ' fast step ' late.out | awk '
  NR > 1 && $1 - last < 0.1 { bad = 1; printf "%.3f s between two readings\n", $1 - last }
  { last = $1 }
  END { exit bad }' || fail "a reading right after another: $(cat late.out)"

# 9. Hostile files and numbers: refused with FILE:LINE (or as a usage error), exit 2.
{
  printf '[blocks.a]\nplugin = "Zolder"\n'
  printf 'a.%.0s' $(seq 1 20000)
  printf 'a = 1\n'
} >deep.toml
expect_exit 2 "$host" run deep.toml --steps 1
grep -q 'deep.toml:3: nested deeper than 32 levels' out.log || fail "deep keys: $(cat out.log)"
{
  printf 'plugins = "%s"\nstate = "deep.state.toml"\n[blocks.a]\nplugin = "Zolder"\n' "$plugins"
} >deepstate.toml
{
  printf '[a.user]\n1 = "2"\n['
  printf 'a.%.0s' $(seq 1 20000)
  printf 'a]\n'
} >deep.state.toml
expect_exit 2 "$host" run deepstate.toml --steps 1
grep -q 'deep.state.toml:3: nested deeper than 32 levels' out.log || fail "deep state: $(cat out.log)"
head -c 2000000 /dev/zero | tr '\0' '\n' >huge.state.toml
sed 's/deep.state.toml/huge.state.toml/' deepstate.toml >hugestate.toml
expect_exit 2 "$host" run hugestate.toml --steps 1
grep -q 'huge.state.toml:1048577: the file goes on past 1 MiB' out.log || fail "huge state: $(cat out.log)"
{
  printf '[blocks.a]\nplugin = "Zolder"\n'
  head -c 2000000 /dev/zero | tr '\0' '#'
} >huge.toml
expect_exit 2 "$host" check huge.toml
grep -q 'huge.toml:3: the file goes on past 1 MiB' out.log || fail "huge diagram: $(cat out.log)"
printf 'plugins = "%s"\n[blocks.a]\nplugin = "Zolder"\nuser.9999999999999999999 = 1\n' "$plugins" >big.toml
expect_exit 2 "$host" run big.toml --steps 1
grep -q 'big.toml:4: blocks.a.user.9999999999999999999: out of range' out.log || fail "big key: $(cat out.log)"
expect_exit 2 "$host" run "$plugins/Zolder.so" --cycles 9999999999999999999
grep -q -- '--cycles 9999999999999999999: expected a whole number from 1 to ' out.log || fail "--cycles: $(cat out.log)"
expect_exit 2 "$host" run one.toml --steps 9999999999999999999
expect_exit 2 "$host" report --table PV --day 2026-06-21 --out x.svg --host 127.0.0.1 --user u \
  --database d --port 9999999999999999999
grep -q -- '--port: expected 1 to 65535' out.log || fail "report --port: $(cat out.log)"

# 10. The trace file: new, mode 0600, in $XDG_RUNTIME_DIR when that is private,
# removed at the end; never a file someone planted at a name, and the plug-ins'
# diagnostics never follow a link.
printf '[blocks.probe]\nplugin = "%s"\nperiod = "100ms"\n' "$probe" >probe.toml
mkdir -m 700 xdg
XDG_RUNTIME_DIR=$work/xdg "$host" run probe.toml --for 60s --log --trace >trace.log 2>&1 &
run_pid=$!
pids+=($run_pid)
for _ in $(seq 1 200); do
  grep -q 'trace: trace probe: falling edge 2' trace.log && break
  sleep 0.05
done
grep -q 'trace: trace probe: falling edge 2' trace.log || fail "no trace lines: $(cat trace.log)"
named=$(echo xdg/*)
case "$named" in xdg/tamrix-trace-*.log) ;; *) fail "in the runtime folder: '$named'" ;; esac
[ -f "$named" ] && [ ! -L "$named" ] || fail "$named is no regular file"
[ "$(stat -c %a "$named")" = 600 ] || fail "$named has mode $(stat -c %a "$named")"
kill -TERM "$run_pid"
wait "$run_pid" || fail "trace run exit $?"
[ -z "$(ls xdg)" ] || fail "left in the runtime folder: $(ls xdg)"

# Without a runtime folder: a private folder under $TMPDIR. A link planted at
# the name a trace file once had (by the process id) is left alone.
mkdir tmp
echo precious >victim
set +e
(
  ln -s "$work/victim" "$work/tmp/tamrix-trace-$BASHPID.log"
  exec env -u XDG_RUNTIME_DIR TMPDIR="$work/tmp" "$host" run probe.toml --steps 3 --log --trace
) >planted.log 2>&1
rc=$?
set -e
[ "$rc" = 0 ] || fail "planted run exit $rc: $(cat planted.log)"
grep -q 'trace: trace probe: falling edge 3' planted.log || fail "no trace lines: $(cat planted.log)"
[ "$(cat victim)" = precious ] || fail "the planted link was followed: $(cat victim)"
[ "$(find tmp -mindepth 1 ! -type l | wc -l)" = 0 ] || fail "left in \$TMPDIR: $(ls -la tmp)"

# A diagnostics file that is a link: nothing is written through it.
ln -s "$work/victim" diag-link
TAMRIX_DIAGNOSTICS=$work/diag-link "$host" run probe.toml --steps 2 --log >diag.log 2>&1 ||
  fail "diagnostics run: $(cat diag.log)"
grep -q 'probe step 2' diag.log || fail "the probe did not step: $(cat diag.log)"
[ "$(cat victim)" = precious ] || fail "a diagnostic line went through the link: $(cat victim)"
# 11. A step that outlasts its period says what it waited for: here a
# "database" that takes the connection and never greets (Loods: 3 s to log in).
start_sim mute mute.log inverter --serial 1 --mode silent || fail "no silent simulator"
cat >slowdb.toml <<EOF
plugins = "$plugins"
[database]
host = "127.0.0.1"
port = $mute
user = "u"
password = "p"
name = "d"
[blocks.shed]
plugin = "Loods"
period = "1s"
table = "Shed"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inv, ConnTimeOut = 2000, FreezeTimeOut = 2000, SQL = true }
EOF
# Its own spool: the rows it keeps must never reach this test's tables in a later run.
TAMRIX_STATE_DIR=$work/slowdb-state "$host" run slowdb.toml --steps 2 --log >slowdb.log 2>&1 ||
  fail "slow database run: $(cat slowdb.log)"
grep -qE "warning: shed: [0-9]+ periods missed \(the step took [3-9]\.[0-9] s: database 127\.0\.0\.1:$mute did not answer\)" slowdb.log ||
  fail "no cause in the missed-periods warning: $(cat slowdb.log)"
! grep -q 'trace:' slowdb.log || fail "trace lines without --trace: $(cat slowdb.log)"
# 12. A device address by name: looked up at the start, said, and read.
cat >byname.toml <<EOF
plugins = "$plugins"
[blocks.roof]
plugin = "Zolder"
period = "200ms"
settings = { Inverter = $serial, address = "localhost", Port = $inv, ConnTimeOut = 2000, FreezeTimeOut = 2000 }
EOF
"$host" run byname.toml --steps 2 --log >byname.log 2>&1 || fail "run by name: $(cat byname.log)"
grep -q 'info: roof: address localhost is 127\.0\.0\.1$' byname.log || fail "no address line: $(cat byname.log)"
grep -q ' roof step 2 .*: 2615 W · ' byname.log || fail "nothing read by name: $(cat byname.log)"
echo "runner test passed"
