#!/usr/bin/env bash
# Stops the throwaway MariaDB of one build tree (ctest fixture "mariadb", cleanup)
# and waits until its supervisor, which waits for the server, is gone.
#   stop.sh STATE_DIR
set -u
state=$1
[ -f "$state/supervisor.pid" ] || exit 0
pid=$(cat "$state/supervisor.pid")
touch "$state/stop"
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 1 600); do  # at most about 30 s
  kill -0 "$pid" 2>/dev/null || { rm -f "$state/stop"; exit 0; }
  sleep 0.05
done
echo "mariadb fixture: supervisor $pid did not stop" >&2
exit 1
