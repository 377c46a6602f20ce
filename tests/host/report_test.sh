#!/usr/bin/env bash
# tamrix-host report from tables filled with a known day, against the throwaway
# MariaDB; the SVG is rendered by rsvg-convert and must not be blank.
#   report_test.sh TAMRIX_HOST WORKDIR CONN_ENV
set -eu
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 work=$2 conn=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# shellcheck disable=SC1090
. "$conn"
db=host_report_test
sql "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db;" mysql
sql "CREATE TABLE PV_2026 (DatumTijd datetime(0), PAC decimal(9,2) not null, EToday decimal(9,2) not null);
     CREATE TABLE P1_2026 (DatumTijd datetime(0), M170 decimal(9,2) not null, M270 decimal(9,2) not null, Tar decimal(9,2) not null);"
# Inverter: PAC rises evenly from 0 W at 06:00 to 3000 W at 13:00 and falls to
# 0 W at 20:00, a row every 7 minutes: 121 rows, 21 kWh. A row of the next day
# must stay out.
rows=""
for m in $(seq 360 7 1200); do
  if [ "$m" -le 780 ]; then pac=$(((m - 360) * 3000 / 420)); else pac=$(((1200 - m) * 3000 / 420)); fi
  rows+="('2026-06-21 $(printf '%02d:%02d' $((m / 60)) $((m % 60))):00', $pac, $(((m - 360) * 21 / 840))),"
done
sql "INSERT INTO PV_2026 VALUES ${rows}('2026-06-22 12:00:00', 9999, 1)"
# Meter: a row every 15 minutes; tariff 1 until 07:00 and from 23:00.
rows=""
for m in $(seq 0 15 1425); do
  tar=2
  if [ "$m" -lt 420 ] || [ "$m" -ge 1380 ]; then tar=1; fi
  ret=0
  if [ "$m" -ge 600 ] && [ "$m" -lt 960 ]; then ret=1000; fi
  rows+="('2026-06-21 $(printf '%02d:%02d' $((m / 60)) $((m % 60))):00', 500, $ret, $tar),"
done
sql "INSERT INTO P1_2026 VALUES ${rows%,}"

cat >report.toml <<EOF
[database]
host = "$MARIADB_HOST"
port = $MARIADB_PORT
user = "$MARIADB_USER"
password = "$MARIADB_PASSWORD"
name = "$db"
[blocks.roof]
plugin = "Zolder"
table = "PV"
[blocks.odd]
plugin = "Zolder"
table = "Odd"
EOF
"$host" report report.toml --table PV_2026 --day 2026-06-21 --out pv.svg || fail "report PV"
export REPORT_PW=$MARIADB_PASSWORD
"$host" report --table P1_2026 --day 2026-06-21 --out p1.svg --host "$MARIADB_HOST" \
  --port "$MARIADB_PORT" --user "$MARIADB_USER" --database "$db" --password-env REPORT_PW || fail "report P1"

grep -q '21.00 kWh (inverter.s counter), 21.00 kWh from PAC' pv.svg || fail "energy: $(grep -o 'Energy[^<]*' pv.svg)"
points=$(grep -o '<polyline id="PAC"[^>]*' pv.svg | grep -o 'points="[^"]*"' | tr ' ' '\n' | grep -c ',')
[ "$points" = 121 ] || fail "PAC has $points points, not 121"
grep -q '<polyline id="M170"' p1.svg && grep -q '<polyline id="M270"' p1.svg || fail "meter series missing"
[ "$(grep -c 'class="tariff1"' p1.svg)" = 31 ] || fail "tariff 1 periods: $(grep -c 'class="tariff1"' p1.svg)"
[ "$(grep -c 'class="tariff2"' p1.svg)" = 64 ] || fail "tariff 2 periods: $(grep -c 'class="tariff2"' p1.svg)"
for f in pv p1; do
  rsvg-convert -o "$f.png" "$f.svg" || fail "$f.svg does not render"
  colours=$(/usr/bin/convert "$f.png" -format '%k' info:)
  [ "$colours" -gt 8 ] || fail "$f.png is blank ($colours colours)"
done
# The ticks: round numbers at the grid lines.
ticks() { grep -o '<text class="tick"[^>]*>[^<]*' "$1" | sed 's/.*>//' | tr '\n' ' '; }
[ "$(ticks pv.svg)" = "0 1000 2000 3000 " ] || fail "PV ticks: $(ticks pv.svg)"
[ "$(ticks p1.svg)" = "0 250 500 750 1000 " ] || fail "P1 ticks: $(ticks p1.svg)"

# inside FILE: every point of every line lies within the plot.
inside() {
  local bad
  bad=$(grep -o 'points="[^"]*"' "$1" | sed 's/points="//; s/"//' | tr ' ' '\n' | sed '/^$/d' |
    awk -F, '$1 < 70 || $1 > 880 || $2 < 50 || $2 > 370 || $1 !~ /^[0-9.]+$/ || $2 !~ /^[0-9.]+$/')
  [ -z "$bad" ] || fail "$1: points outside the plot: $bad"
  grep -qiE 'nan|inf' "$1" && fail "$1: a value that is no number in the chart"
  return 0
}
inside pv.svg
inside p1.svg

# --block: the block's table with the day's year; the same chart as --table.
"$host" report report.toml --block roof --day 2026-06-21 --out block.svg >block.log ||
  fail "report --block: $(cat block.log)"
grep -q "^block.svg: 121 rows of PV_2026 on 2026-06-21" block.log || fail "report --block: $(cat block.log)"
cmp -s <(grep -v '<svg\|<?xml' pv.svg) <(grep -v '<svg\|<?xml' block.svg) || fail "--block drew another chart"

# The day defaults to today; a day of zeros gets an axis from 0 to 1.
today=$(date +%F) year=$(date +%Y)
[ "$year" = 2026 ] || sql "CREATE TABLE PV_$year LIKE PV_2026"
sql "INSERT INTO PV_$year VALUES ('$today 10:00:00', 0, 0), ('$today 11:00:00', 0, 0), ('$today 12:00:00', 0, 0)"
"$host" report report.toml --block roof --out today.svg >today.log || fail "report today: $(cat today.log)"
grep -q "^today.svg: 3 rows of PV_$year on $today" today.log || fail "report today: $(cat today.log)"
[ "$(ticks today.svg)" = "0 0.25 0.5 0.75 1 " ] || fail "zero day ticks: $(ticks today.svg)"
inside today.svg

# Values that are no number or lie outside the axis stay inside the plot.
sql "CREATE TABLE Odd_2026 (DatumTijd datetime(0), PAC varchar(20), EToday varchar(20));
     INSERT INTO Odd_2026 VALUES ('2026-06-21 08:00:00', 'nan', '1'), ('2026-06-21 09:00:00', 'inf', 'nan'),
       ('2026-06-21 10:00:00', '-500', '2'), ('2026-06-21 11:00:00', '1e400', '3'),
       ('2026-06-21 12:00:00', '250', '-inf'), ('2026-06-21 13:00:00', '-1e400', '4')"
"$host" report report.toml --block odd --day 2026-06-21 --out odd.svg >odd.log || fail "report odd: $(cat odd.log)"
inside odd.svg
[ "$(ticks odd.svg)" = "0 100 200 300 " ] || fail "odd ticks: $(ticks odd.svg)"
rsvg-convert -o odd.png odd.svg || fail "odd.svg does not render"

set +e
"$host" report report.toml --block garage --day 2026-06-21 --out x.svg >x.log 2>&1
[ $? = 2 ] || fail "an unknown block was not refused"
grep -q "its blocks: roof, odd" x.log || fail "unknown block: $(cat x.log)"
"$host" report --block roof --out x.svg >x.log 2>&1
[ $? = 2 ] || fail "--block without a diagram was not refused"
"$host" report report.toml --table 'PV;DROP' --day 2026-06-21 --out x.svg >/dev/null 2>&1
[ $? = 2 ] || fail "a bad table name was not refused"
"$host" report report.toml --table PV_2026 --day 2026-13-01 --out x.svg >/dev/null 2>&1
[ $? = 2 ] || fail "a bad day was not refused"
set -e
echo "report test passed"
