#!/usr/bin/env bash
# Drives the tamrix-sim program the way scripts do: start it, wait for its ready
# line, talk to it over loopback, stop it with a signal.
set -euo pipefail
# shellcheck source=scripts/lib/test.sh
. "$(dirname "$0")/../../scripts/lib/test.sh"
sim=$1
fixtures=$2
dir=$(mktemp -d)
pids=()
cleanup_more() { rm -rf "$dir"; }
trap cleanup EXIT

# Starts the simulator; sets $pid and $port once it printed its ready line.
start() {
  local name=$1
  shift
  mkfifo "$dir/$name.out"
  "$sim" "$@" --seconds 60 >"$dir/$name.out" 2>"$dir/$name.err" &
  pid=$!
  pids+=("$pid")
  local line
  exec {fd}<"$dir/$name.out"
  read -r -t 20 line <&"$fd" || fail "$name: no ready line"
  [[ $line =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]] || fail "$name: ready line '$line'"
  port=${BASH_REMATCH[1]}
}

"$sim" --help | grep -q -- '--mode' || fail "--help lists no modes"
set +e
"$sim" inverter --port 0 --serial 1 --mode nonsense 2>/dev/null
[ $? -eq 2 ] || fail "an unknown mode is not refused"
"$sim" inverter --port 0 2>/dev/null
[ $? -eq 2 ] || fail "a missing --serial is not refused"
set -e

# Logger 602574901 with the default readings answers exactly like the real capture.
start inverter inverter --port 0 --serial 602574901
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '\x68\x02\x40\x30\x35\x90\xEA\x23\x35\x90\xEA\x23\x01\x00\x17\x16' >&3
timeout 10 head -c 99 <&3 >"$dir/reply.bin" || fail "no reply"
exec 3<&-
cmp "$dir/reply.bin" "$fixtures/inverter/reply-99-no-firmware.bin" || fail "reply differs"
kill -TERM "$pid"
wait "$pid" || fail "inverter simulator exit status $?"
grep -q 'stopped after 1 connection' "$dir/inverter.err" || fail "connection not counted"

# A P1 bridge replaying a real telegram streams it unchanged, again and again.
start p1 p1 --port 0 --period-ms 50 --file "$fixtures/p1/dsmr42.txt"
size=$(stat -c %s "$fixtures/p1/dsmr42.txt")
exec 3<>"/dev/tcp/127.0.0.1/$port"
timeout 10 head -c $((2 * size)) <&3 >"$dir/stream.txt" || fail "no telegrams"
exec 3<&-
cat "$fixtures/p1/dsmr42.txt" "$fixtures/p1/dsmr42.txt" | cmp - "$dir/stream.txt" ||
  fail "stream differs"
kill -INT "$pid"
wait "$pid" || fail "p1 simulator exit status $?"
echo "tamrix-sim behaves"
