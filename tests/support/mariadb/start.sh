#!/usr/bin/env bash
# Starts the throwaway MariaDB of one build tree (ctest fixture "mariadb", setup).
#   start.sh STATE_DIR      (e.g. <build>/mariadb)
# TAMRIX_MARIADB_ARGS adds options to mariadbd (a test's own server, started
# with its own STATE_DIR, e.g. --lower-case-table-names=1).
# Returns when the server answers and STATE_DIR/conn.env is written.
set -u
state=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$state"
bash "$here/stop.sh" "$state" >/dev/null 2>&1  # a leftover of an interrupted run
# Two tries: a start that fails for a passing reason (a port taken between our
# check and the bind, a slow disk) should not fail every test of the run.
for try in 1 2; do
  rm -f "$state/ready" "$state/failed" "$state/stop" "$state/stopped" "$state/conn.env" \
        "$state/pause" "$state/paused"
  : > "$state/server.log"
  # Detached, all output to the log: ctest must not wait for our pipes.
  setsid bash "$here/supervisor.sh" "$state" </dev/null >> "$state/server.log" 2>&1 &
  for _ in $(seq 1 1200); do  # at most about 60 s (the first run also prepares the template)
    if [ -e "$state/ready" ]; then
      echo "mariadb fixture: $(grep -E 'PORT|SOCKET' "$state/conn.env" | tr '\n' ' ')"
      exit 0
    fi
    if [ -e "$state/failed" ]; then break; fi
    sleep 0.05
  done
  echo "mariadb fixture: the server did not start (try $try)" >&2
  cat "$state/server.log" >&2
  cp "$state/server.log" "$state/server.failed-$try.log"
  bash "$here/stop.sh" "$state" >/dev/null 2>&1
done
exit 1
