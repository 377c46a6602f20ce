#!/usr/bin/env bash
# tamrix-host configure with a diagram, and mistyped diagram names: the
# warnings for the settings the diagram names come before the form opens (in a
# tmux pane), and only for those; without a terminal, an unknown --block or a
# diagram file that does not exist, it says why and opens nothing.
#   configure_test.sh TAMRIX_HOST PLUGIN_DIR WORKDIR
set -u
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 plugins=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
tmux_server configure
trap 'tm kill-server 2>/dev/null' EXIT
fail_detail() { tm capture-pane -p -t t 2>/dev/null; cat warn.log 2>/dev/null; }
wait_source() { tm capture-pane -p -t t; }
wait_grep=-F

# expect_exit CODE COMMAND...: runs it without a terminal, output in out.log.
expect_exit() {
  local want=$1 rc
  shift
  timeout 20 setsid -w "$@" </dev/null >out.log 2>&1
  rc=$?
  [ "$rc" = "$want" ] || fail "exit $rc, not $want: $* ($(cat out.log))"
}

cat >house.toml <<EOF
plugins = "$plugins"
[blocks.roof]
plugin = "Zolder"
instance = 4
settings = { Port = 8899, SQL = true }
[blocks.meter]
plugin = "Tesmora"
instance = 2
EOF

# Warnings before the form, for Port and SQL only, on the standard error.
tm new-session -d -x 100 -y 30 -s t \
  "env TERM=screen '$host' configure house.toml --block roof 2>warn.log; echo EXIT=\$?; sleep 30"
wait_for "Inverter Setup [DLL 4]"
grep -q "roof: the diagram names the setting Port; its value there wins" warn.log ||
  fail "no warning for Port while the form is open"
grep -q "roof: the diagram names the setting SQL; its value there wins" warn.log ||
  fail "no warning for SQL while the form is open"
[ "$(grep -c "the diagram names the setting" warn.log)" = 2 ] || fail "warnings for settings not named"
tm send-keys -t t Escape
wait_for "EXIT=0"
tm kill-session -t t
# A block whose diagram names no setting: no warning.
tm new-session -d -x 100 -y 30 -s t \
  "env TERM=screen '$host' configure house.toml --block meter 2>warn.log; echo EXIT=\$?; sleep 30"
wait_for "Module Setup [DLL 2]"
tm send-keys -t t Escape
wait_for "EXIT=0"
tm kill-session -t t
grep -q "the diagram names" warn.log && fail "a warning for the meter, which names no setting"

# No terminal: says so, exit 1, the state file untouched.
rm -f house.state.toml
expect_exit 1 "$host" configure house.toml --block roof
grep -q "no terminal to show the setup form in" out.log || fail "no terminal: $(cat out.log)"
[ -e house.state.toml ] && fail "the state file was written without a form"
expect_exit 1 "$host" configure "$plugins/Zolder.so" --user 100=3
grep -q "no terminal to show the setup form in" out.log || fail "plug-in, no terminal: $(cat out.log)"

# Unknown or missing --block: the diagram's blocks listed.
expect_exit 2 "$host" configure house.toml --block rooof
grep -qF 'house.toml: no block named "rooof"; its blocks: roof, meter' out.log ||
  fail "unknown block: $(cat out.log)"
expect_exit 2 "$host" configure house.toml
grep -qF 'house.toml: several blocks (roof, meter); name one with --block' out.log ||
  fail "no --block: $(cat out.log)"

# A mistyped diagram name is no plug-in: said so, and nothing loaded.
for cmd in run configure; do
  expect_exit 2 "$host" "$cmd" docs/house.tom
  grep -qF "docs/house.tom: no such diagram file" out.log || fail "$cmd typo: $(cat out.log)"
  grep -qi "plug-in \"docs" out.log && fail "$cmd typo loaded as a plug-in: $(cat out.log)"
done
# A plug-in by name still runs.
expect_exit 0 env TAMRIX_PLUGINS="$plugins" "$host" run Zolder --cycles 1 --period-ms 0 --log
echo "configure passed"
