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

# Every command line of the README's sh blocks that calls tamrix-host (the
# dialog opens only on a terminal: the tmux test covers configure).
# The README copies the example before it uses it.
awk '/^```sh/{on=1; next} /^```/{on=0} on' "$src/README.md" |
  grep -qxF 'mkdir -p house && cp docs/my-house.toml house/' || fail "README does not copy the example first"
mapfile -t commands < <(awk '/^```sh/{on=1; next} /^```/{on=0} on' "$src/README.md" |
  grep '^build/linux/host/tamrix-host ' | grep -v ' configure ' | sed 's/  *#.*//')
[ "${#commands[@]}" -ge 5 ] || fail "README has only ${#commands[@]} tamrix-host commands"
cd "$work"
for c in "${commands[@]}"; do
  run=${c//build\/linux/$build}
  run=${run//house\/my-house.toml/$diagram}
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
  grep -q 'warning' out.log && fail "$c warned"
done
grep -q '"block":"roof".*"\$PAC":1234[,}]' readings.jsonl || fail "readings.jsonl has no reading"
grep -q '"block":"meter".*"Error":0' readings.jsonl || fail "readings.jsonl has no meter reading"
echo "README commands passed"
