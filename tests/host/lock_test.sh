#!/usr/bin/env bash
# One run per diagram between real tamrix-host processes (under wine for the
# win32 build). While one runs with the service's state folder, a second run is
# refused at once whatever its state folder, however it names the diagram
# (relative, absolute, through a link to the file or to its folder), and so is
# a configure, naming the first's process (its id and command on Linux;
# Windows does not tell). A second diagram that keeps its user values in the
# same state file is refused too, naming the id the first wrote into that
# file's lock. After the first ends (stopped by SIGTERM on Linux, by SIGINT,
# which wine passes on as Ctrl-C, under wine), or is killed, the diagram is
# free again.
#   lock_test.sh TAMRIX_HOST WORKDIR [RUNNER]   (WORKDIR holds the TraceProbe plug-in)
set -eu
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 work=$2
shift 2
run=("$@" "$host")
cd "$work"
rm -rf lock.toml other.toml lock.state.toml* lock-service lock-hand lock-sub lock-link.toml \
  lock-dir lock-*.log
mkdir -p lock-service lock-hand lock-sub
printf '[blocks.probe]\nplugin = "TraceProbe"\nperiod = "100ms"\n' >lock.toml
printf 'state = "lock-service/lock.state.toml"\n[blocks.probe]\nplugin = "TraceProbe"\nperiod = "100ms"\n' \
  >other.toml
ln -s lock.toml lock-link.toml
ln -s . lock-dir

# start_first LOG: a run as the service makes it, in the background (its id
# in $first), stepping before this returns; it runs until it is stopped.
start_first() {
  : >"$1"  # wait_for reads it under set -e
  STATE_DIRECTORY=$work/lock-service TAMRIX_STATE_DIR=$work/lock-service \
    "${run[@]}" run lock.toml --for 110s --log >"$1" 2>&1 &
  first=$!
  wait_for "$1" ' probe step 2 '
}
trap 'kill -9 "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true' EXIT

native=$([ $# = 0 ] && echo 1 || echo 0)
start_first lock-first.log
if [ "$native" = 1 ]; then
  holder="process $first (tamrix-host)"
else
  holder="another process"
fi
real=$(realpath lock.toml)

# refused WANT_TEXT COMMAND...: exits 1 at once, saying WANT_TEXT, stepping nothing.
refused() {
  local want=$1 rc
  shift
  set +e
  timeout 30 "$@" >lock-second.log 2>&1 </dev/null
  rc=$?
  set -e
  [ "$rc" = 1 ] || fail "exit $rc: $* ($(cat lock-second.log))"
  grep -qF -- "$want" lock-second.log || fail "not \"$want\": $* ($(cat lock-second.log))"
  if grep -q ' step ' lock-second.log; then fail "it stepped: $*"; fi
  return 0
}
in_use="the diagram is in use by $holder; one run or configure per diagram at a time: stop it first"

# A hand run keeps its state beside the diagram or in a folder of its own.
refused "tamrix-host: lock.toml: $in_use" "${run[@]}" run lock.toml --steps 1 --log
refused "lock.toml: $in_use" env TAMRIX_STATE_DIR="$work/lock-hand" "${run[@]}" run lock.toml --steps 1
refused "lock.toml: $in_use" env STATE_DIRECTORY="$work/lock-hand" "${run[@]}" run lock.toml --steps 1
# Other names of the same file.
for name in ./lock.toml lock-sub/../lock.toml lock-dir/lock.toml lock-link.toml; do
  refused "$name" "${run[@]}" run "$name" --steps 1 --log
  grep -qF "$in_use" lock-second.log || fail "$name: $(cat lock-second.log)"
done
grep -qF "lock-link.toml (" lock-second.log || fail "the link's message names no real path"
[ "$native" = 0 ] || grep -qF "lock-link.toml ($real): $in_use" lock-second.log ||
  fail "the link's real path: $(cat lock-second.log)"
(
  cd lock-sub
  refused "../lock-link.toml" "${run[@]}" run ../lock-link.toml --steps 1 --log
)
refused "lock.toml: $in_use" "${run[@]}" configure lock.toml
[ "$native" = 0 ] || refused "$real: $in_use" "${run[@]}" run "$real" --steps 1

# Another diagram whose user values go to the first's state file.
pid_written=$(tr -d '\r\n' <lock-service/lock.state.toml.lock)
[ -n "$pid_written" ] || fail "the state file's lock names no process"
refused "lock-service/lock.state.toml.lock: the state file is in use by tamrix-host process $pid_written; another diagram" \
  "${run[@]}" run other.toml --steps 1 --log

kill "-$([ "$native" = 1 ] && echo TERM || echo INT)" "$first"
wait "$first" || fail "the first run exited $?: $(cat lock-first.log)"
grep -q 'stop requested: SimStop called' lock-first.log || fail "the first run did not stop: $(cat lock-first.log)"
[ -z "$(tr -d '\r\n' <lock-service/lock.state.toml.lock)" ] || fail "the state file's lock still names a process"
"${run[@]}" run lock.toml --steps 1 --log >lock-third.log 2>&1 || fail "after the first: $(cat lock-third.log)"
grep -q ' probe step 1 ' lock-third.log || fail "the third run did not step: $(cat lock-third.log)"

# A killed run lets the diagram go with it.
start_first lock-killed.log
kill -9 "$first"
wait "$first" 2>/dev/null || true
"${run[@]}" run lock-link.toml --steps 1 --log >lock-third.log 2>&1 ||
  fail "after a killed run: $(cat lock-third.log)"
grep -q ' probe step 1 ' lock-third.log || fail "no step after a killed run: $(cat lock-third.log)"
echo "one run per diagram"
