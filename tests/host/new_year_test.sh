#!/usr/bin/env bash
# A run that goes on past New Year: tamrix-host under a clock that starts at
# 31 December 23:59:57 (libfaketime), a meter block logging every second. The
# settings are read once, at the start of the run; each row still goes to the
# table of its own year, and no reading is lost or stored twice.
#   new_year_test.sh TAMRIX_HOST TAMRIX_SIM PLUGIN_DIR WORKDIR CONN_ENV SOURCE_DIR
set -eu
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 sim=$2 plugins=$3 work=$4 conn=$5 src=$6
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# shellcheck disable=SC1090
. "$conn"
db=host_new_year_test
pids=()
sim=("$sim")
sim_seconds=60
# shellcheck source=scripts/lib/simulators.sh
. "$src/scripts/lib/simulators.sh"
trap cleanup EXIT

sql "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db;" mysql
sql "CREATE TABLE tamrix_config_P1 (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));"
start_sim p1 p1.log p1 --period-ms 100 --dsmr 50 || fail "no P1 simulator"

cat >ny.toml <<EOT
plugins = "$plugins"

[database]
host = "$MARIADB_HOST"
port = $MARIADB_PORT
user = "$MARIADB_USER"
password = "$MARIADB_PASSWORD"
name = "$db"

[blocks.meter]
plugin = "Tesmora"
period = "1s"
table = "P1"
sensor = 3
settings = { address = "127.0.0.1", Port = $p1, ReadTimeOut = 2000, ConnTimeOut = 2000, SQL = true }
EOT

# The wall clock starts three seconds before New Year and runs on; the
# runner's own beat (the monotonic clock) stays real. In the sanitizer build
# libfaketime is preloaded ahead of the ASan runtime, which is harmless here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f '@2026-12-31 23:59:57' \
  "$host" run ny.toml --steps 7 --log >run.log 2>&1 || fail "run exit $?: $(cat run.log)"
[ "$(grep -c ' meter step ' run.log)" = 7 ] || fail "the meter did not step 7 times: $(cat run.log)"

old=$(sql "SELECT COUNT(*) FROM P1_2026 WHERE YEAR(DatumTijd) = 2026")
new=$(sql "SELECT COUNT(*) FROM P1_2027 WHERE YEAR(DatumTijd) = 2027")
[ "$old" -ge 1 ] || fail "no row in P1_2026: $(cat run.log)"
[ "$new" -ge 1 ] || fail "no row in P1_2027: $(cat run.log)"
[ "$(sql "SELECT COUNT(*) FROM P1_2026")" = "$old" ] || fail "a row of 2027 in P1_2026"
[ "$(sql "SELECT COUNT(*) FROM P1_2027")" = "$new" ] || fail "a row of 2026 in P1_2027"
[ $((old + new)) = 7 ] || fail "$old + $new rows for 7 readings: $(cat run.log)"
[ "$(sql "SELECT COUNT(DISTINCT DatumTijd) FROM (SELECT DatumTijd FROM P1_2026 UNION ALL
         SELECT DatumTijd FROM P1_2027) t")" = 7 ] || fail "a reading stored twice"
echo "ok: $old rows in P1_2026, $new in P1_2027"
