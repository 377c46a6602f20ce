#!/usr/bin/env bash
# tamrix-host's web page against the simulators and the throwaway MariaDB:
# the page in a real headless Chromium (web_browser.py), its headers, the
# day's chart, totals, costs and CSV against the table's rows, the month,
# /api/v1/blocks against --json, /metrics through promtool and a real
# Prometheus, basic auth, idle and slow clients while the blocks keep their
# beat, and the diagram's mistakes.
#   web_test.sh TAMRIX_HOST TAMRIX_SIM PLUGIN_DIR WORKDIR CONN_ENV SOURCE_DIR
set -u
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 sim=$2 plugins=$3 work=$4 conn=$5 src=$6
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
pids=()
sim=("$sim")
sim_seconds=170
# shellcheck source=scripts/lib/simulators.sh
. "$src/scripts/lib/simulators.sh"
trap cleanup EXIT
# shellcheck disable=SC1090
. "$conn"
db=host_web_test
sql "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db;
     CREATE TABLE $db.tamrix_config_P1 (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));" mysql

# free_port: a loopback port no socket uses, in `port`.
free_port() {
  local _
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 12000))
    [ -z "$(ss -tanH "( sport = :$port or dport = :$port )")" ] && return 0
  done
  fail "no free port"
}

# A known month of 2025 in tables of the blocks' own layout: the meter a row
# every 15 minutes on 20 to 22 June, its counters rising; the inverter's day
# counter rising to 12.34 kWh on 21 June.
sql "CREATE TABLE P1_2025 (DatumTijd datetime(0), sensorid decimal(9,2), M181 decimal(9,2) not null,
       M182 decimal(9,2) not null, M281 decimal(9,2) not null, M282 decimal(9,2) not null,
       M170 decimal(9,2) not null, M270 decimal(9,2) not null, M3270 decimal(9,2) not null,
       M5270 decimal(9,2) not null, M7270 decimal(9,2) not null, M3170 decimal(9,2) not null,
       M5170 decimal(9,2) not null, M7170 decimal(9,2) not null, M2170 decimal(9,2) not null,
       M4170 decimal(9,2) not null, M6170 decimal(9,2) not null, M2270 decimal(9,2) not null,
       M4270 decimal(9,2) not null, M6270 decimal(9,2) not null, Gas decimal(9,2) not null,
       Tar decimal(9,2) not null, Teller int PRIMARY KEY AUTO_INCREMENT);
     CREATE TABLE PV_2025 (DatumTijd datetime(0), sensorid decimal(9,2), Tmp decimal(9,2),
       EToday decimal(9,2), PAC decimal(9,2), VAC decimal(9,2), IAC decimal(9,2),
       VPV decimal(9,2), IPV decimal(9,2), ETOT decimal(9,2), ETIM decimal(9,2),
       Teller int PRIMARY KEY AUTO_INCREMENT)"
rows=""
i=0
for d in 20 21 22; do
  for m in $(seq 0 15 1425); do
    tar=$([ "$m" -lt 420 ] && echo 1 || echo 2)
    rows+="('2025-06-$d $(printf '%02d:%02d' $((m / 60)) $((m % 60))):00', 7, $((10000 + i * 10))/100,
      $((20000 + i * 20 * (tar - 1)))/100, $((5000 + i * 5))/100, 10, $((300 + m % 500)), $((m % 300)),
      230, 230, 230, 1, 1, 1, 100, 100, 100, 0, 0, 0, $((100000 + i))/100, $tar),"
    i=$((i + 1))
  done
done
sql "INSERT INTO P1_2025 (DatumTijd, sensorid, M181, M182, M281, M282, M170, M270, M3270, M5270,
       M7270, M3170, M5170, M7170, M2170, M4170, M6170, M2270, M4270, M6270, Gas, Tar) VALUES ${rows%,}"
rows=""
for m in $(seq 360 10 1200); do
  rows+="('2025-06-21 $(printf '%02d:%02d' $((m / 60)) $((m % 60))):00', 7, 30, $(((m - 360) * 1234 / 840))/100,
    $((m % 700)), 230, 1, 300, 2, 12000, 3000),"
done
sql "INSERT INTO PV_2025 (DatumTijd, sensorid, Tmp, EToday, PAC, VAC, IAC, VPV, IPV, ETOT, ETIM)
     VALUES ${rows%,}"

serial=602574901
start_sim inv inverter.log inverter --serial "$serial" --ac-power 2615 --temperature 43.1 ||
  fail "no inverter simulator"
free_port
p1=$port
start_sim p1_port p1.log --port "$p1" p1 --period-ms 100 --set p170=00.244 || fail "no P1 simulator"
p1_pid=$sim_pid

xss='<img src=x onerror=window.pwned=1>'
free_port
web=$port
# diagram FILE WEB-LINES...: the three blocks (the meter logs, the inverter
# names its table but does not log) with the given [web] table and prices.
diagram() {
  local file=$1
  shift
  {
    echo "plugins = \"$plugins\""
    echo
    echo "[web]"
    printf '%s\n' "$@"
    cat <<EOF

[prices]
t1 = 0.30
t2 = 0.20
export = 0.10
gas = 1.50
currency = "EUR"

[database]
host = "$MARIADB_HOST"
port = $MARIADB_PORT
user = "$MARIADB_USER"
password = "$MARIADB_PASSWORD"
name = "$db"

[blocks.roof]
plugin = "Zolder"
period = "200ms"
table = "PV"
settings = { Inverter = $serial, address = "127.0.0.1", Port = $inv, ConnTimeOut = 2000, FreezeTimeOut = 2000 }

[blocks.meter]
plugin = "Tesmora"
period = "200ms"
table = "P1"
sensor = 3
interval = "1"
settings = { address = "127.0.0.1", Port = $p1, ReadTimeOut = 2000, ConnTimeOut = 2000, SQL = true }

[blocks."$xss"]
plugin = "Tesmora"
period = "200ms"
settings = { address = "127.0.0.1", Port = $p1, ReadTimeOut = 2000, ConnTimeOut = 2000 }
EOF
  } >"$file"
}

# 1. Diagram mistakes are FILE:LINE errors; a page open to the network needs a password.
cases=(
  'listen = "0.0.0.0:8080"::bad.toml:4: web.listen: the page would be open to the network without a password'
  'listen = "localhost:8080"::bad.toml:4: web.listen: expected an IPv4 address and port'
  'user = "house"::bad.toml:3: web: user = "house" needs password_env'
  'password_env = "HOME"::bad.toml:4: web.password_env: a password needs a user'
  'colour = "blue"::bad.toml:4: web.colour: unknown key (listen, user, password_env, open)'
)
for c in "${cases[@]}"; do
  diagram bad.toml "${c%%::*}"
  "$host" check bad.toml >bad.log 2>&1
  rc=$?
  [ "$rc" = 2 ] && grep -qF "${c##*::}" bad.log || fail "'${c%%::*}': exit $rc, $(cat bad.log)"
done
diagram bad.toml 'listen = "127.0.0.1:8080"'
sed -i 's/^t1 = 0.30/t1 = -1/' bad.toml
"$host" check bad.toml >bad.log 2>&1
grep -qF 'prices.t1: expected a price from 0 to 1000' bad.log || fail "a negative price: $(cat bad.log)"
diagram open.toml 'listen = "0.0.0.0:8080"' 'open = true'
"$host" check open.toml >open.log 2>&1 || fail "open = true: $(cat open.log)"
grep -qF 'web page on http://0.0.0.0:8080/, open to all' open.log || fail "check: $(cat open.log)"
echo "diagram mistakes passed"

# 2. The run: every block's values on the page and in the API as --json gives them.
diagram house.toml "listen = \"127.0.0.1:$web\""
"$host" run house.toml --for 150s --json >run.jsonl 2>run.err &
runner=$!
pids+=("$runner")
wait_for run.jsonl "\"web: serving http://127.0.0.1:$web/\""
wait_for run.jsonl '"block":"meter".*"step":2,'
url=http://127.0.0.1:$web
curl -s -D headers.txt -o house.html "$url/" || fail "no page"
for want in "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'" \
  'X-Content-Type-Options: nosniff' 'HTTP/1.1 200'; do
  grep -qF "$want" headers.txt || fail "no $want: $(cat headers.txt)"
done
grep -qi 'Access-Control' headers.txt && fail "a CORS header: $(cat headers.txt)"
grep -q '<script>' house.html && fail "an inline script"
grep -qF '&lt;img src=x onerror=window.pwned=1&gt;' house.html || fail "the block's name not escaped"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$url/")" = 405 ] || fail "POST answered"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: evil.example' "$url/")" = 421 ] ||
  fail "a page for another host name"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$url/nothing")" = 404 ] || fail "no 404"
curl -s "$url/api/v1/blocks" >blocks.json
# The API's outputs are the --json line's outputs of the same step.
/usr/bin/python3 - blocks.json run.jsonl <<'EOF' || fail "the API differs from --json"
import json, sys
api = json.load(open(sys.argv[1]), parse_float=str, parse_int=str)
lines = [json.loads(l, parse_float=str, parse_int=str) for l in open(sys.argv[2]) if '"outputs"' in l]
for b in api["blocks"]:
    same = [l for l in lines if l["block"] == b["block"] and l["step"] == b["step"]]
    assert same and same[-1]["outputs"] == b["outputs"], (b["block"], b["step"])
    assert len(b["values"]) >= 10 and all(b["outputs"][v["pin"]] == v["value"] for v in b["values"])
print("api matches --json for", len(api["blocks"]), "blocks")
EOF

# 3. In the browser; halfway it waits for the meter's power to change, which
# a simulator with another answer on the same port brings.
mkdir -p screenshots
timeout 150 /usr/bin/python3 "$here/web_browser.py" /usr/bin/chromium "$url" run.jsonl screenshots \
  "$xss" changed.marker meter:power_delivered:2750 "/day?block=meter&date=2025-06-21" \
  "/month?block=meter&month=2025-06" >browser.log 2>&1 &
browser=$!
pids+=("$browser")
for _ in $(seq 1 600); do
  [ -e changed.marker ] && break
  kill -0 "$browser" 2>/dev/null || break
  sleep 0.1
done
[ -e changed.marker ] || fail "the browser did not get to the change: $(cat browser.log)"
kill "$p1_pid"
wait "$p1_pid" 2>/dev/null
start_sim p1_port p1b.log --port "$p1" p1 --period-ms 100 --set p170=02.750 || fail "no second P1 simulator"
wait "$browser" || fail "browser: $(cat browser.log)"
cat browser.log
for f in house house-changed day month; do
  [ -s "screenshots/$f.png" ] || fail "no screenshot $f"
done
grep -q '"block":"meter".*"$170":2750' run.jsonl || fail "--json never showed the new power"

# 4. The day and the month against the table's rows.
first() { sql "SELECT $1 FROM $2 WHERE DatumTijd >= '$3' AND DatumTijd < '$3' + INTERVAL $4 ORDER BY DatumTijd $5 LIMIT 1"; }
# total COLUMN TABLE FROM SPAN: last minus first counter of the span, as %.2f.
total() { awk -v a="$(first "$1" "$2" "$3" "$4" ASC)" -v b="$(first "$1" "$2" "$3" "$4" DESC)" 'BEGIN { printf "%.2f", b - a }'; }
# shown PAGE ID: the page's total of that id (the first).
shown() { grep -o "data-total=\"$2\">[^<]*" "$1" | head -n 1 | sed 's/.*>//'; }
curl -s "$url/day?block=meter&date=2025-06-21" >day.html
for c in import_t1:M181 import_t2:M182 export_t1:M281 export_t2:M282 gas:Gas; do
  want=$(total "${c#*:}" P1_2025 2025-06-21 '1 DAY')
  [ "$(shown day.html "${c%%:*}")" = "$want" ] || fail "day ${c%%:*}: $(shown day.html "${c%%:*}"), the table $want"
done
cost=$(awk -v a="$(shown day.html import_t1)" -v b="$(shown day.html import_t2)" -v e="$(shown day.html export)" \
  -v g="$(shown day.html gas)" 'BEGIN { printf "%.2f", a * 0.30 + b * 0.20 - e * 0.10 + g * 1.50 }')
[ "$(shown day.html cost)" = "$cost" ] || fail "day cost $(shown day.html cost), not $cost"
[ "$(shown day.html rows)" = 96 ] || fail "day rows: $(shown day.html rows)"
grep -qF 'href="/day?block=meter&amp;date=2025-06-20"' day.html && grep -qF 'href="/day?block=meter&amp;date=2025-06-22"' day.html ||
  fail "no links to the days around"
# The chart is the report's.
curl -s "$url/chart.svg?block=meter&date=2025-06-21" >day.svg
"$host" report house.toml --block meter --day 2025-06-21 --out report.svg >/dev/null || fail "report"
cmp -s day.svg report.svg || fail "the day's chart is not the report's"
grep -c 'class="tariff' day.svg | grep -qx 95 || fail "the chart has not the day's 96 rows"
# The inverter's day: its yield from its own day counter.
curl -s "$url/day?block=roof&date=2025-06-21" >roof-day.html
want=$(sql "SELECT MAX(EToday) FROM PV_2025 WHERE DATE(DatumTijd) = '2025-06-21'")
[ "$(shown roof-day.html yield)" = "$want" ] || fail "yield $(shown roof-day.html yield), the table $want"
# CSV: a header line, then the rows as the table has them.
curl -s -D csv-headers.txt "$url/api/v1/rows.csv?block=meter&date=2025-06-21" >day.csv
grep -qi 'Content-Type: text/csv' csv-headers.txt || fail "CSV type: $(cat csv-headers.txt)"
[ "$(head -n 1 day.csv | tr -d '\r')" = "DatumTijd,sensorid,M181,M182,M281,M282,M170,M270,M3270,M5270,M7270,M3170,M5170,M7170,M2170,M4170,M6170,M2270,M4270,M6270,Gas,Tar,Teller" ] ||
  fail "CSV header: $(head -n 1 day.csv)"
cmp -s <(tail -n +2 day.csv | tr -d '\r' | tr ',' '\t') \
  <(sql "SELECT * FROM P1_2025 WHERE DATE(DatumTijd) = '2025-06-21' ORDER BY DatumTijd") ||
  fail "the CSV rows are not the table's"
# The month: a bar and a row per day, its totals from its first and last counter.
curl -s "$url/month?block=meter&month=2025-06" >month.html
[ "$(grep -c '<rect class="import"' month.html)" = 3 ] || fail "not three bars: $(grep -c '<rect' month.html)"
for d in 20 21 22; do
  want=$(awk -v a="$(total M181 P1_2025 2025-06-$d '1 DAY')" -v b="$(total M182 P1_2025 2025-06-$d '1 DAY')" 'BEGIN { printf "%.2f", a + b }')
  got=$(grep -o "data-day=\"2025-06-$d\".*" month.html | grep -o 'data-total="import">[^<]*' | sed 's/.*>//')
  [ "$got" = "$want" ] || fail "2025-06-$d delivered $got, the table $want"
done
for c in import_t1:M181 import_t2:M182 export_t1:M281 gas:Gas; do
  want=$(total "${c#*:}" P1_2025 2025-06-01 '1 MONTH')
  got=$(sed -n '/<section class="month">/,/<\/section>/p' month.html | grep -o "data-total=\"${c%%:*}\">[^<]*" | sed 's/.*>//')
  [ "$got" = "$want" ] || fail "month ${c%%:*}: $got, the table $want"
done
echo "day and month passed"

# 5. /metrics: promtool accepts it, and a real Prometheus scrapes a value.
curl -s "$url/metrics" >metrics.txt
promtool check metrics <metrics.txt >promtool.log 2>&1 || fail "promtool: $(cat promtool.log)"
grep -q '^tamrix_up{block="meter"} 1$' metrics.txt || fail "no tamrix_up: $(cat metrics.txt)"
grep -q '^tamrix_spool_rows{block="meter"} [0-9]' metrics.txt || fail "no spool rows"
grep -q '^tamrix_last_reading_timestamp_seconds{block="roof"} [0-9.]*$' metrics.txt || fail "no timestamp"
grep -qF 'tamrix_power_ac{block="roof",plugin="Zolder"} 2615' metrics.txt || fail "no power: $(cat metrics.txt)"
grep -qF 'tamrix_up{block="<img src=x onerror=window.pwned=1>"}' metrics.txt || fail "xss block label"
free_port
prom=$port
cat >prometheus.yml <<EOF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: tamrix
    static_configs:
      - targets: ["127.0.0.1:$web"]
EOF
timeout 120 prometheus --config.file=prometheus.yml --storage.tsdb.path="$work/prom" \
  --web.listen-address="127.0.0.1:$prom" >prometheus.log 2>&1 &
pids+=($!)
scraped=""
for _ in $(seq 1 300); do
  scraped=$(curl -s "http://127.0.0.1:$prom/api/v1/query?query=tamrix_power_ac" 2>/dev/null)
  grep -q '"block":"roof".*"2615"' <<<"$scraped" && break
  sleep 0.1
done
grep -q '"block":"roof".*"2615"' <<<"$scraped" || fail "Prometheus did not scrape: $scraped $(tail -n 5 prometheus.log)"
echo "metrics passed"

# 6. 60 idle connections and one that sends a byte every half second: the
# page answers, and no block misses a step meanwhile.
before=$(grep -c '"warning"' run.jsonl)
/usr/bin/python3 - "$web" >slow.log 2>&1 <<'EOF' &
import socket, sys, time
port = int(sys.argv[1])
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(60)]
slow = socket.create_connection(("127.0.0.1", port))
request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"x" * 40 + b"\r\n\r\n"
print("open", flush=True)
for b in request[:16]:
    slow.send(bytes([b]))
    time.sleep(0.5)
print("done", flush=True)
EOF
slow=$!
pids+=("$slow")
wait_for slow.log '^open$'
for _ in 1 2 3; do
  code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url/")
  [ "$code" = 200 ] || fail "the page did not answer beside 61 other connections: $code"
  [ "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url/metrics")" = 200 ] || fail "no metrics"
  sleep 1
done
wait "$slow"
after=$(grep -c '"warning"' run.jsonl)
[ "$after" = "$before" ] || fail "warnings while clients were slow: $(grep '"warning"' run.jsonl | tail -n 5)"
echo "slow clients passed"
kill -TERM "$runner"
wait "$runner" || fail "run: exit $?"

# 7. Basic auth: 401 without the password or with a wrong one, 200 with it;
# the password shows nowhere.
secret="pw-$RANDOM-k9Lm"
diagram auth.toml "listen = \"127.0.0.1:$web\"" 'user = "house"' 'password_env = "TAMRIX_WEB_PASSWORD"'
TAMRIX_WEB_PASSWORD=$secret "$host" check auth.toml >auth-check.log 2>&1 || fail "check: $(cat auth-check.log)"
grep -qF "user house, password from TAMRIX_WEB_PASSWORD" auth-check.log || fail "check: $(cat auth-check.log)"
TAMRIX_WEB_PASSWORD=$secret "$host" run auth.toml --for 60s --log --trace >auth-run.log 2>&1 &
runner=$!
pids+=("$runner")
wait_for auth-run.log "web: serving"
for c in ":401" "-u house:wrong-$secret:401" "-u other:$secret:401" "-u house:$secret:200"; do
  args=${c%:*}
  # shellcheck disable=SC2086
  got=$(curl -s -o auth.body -w '%{http_code}' $args "$url/api/v1/blocks")
  [ "$got" = "${c##*:}" ] || fail "'$args': $got, not ${c##*:}"
done
grep -q '"block":"roof"' auth.body || fail "no blocks with the password: $(cat auth.body)"
curl -s -D auth-headers.txt -o /dev/null "$url/"
grep -qi '^WWW-Authenticate: Basic realm="tamrix"' auth-headers.txt || fail "no challenge: $(cat auth-headers.txt)"
kill -TERM "$runner"
wait "$runner" || fail "auth run: exit $?"
for f in auth-check.log auth-run.log; do
  grep -qF "$secret" "$f" && fail "the password is in $f"
done
echo "auth passed"
echo "web passed"
