#!/usr/bin/env bash
# One run per diagram between two real tamrix-host processes (under wine for
# the win32 build): while one runs, a second is refused at once, naming the
# process id the first wrote into the lock file; after the first ends, the
# diagram is free again.
#   lock_test.sh TAMRIX_HOST WORKDIR [RUNNER]   (WORKDIR holds the TraceProbe plug-in)
set -eu
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
host=$1 work=$2
shift 2
run=("$@" "$host")
cd "$work"
rm -f lock.toml lock.state.toml lock.state.toml.lock
printf '[blocks.probe]\nplugin = "TraceProbe"\nperiod = "100ms"\n' >lock.toml
"${run[@]}" run lock.toml --for 15s --log >lock-first.log 2>&1 &
first=$!
trap 'kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
  grep -q ' probe step 2 ' lock-first.log && break
  sleep 0.05
done
grep -q ' probe step 2 ' lock-first.log || fail "the first run did not step: $(cat lock-first.log)"
holder=$(tr -d '\r\n' <lock.state.toml.lock)
[ -n "$holder" ] || fail "the lock file names no process"
set +e
"${run[@]}" run lock.toml --steps 1 --log >lock-second.log 2>&1
rc=$?
set -e
[ "$rc" = 1 ] || fail "the second run exited $rc: $(cat lock-second.log)"
grep -q "lock.state.toml.lock: the diagram is in use by tamrix-host process $holder;" lock-second.log ||
  fail "the second run's message: $(cat lock-second.log)"
grep -q ' step ' lock-second.log && fail "the second run stepped: $(cat lock-second.log)"
wait "$first" || fail "the first run exited $?: $(cat lock-first.log)"
trap - EXIT
[ -z "$(tr -d '\r\n' <lock.state.toml.lock)" ] || fail "the lock file still names a process"
"${run[@]}" run lock.toml --steps 1 --log >lock-third.log 2>&1 || fail "after the first: $(cat lock-third.log)"
grep -q ' probe step 1 ' lock-third.log || fail "the third run did not step: $(cat lock-third.log)"
echo "one run per diagram"
