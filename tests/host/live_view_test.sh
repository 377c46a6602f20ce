#!/usr/bin/env bash
# tamrix-host run on a terminal (a tmux pane): the live view shows each
# block's outputs with their units and its status as the host user sees it,
# also Zolder's status, which its low-clock step overwrites with "--"; and at
# 80x24 with a meter and two inverters: no line wrapped, the title on top, the
# columns aligned by display width, the blocks paged, a logging block's
# database and spool.
#   live_view_test.sh TAMRIX_HOST TAMRIX_SIM PLUGIN_DIR WORKDIR
set -u
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 sim=$2 plugins=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
tmux_server live
pids=()
cleanup_more() { tm kill-server 2>/dev/null; }
trap cleanup EXIT
fail_detail() { tm capture-pane -p -t t 2>/dev/null; }

"$sim" inverter --serial 602574901 --ac-power 2615 --temperature 43.1 --port 0 --seconds 60 \
  >inverter.log 2>&1 &
pids+=($!)
port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' inverter.log | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "simulator did not start"

cat >house.toml <<TOML
plugins = "$plugins"

[blocks.roof]
plugin = "Zolder"
instance = 1
period = "300ms"
enable = true

[blocks.roof.settings]
Inverter = 602574901
address = "127.0.0.1"
Port = $port
ConnTimeOut = 1000
FreezeTimeOut = 1000

[blocks.garage]
plugin = "Loods"
instance = 2
period = "300ms"
enable = true

[blocks.garage.settings]
Inverter = 602574901
address = "127.0.0.1"
Port = 1
ConnTimeOut = 500
FreezeTimeOut = 500
TOML

tm new-session -d -x 140 -y 40 -s t "env TERM=screen '$host' run house.toml; echo EXIT=\$?; sleep 30"
# wait_for TEXT: waits until the pane shows it.
wait_source() { tm capture-pane -p -t t; }
wait_grep=-F
wait_for "roof"
wait_for "garage"
wait_for "43.1"          # the roof's temperature
wait_for "2615"          # its AC power
wait_for "*** Connection Failed ***"  # the garage's status: nothing listens on port 1
tm send-keys -t t C-c
wait_for "EXIT=0"
tm kill-session -t t

# 80x24: a meter that logs to a database that refuses (its rows go to the
# spool), and two inverters; more lines than the screen has.
"$sim" p1 --port 0 --seconds 60 >p1.log 2>&1 &
pids+=($!)
p1=""
for _ in $(seq 1 200); do
  p1=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' p1.log | head -n 1)
  [ -n "$p1" ] && break
  sleep 0.05
done
[ -n "$p1" ] || fail "p1 simulator did not start"
cat >small.toml <<TOML
plugins = "$plugins"

[database]
host = "127.0.0.1"
port = 1
user = "tamrix"
password = "secret"
name = "house"

[blocks.meter]
plugin = "Tesmora"
instance = 3
period = "300ms"
table = "P1"
settings = { address = "127.0.0.1", Port = $p1, ReadTimeOut = 2000, ConnTimeOut = 1000, SQL = true }

[blocks.roof]
plugin = "Zolder"
instance = 1
period = "300ms"
settings = { Inverter = 602574901, address = "127.0.0.1", Port = $port, ConnTimeOut = 1000, FreezeTimeOut = 1000, SQL = true }

[blocks.garage]
plugin = "Loods"
instance = 2
period = "300ms"
settings = { Inverter = 602574901, address = "127.0.0.1", Port = 1, ConnTimeOut = 500, FreezeTimeOut = 500 }
TOML
# Under a long path, as /etc/tamrix/house.toml is: the title gives way to the page.
long=$work/a-folder-with-a-rather-long-name/and-another-one
mkdir -p "$long"
cp small.toml "$long/small.toml"
tm new-session -d -x 80 -y 24 -s t \
  "env TERM=screen LC_ALL=C.UTF-8 TAMRIX_STATE_DIR='$work/state' '$host' run '$long/small.toml' --trace; echo EXIT=\$?; sleep 30"

# The output names of a plug-in, from tamrix-host pins.
names() { "$host" pins "$plugins/$1.so" | awk '$1 == "out" && $4 != "placeholder" { print $3 }'; }
meter_names=$(names Tesmora)
inverter_names=$(names Zolder)

# aligned SCREEN HEADER NAMES: the grid lines under HEADER start their cells
# (the output names) at the same columns, counted in characters, as the
# first line does. Fails the test when not; false when the block is not shown
# whole on SCREEN.
aligned() {
  local screen=$1 header=$2 names=$3 line name rest first="" cols in=0 rows=0
  grep -qF "$header" <<<"$screen" || return 1
  while IFS= read -r line; do
    if [ "$in" = 0 ]; then
      [[ "$line" == "$header"* ]] && in=1
      continue
    fi
    [[ "$line" == "  "* ]] || break
    cols=""
    for name in $names; do
      rest=${line%%"  $name "*}
      [ "$rest" != "$line" ] && cols+="$((${#rest} + 2)) "
    done
    cols=$(tr ' ' '\n' <<<"$cols" | sed '/^$/d' | sort -n | tr '\n' ' ')
    [ -z "$cols" ] && continue                 # the links' lines
    [[ "$cols" == *" "*" "* ]] || continue     # a long text's line of its own
    [ -z "$first" ] && first=$cols
    [[ "$first" == "$cols"* ]] || fail "$header: cells at columns $cols, not as $first: '$line'"
    rows=$((rows + 1))
  done <<<"$screen"
  [ "$rows" -ge 3 ] || return 1
}

wait_for "meter (Tesmora)"
checked=""
for _ in $(seq 1 150); do
  # -J joins a wrapped line with its rest: wider than the pane.
  screen=$(tm capture-pane -p -J -t t | sed 's/ *$//')
  head -n 1 <<<"$screen" | grep -q '^tamrix-host /' || fail "the title scrolled away"
  export LC_ALL=C.UTF-8
  while IFS= read -r line; do
    [ "${#line}" -le 79 ] || fail "a line wrapped or wider than 79: '$line'"
  done <<<"$screen"
  if aligned "$screen" "meter (Tesmora)" "$meter_names"; then
    [[ "$checked" == *meter* ]] || checked+=" meter"
  fi
  if aligned "$screen" "roof (Zolder)" "$inverter_names"; then
    grep -qF "°C" <<<"$screen" || fail "roof shown without its temperature's unit"
    [[ "$checked" == *roof* ]] || checked+=" roof"
  fi
  if aligned "$screen" "garage (Loods)" "$inverter_names"; then
    [[ "$checked" == *garage* ]] || checked+=" garage"
  fi
  unset LC_ALL
  [[ "$checked" == *meter*roof* && "$checked" == *garage* ]] && break
  sleep 0.2
done
[[ "$checked" == *meter* && "$checked" == *roof* && "$checked" == *garage* ]] ||
  fail "not every block seen whole and aligned (saw:$checked)"
# As many blocks per page as fit: the meter and the roof, both logging, then
# the garage; the page in the top line, whole, however long the path.
wait_for "blocks 1-2 of 3   "
screen=$(tm capture-pane -p -t t)
grep -q "blocks 1-2 of 3   .*   Ctrl-C stops\$" <<<"$(head -n 1 <<<"$screen")" || fail "the top line: $(head -n 1 <<<"$screen")"
grep -qF "meter (Tesmora)" <<<"$screen" && grep -qF "roof (Zolder)" <<<"$screen" ||
  fail "the meter and the roof not on one page"
wait_for "blocks 3-3 of 3   "
wait_for "  database 127.0.0.1:1/house not online: "
wait_grep=-E
wait_for "^  spool    [0-9]+ rows? waiting"
wait_grep=-F
tm send-keys -t t C-c
wait_for "EXIT=0"
# The screen's last line ends before the shell's next output begins.
tm capture-pane -p -t t | grep -qx "EXIT=0" || fail "no line break at the end of the live view"
echo "live view passed"
