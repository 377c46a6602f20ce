#!/usr/bin/env bash
# One run per diagram where a configure holds it, and across users. While a
# configure has the setup form open (in a tmux pane), a run of the diagram is
# refused, naming the configure's process; when the form closes, the run
# starts. As root, a run as another user with a state folder of its own (as
# the service runs) and a root run of the same diagram exclude each other both
# ways, each naming the other's process.
#   diagram_lock_test.sh TAMRIX_HOST PLUGIN_DIR WORKDIR TRACE_PROBE
set -u
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 plugins=$2 work=$3 probe=$4
rm -rf "$work"
mkdir -p "$work"
chmod 755 "$work"
cd "$work" || exit 1
pids=()
tmux_server diagram-lock
cleanup_more() { tm kill-server 2>/dev/null; }
trap cleanup EXIT
fail_detail() { tm capture-pane -p -t t 2>/dev/null; }
wait_source() { tm capture-pane -p -t t; }
wait_grep=-F

cat >house.toml <<EOF
plugins = "$plugins"
[blocks.roof]
plugin = "Zolder"
instance = 4
period = "100ms"
[blocks.probe]
plugin = "$probe"
period = "100ms"
EOF
in_use="one run or configure per diagram at a time: stop it first"

# refused HOLDER COMMAND...: exits 1 at once naming HOLDER (a process id).
refused() {
  local holder=$1 rc
  shift
  timeout 30 "$@" </dev/null >out.log 2>&1
  rc=$?
  [ "$rc" = 1 ] || fail "exit $rc: $* ($(cat out.log))"
  grep -qF "the diagram is in use by process $holder (tamrix-host); $in_use" out.log ||
    fail "not process $holder: $* ($(cat out.log))"
}

# The setup form open: its process holds the diagram.
tm new-session -d -x 100 -y 30 -s t \
  "bash -c 'echo \$\$ >configure.pid; exec env TERM=screen $host configure house.toml --block roof'; echo EXIT=\$?; sleep 30"
wait_for "Inverter Setup [DLL 4]"
configure=$(cat configure.pid)
refused "$configure" "$host" run house.toml --steps 1 --log
refused "$configure" env STATE_DIRECTORY="$work" "$host" run "$work/house.toml" --steps 1 --log
refused "$configure" "$host" configure house.toml --block probe
tm send-keys -t t Escape
wait_for "EXIT=0"
tm kill-session -t t
"$host" run house.toml --steps 1 --log >out.log 2>&1 || fail "after configure: $(cat out.log)"
grep -q ' probe step 1 ' out.log || fail "no step after configure: $(cat out.log)"

if [ "$(id -u)" != 0 ]; then
  echo "configure holds the diagram (not root: across users left out)"
  exit 0
fi
# As another user with its own state folder, as the service runs it.
{ mkdir -p service && chown 65534:65534 service; } || fail "no folder for the service"
as_service=(setpriv --reuid=65534 --regid=65534 --clear-groups env STATE_DIRECTORY="$work/service"
  TAMRIX_STATE_DIR="$work/service" XDG_RUNTIME_DIR="$work/service" "$host")
"${as_service[@]}" run house.toml --for 100s --log >service.log 2>&1 &
service=$!
pids+=("$service")
wait_for service.log ' probe step 2 '
refused "$service" "$host" run house.toml --steps 1 --log
refused "$service" "$host" configure house.toml --block roof
kill -TERM "$service"
wait "$service" || fail "the service's run exited $?: $(cat service.log)"
# The other way round: root's run holds it, the service is refused.
"$host" run house.toml --for 100s --log >root.log 2>&1 &
root=$!
pids+=("$root")
wait_for root.log ' probe step 2 '
refused "$root" "${as_service[@]}" run house.toml --log
kill -TERM "$root"
wait "$root" || fail "root's run exited $?: $(cat root.log)"
"${as_service[@]}" run house.toml --steps 1 --log >service.log 2>&1 ||
  fail "the service after root's run: $(cat service.log)"
grep -q ' probe step 1 ' service.log || fail "no service step after root's run: $(cat service.log)"
echo "configure and users: one run per diagram"
